// Raising the schema errors of the tree operations. The message texts are fixed
// sentences with "{}" places, filled in order.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "binding/errors.h"

namespace velmora {

[[noreturn]] inline void schema_fail(std::string_view text) { throw SchemaError(std::string(text)); }

template <class... Args>
[[noreturn]] void schema_fail(std::string_view text, const Args&... args) {
  throw SchemaError(fmt::format(fmt::runtime(text), args...));
}

}  // namespace velmora
