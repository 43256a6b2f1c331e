// Literal ref lowering: `velmora_ref("a.b")` stands for the expression a.b,
// `obj.velmora_ref("a.b")` for obj.a.b, the sentinel attributes `._` and
// `.velmora_v` put a reference (or an unwrapped marker call) into a store or
// delete position, and `velmora_pass(x)`, `velmora_import(x)` and
// `velmora_export(x)` stand for x. The pass replaces each such form by the
// name or attribute chain it stands for, in place, and returns the number of
// replacements.
//
// Two uses, two extents. The materializer lowers until none is left: a
// replacement is lowered again, and a node whose children changed is tried
// again. A workspace takes one step per call, which its caller may count on:
// each form found is replaced once, and what replaced it waits for the next
// call (`velmora_pass(velmora_ref("a.b"))` becomes `velmora_ref("a.b")`).
//
// Errors: SchemaError, and EngineTextSyntaxError ("<velmora-ref>") for a
// reference that does not parse. Replacements made before an error stay.
#pragma once

#include <cstdint>

#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/source_places.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

enum class RefSteps { kOnce, kToFixedPoint };

// Until none is left; code in `lowered` is not walked. With `refs_left`,
// whether a `velmora_ref` call that no step turns into a chain is left in
// the code walked (a form in a signature is never lowered).
std::uint64_t lower_literal_refs_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                               const LoweredCode& lowered = {}, bool* refs_left = nullptr);

// SchemaError "velmora_ref(...) at {} is left in the composed module, ..."
// for the first `velmora_ref` call anywhere in the tree (in `runs` too): a
// composed module that calls it would raise NameError where it runs.
void refuse_refs_left(pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns* runs, const SourcePlaces& places);
// One step.
std::uint64_t lower_literal_refs_once(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena);
// Lowers the expression in `slot` until none is left (replacing it when it is itself a form).
std::uint64_t lower_literal_ref_expression(pyparse::Expr*& slot, pyparse::Arena& arena,
                                           const LoweredCode& lowered = {});

// The expression a literal ref call stands for, in `context`; null when the
// call is no literal ref (one string argument, no keywords). The receiver of
// the receiver form is lowered in `steps`.
pyparse::Expr* build_ref_chain(pyparse::CallExpr* call, pyparse::ExprContext context, pyparse::Arena& arena,
                               RefSteps steps);

}  // namespace velmora
