// The builtins of the interpreter that runs the materialization: those the
// calling code's own names fall back to, which a composed module is most
// likely run beside.
#pragma once

#include <Python.h>

#include <string_view>

#include "materialize_ir/passes/builtin_names.h"

namespace velmora {

class InterpreterBuiltins final : public BuiltinNames {
 public:
  // Each question looks the name up in the calling frame's builtins dict
  // (with the interpreter lock held): hygiene asks only for the few names
  // where the answer decides a refusal.
  bool contains(std::string_view name) const override;
};

}  // namespace velmora
