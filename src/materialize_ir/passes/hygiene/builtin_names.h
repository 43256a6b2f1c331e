// The names Python finds in its builtins where a module's code reads a name
// the module has not bound (yet, or any more). Hygiene asks, because moving
// a module's binding to an alias cannot keep such a read finding the builtin.
#pragma once

#include <string_view>

namespace velmora {

class BuiltinNames {
 public:
  virtual ~BuiltinNames() = default;
  virtual bool contains(std::string_view name) const = 0;
};


}  // namespace velmora
