// Marker statement lowering, the last structural pass over an occurrence's
// tree: `velmora_pyimport(...)` statements become imports (a binding of the
// template's own in the same scope that collides with one moves, with the uses
// that mean it, to "{name}__velmora_scoped_{n}": hygiene/scope_hygiene.h; an import
// that binds the name to the same module, `import os.path` beside a managed
// `import os`, does not collide), `velmora_pass/import/export(...)`
// statements are removed, fallback blocks `with velmora_hole(...) as
// velmora_fallback:` are replaced by their body, and every def is checked for
// parameter holes no edge filled. Recursive through every nested statement
// list; a suite it empties gets `pass` (a fallback block's body does not: it
// goes into the list around the block, and that list's rule decides).
#pragma once

#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/lowering_context.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Errors: SchemaError (pyimport markers, unfilled parameter holes) and the
// errors of literal-ref lowering, which runs on the items of `with`
// statements first (and on the callee of an expression statement that it
// turns into a marker call). On error the list holds only what was rebuilt
// so far. Code in `lowered` is left as it is, but for the code of a scope
// that holds a managed import, which is expanded and lowered with it. An error
// that names a line reads it from `context`.
void lower_marker_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                             const LoweringContext& context, const LoweredCode& lowered = {});

// SchemaError "mandatory parameter holes remain unresolved: {}" naming the
// stems of the parameters ending in "__velmora_param_hole__".
void check_mandatory_parameter_holes(const pyparse::Arguments& parameters);

}  // namespace velmora
