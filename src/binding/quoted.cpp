#include "binding/quoted.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace velmora::binding {
namespace {

// Printable as Python's str.isprintable counts it: no control, format,
// surrogate, private-use or unassigned character, no separator but the space.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// ASCII that stands for itself inside the quotes.
bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Eight bytes at a time: no byte with the high bit set, none below the space,
// none equal to DEL, a double quote or a backslash.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
bool has_byte_below(uint64_t word, uint8_t bound) {  // bound <= 128, no high bits set
  return ((word - kOnes * bound) & ~word & kHighBits) != 0;
}
bool has_byte(uint64_t word, uint8_t value) { return has_byte_below(word ^ (kOnes * value), 1); }
bool all_plain_ascii(uint64_t word) {
  return (word & kHighBits) == 0 && !has_byte_below(word, 0x20) && !has_byte(word, 0x7f) &&
         !has_byte(word, '"') && !has_byte(word, '\\');
}

// Length of the run of plain ASCII at the start of bytes[0, length), found a
// word at a time: texts may be gigabytes long.
std::size_t plain_ascii_run(const uint8_t* bytes, std::size_t length) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (!all_plain_ascii(word)) break;
  }
  while (i < length && is_plain_ascii(bytes[i])) ++i;
  return i;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    const std::size_t run = plain_ascii_run(bytes + i, length - i);
    out.append(text.data() + i, run);
    i += run;
    if (i == length) break;

    // One character, decoded from a window of at most four bytes so that the
    // decoder's 32-bit indexes hold whatever the text's length.
    const std::size_t start = i;
    const int32_t window = static_cast<int32_t>(length - i < 4 ? length - i : 4);
    int32_t used = 0;
    UChar32 c;
    U8_NEXT(bytes + start, used, window, c);
    i += static_cast<std::size_t>(used);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {  // not UTF-8: show the offending byte
      out += fmt::format("\\u{{{:x}}}", bytes[start]);
      continue;
    }
    if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      continue;
    }
    out.append(text.data() + start, i - start);
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace velmora::binding
