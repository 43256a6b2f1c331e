// Decimal numbers inside the texts extraction builds (AST paths, summaries,
// error messages), written straight into the text without a temporary string.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace velmora {

inline void append_decimal(std::string& text, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace velmora
