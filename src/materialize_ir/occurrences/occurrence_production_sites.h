// The production sites of one source occurrence: for each production a
// consumer will take from it, where the template's locator puts it in the
// occurrence's tree, resolved before the occurrence's own edits and passes
// (production_site_resolution.h).
//
// The occurrence's own edits tell the sites what they did to the nodes a site
// passes through: a statement that an elif chain was built around is reached
// through the chain, and an expression whose statement a block splice
// replaced is read from the first statement put in its place, along the rest
// of the production's path, as the path names it in the finished tree.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>

#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"
#include "template_extract/template_store.h"

namespace velmora {

enum class ProductionKind : unsigned { Expression, Funcargs, Parameter, Elif };

// Bit (1 << kind) for each production an edge of this operation key takes.
unsigned productions_of_operation(std::string_view operation_key);

class ProductionSites {
 public:
  // Resolves the productions of `kinds` (bits) in `tree`, the fresh copy of
  // `source`'s tree. A failing lookup or path is kept for the reader.
  void resolve(const NativeTemplate& source, pyparse::Module& tree, unsigned kinds);

  // What a production's site holds in `tree` now: the record lookup's error,
  // then the path's, each when and as the copy of the production from the
  // tree would raise it; SchemaError kRemovedTargetMessage when an edit
  // removed the site.
  pyparse::Expr* expression(const NativeTemplate& source, ProductionKind kind, const pyparse::Module& tree) const;
  pyparse::Stmt* statement(const NativeTemplate& source, ProductionKind kind, const pyparse::Module& tree) const;
  // The line table of the template a production of `kind` came from, read
  // before it is taken: `own`, the occurrence's template's, unless a block
  // splice replaced its statement (then the origin of the statement put in
  // its place, as `runs` tell it).
  const SourceLineIndex* origin(ProductionKind kind, const LoweredRuns& runs, const SourceLineIndex* own) const;

  // See EditTarget::reroute.
  void reroute(pyparse::Arena& arena, const void* moved, std::span<const TreeLink> chain);
  // A block splice put statements beginning with `first` in the place of
  // `replaced`; `run_origin`: that of the run `first` stands in.
  void statement_replaced(const pyparse::Stmt* replaced, pyparse::Stmt* first, const SourceLineIndex* run_origin);

 private:
  struct Site {
    bool resolved = false;
    EditTarget links;
    std::exception_ptr error;
    // Expression sites below a statement: the path, how many of its links
    // lie below that statement's (one per path segment), and the statement a
    // block splice put in that one's place.
    std::string_view path;
    std::uint32_t links_below_statement = 0;
    pyparse::Stmt* replacement = nullptr;
    const SourceLineIndex* replacement_origin = nullptr;
  };
  const Site& checked(const NativeTemplate& source, ProductionKind kind) const;
  static pyparse::Expr* replacement_expression(const Site& site, const pyparse::Module& tree);

  std::array<Site, 4> sites_;
};

}  // namespace velmora
