/*
 * Checks a text against Python's name rules: it is decoded as UTF-8 and each character's class is
 * tested, then its keyword class is looked up.
 */
#include "pyparse/identifiers.h"

#include "pyparse/parser_internal.h"
#include "pyparse/unicode.h"

namespace pyparse {

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  bool first = true;
  while (p < end) {
    char32_t cp;
    int n = decode_utf8(p, end, cp);
    // A zero length from decode_utf8 rejects the whole text.
    if (n == 0) return false;
    if (first ? !(is_xid_start(cp) || cp == '_') : !is_xid_continue(cp)) return false;
    first = false;
    p += n;
  }
  return true;
}

bool is_keyword(std::string_view text) {
  std::uint8_t soft;
  // The soft-keyword output is ignored: any class other than kName counts as a keyword.
  return detail::classify_name(text, soft) != detail::kName;
}

}  // namespace pyparse
