// External binding: an overlay binds an external name to a Python
// expression given as source text, its literal. The code a template stands
// for holds `name = <literal>` where each declaration
// `velmora_bind_external(name)` stands, and the literal in place of each
// expression form (`velmora_bind_external(name)` as an expression, the
// argument `velmora_ref(external=name)` takes).
//
// Where the code binds the name nowhere but there (bound_externals.h), the
// external is substituted: a copy of the literal replaces the name wherever
// it is loaded and Python resolves it to the module's binding (the module's
// own code, and any def, lambda, comprehension, class or annotation scope
// nested in it where no scope on the way binds the name, as hygiene's scope
// table decides: hygiene/module_reads.h), and the declarations that declare
// the module's name go (one that is its list's only statement stays, as
// the literal). A read then needs no module binding, and the module keeps
// no name that a managed import of it would have to move.
//
// Where the code binds the name (in the module's namespace or a class body,
// by `global`, or by a second declaration), what a read finds depends on
// what ran before it, which only the name keeps: the external is bound. So
// it is where the literal cannot stand at each read (it binds by `:=` or
// suspends, or opens a scope read in an annotation scope within a class),
// where the compiler reads the name by its spelling (`super`, `__class__`),
// and where every declaration is a def's own (the module's name is then no
// external).
// Each declaration becomes `name = <literal>` where it stands, and every
// read keeps its name. A declaration in a def or class that does not bind
// the name declares it for the module: bound, it becomes the assignment at
// the end of the module's leading statements (its docstring, future
// imports, managed imports and other markers) instead.
//
// In either case a declaration where a def binds the name (so the name
// there is not the module's) becomes `name = <literal>` where it stands,
// and an expression form takes the literal wherever it stands. An external
// bound in the scope where a managed import binds its name too is refused.
//
// The text is trusted code: parsed as exactly one expression, never run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>

#include "materialize_ir/passes/expression_origins.h"
#include "materialize_ir/passes/source_places.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

struct ExternalLiteral {
  pyparse::Module source;                  // owns the parsed text
  const pyparse::Expr* expression = nullptr;
};

// Parses the text ("\n" appended unless it ends with one) under
// "<velmora-external>": EngineTextSyntaxError when it does not parse,
// SchemaError "external literal source must contain exactly one expression"
// or "external literal source must be an expression".
ExternalLiteral parse_external_literal(std::string_view text);

inline constexpr std::uint64_t kNoOverlay = UINT64_MAX;

// An external and the expression that stands for it; `overlay`, the id of
// the overlay that binds it, for the marker it targets (ClaimedMarker).
struct ExternalValue {
  std::string_view name;
  const pyparse::Expr* literal;
  std::uint64_t overlay = kNoOverlay;
};

// A marker that an overlay targets, as its call stands in the tree: a
// declaration or an expression form of `name`, or the `velmora_ref` call
// whose `external` keyword names it. Its own overlay's external acts on it;
// another external of that name leaves it alone.
struct ClaimedMarker {
  pyparse::ByteRange call;
  std::string_view name;
  std::uint64_t overlay;
};

// What the substitution is told besides the externals.
struct ExternalSetting {
  // Where the tree's code stands, for a refusal; null: the tree's offsets
  // are read as no source's (line 1).
  const SourcePlaces* places = nullptr;
  // With origins, each literal is noted as standing where the name it
  // replaced stood.
  ExpressionOrigins* origins = nullptr;
  // Sorted by call range, then overlay.
  std::span<const ClaimedMarker> claimed;
  // The module-level assignments that declarations of this tree became so
  // far (they count among its leading statements, where a bound
  // declaration in a def or class goes), for calls that act on one tree in
  // turn; null: this call's own.
  std::unordered_set<const pyparse::Stmt*>* declared = nullptr;
};

// The externals in turn, each on what those before it left (a name that an
// earlier literal brings is substituted by a later external of that name;
// two externals of one name: the first replaces it, the second what the
// first's literal holds of it), as one walk of the tree for each run of
// them (the module's code read once for the run, and once before the run
// for which of them it binds); returns the number of substitutions,
// removed or rewritten declarations and replaced expression forms. The
// names a literal brings are read in the scope where it stands. An external
// whose literal could change what a later one meets beyond its own copies
// (it binds by `:=` where it stands the name of a later external, or makes
// or is a marker call's callee) ends a run. A suite it empties gets `pass`.
//
// SchemaError "external `{}` at {} is bound where the managed import of
// `{}` at {} binds it too, ...".
std::uint64_t bind_externals_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                           std::span<const ExternalValue> externals,
                                           const ExternalSetting& setting = {});

// One external, alone.
std::uint64_t bind_external_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                          std::string_view name, const pyparse::Expr& literal,
                                          const ExternalSetting& setting = {});

}  // namespace velmora
