// The builtins a composed module runs beside: the interpreter's own `builtins`
// namespace, whoever calls. Not the calling frame's: code run by `exec` may
// give its frame any mapping, or any object, as its builtins, and the composed
// module is not run there. Nor whatever `sys.modules` holds under "builtins":
// a program may put any object there, and the module table is gone late in
// finalization, when a destructor may still call.
//
// The limited API reaches the interpreter's builtins only through a frame's.
// A thread state of our own, which has no frame, is no way: from 3.13 on,
// switching to it hands the interpreter lock over, so that another thread
// may run meanwhile, and late in finalization taking it back ends the thread.
// A frame's builtins lead to the interpreter's where they hold a function of
// the `builtins` module, whatever else they hold: that function's module is
// the interpreter's `builtins`, and Python code can make no such function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/hygiene/builtin_names.h"

namespace velmora {

// Keeps the interpreter's builtins namespace where every later call of this
// interpreter finds it (its per-interpreter dict), so that each sub-interpreter
// keeps its own. Run by the module's exec slot, whose innermost frame is, as a
// rule, one of the import system's, made beside the interpreter's builtins
// whatever builtins the code that imports runs with. A loader that runs the
// slot from code whose builtins lead nowhere leaves nothing kept.
void remember_interpreter_builtins();

// The names of cpython_builtin_names.h, and those the interpreter's builtins
// namespace holds (which a program may have added to): read once, when a name
// is not in the table, and kept for the rest of the call. The namespace is the
// one kept for this interpreter, or where none was kept, the one the calling
// frame's builtins lead to. Where neither answers, a name outside the table is
// not guessed: asking for it raises RuntimeError. Asked with the interpreter
// lock held; a Python error is thrown as PythonError.
class InterpreterBuiltins final : public BuiltinNames {
 public:
  bool contains(std::string_view name) const override;

 private:
  mutable std::optional<std::vector<std::string>> live_;  // sorted
};

}  // namespace velmora
