// The builtins a composed module runs beside: the interpreter's own `builtins`
// namespace, whoever calls. Not the calling frame's: code run by `exec` may
// give its frame any mapping, or any object, as its builtins, and the composed
// module is not run there. Nor whatever `sys.modules` holds under "builtins":
// a program may put any object there, and the module table is gone late in
// finalization, when a destructor may still call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/hygiene/builtin_names.h"

namespace velmora {

// Keeps the interpreter's builtins namespace where every later call of this
// interpreter finds it (its per-interpreter dict), so that each sub-interpreter
// keeps its own. Run by the module's exec slot: the limited API reaches the
// interpreter's builtins only through a frame, and the import system's frames
// that run the slot are made with the interpreter's own.
void remember_interpreter_builtins();

// The names of cpython_builtin_names.h, and those the interpreter's builtins
// namespace holds (which a program may have added to): read once, when a name
// is not in the table, and kept for the rest of the call. Where the namespace
// is out of reach (the interpreter is tearing its state down), the table alone
// answers. Asked with the interpreter lock held; a Python error while reading
// is thrown as PythonError.
class InterpreterBuiltins final : public BuiltinNames {
 public:
  bool contains(std::string_view name) const override;

 private:
  mutable std::optional<std::vector<std::string>> live_;  // sorted
};

}  // namespace velmora
