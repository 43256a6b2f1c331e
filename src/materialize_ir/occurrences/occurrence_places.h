// Where the code of an occurrence's tree stands, for the errors of the passes
// over it that name a place.
#pragma once

#include <cstdint>

#include "materialize_ir/occurrences/placed_templates.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/source_places.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// The tree is a copy of the occurrence's template's with its sources' code
// spliced in, as runs or inlined by their expansion: a statement stands in
// the source of the template it came from, which a walk from the root finds,
// and an expression of it in that source too, but where a spliced expression
// holds it, or an external's literal that stands where the external's name
// did (expression_origins.h). Only errors ask, so the walks are all they
// pay for.
class OccurrencePlaces final : public SourcePlaces {
 public:
  // `statements`: the tree's root list, read as it stands when a place is
  // asked (a pass may be rebuilding the lists below it); `own`: the line
  // table of the occurrence's template; `runs`: those spliced into the tree;
  // `templates`: those the assembly places.
  OccurrencePlaces(const pyparse::Seq<pyparse::Stmt*>& statements, const SourceLineIndex* own,
                   const LoweredRuns& runs, const PlacedTemplates& templates)
      : statements_(statements), own_(own), runs_(runs), templates_(templates) {}

 private:
  Place locate(const pyparse::Stmt& statement, const pyparse::Expr* node) const override;
  const SourceLineIndex* origin_of(const pyparse::Stmt& statement) const;

  const pyparse::Seq<pyparse::Stmt*>& statements_;
  const SourceLineIndex* own_;
  const LoweredRuns& runs_;
  const PlacedTemplates& templates_;
};

}  // namespace velmora
