// Where the statements of an occurrence's tree stand, for the errors of the
// passes over it that name a line.
#pragma once

#include <cstdint>

#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/statement_lines.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// The tree is a copy of the occurrence's template's with its sources' code
// spliced in, as runs or inlined by their expansion: a statement stands in
// the source of the template it came from, which a walk from the root finds
// (only errors ask, so the walk is all they pay for).
class OccurrenceLines final : public StatementLines {
 public:
  // `statements`: the tree's root list, read as it stands when a line is
  // asked (a pass may be rebuilding the lists below it); `own`: the line
  // table of the occurrence's template; `runs`: those spliced into the tree.
  OccurrenceLines(const pyparse::Seq<pyparse::Stmt*>& statements, const SourceLineIndex* own,
                  const LoweredRuns& runs)
      : statements_(statements), own_(own), runs_(runs) {}

  std::uint64_t line_of(const pyparse::Stmt& statement) const override;

 private:
  const SourceLineIndex* origin_of(const pyparse::Stmt& statement) const;

  const pyparse::Seq<pyparse::Stmt*>& statements_;
  const SourceLineIndex* own_;
  const LoweredRuns& runs_;
};

}  // namespace velmora
