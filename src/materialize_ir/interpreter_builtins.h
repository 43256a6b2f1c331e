// The builtins a composed module runs beside: the interpreter's `builtins`
// module, whoever calls. Not the calling frame's: code run by `exec` may give
// its frame any mapping, or any object, as its builtins, and the composed
// module is not run there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/builtin_names.h"

namespace velmora {

// The names of cpython_builtin_names.h, and those the interpreter's
// `builtins` module holds (which a program may have added to): read once,
// when a name is not in the table, and kept for the rest of the call. Asked
// with the interpreter lock held; a Python error while reading the module is
// thrown as PythonError.
class InterpreterBuiltins final : public BuiltinNames {
 public:
  bool contains(std::string_view name) const override;

 private:
  mutable std::optional<std::vector<std::string>> live_;  // sorted
};

}  // namespace velmora
