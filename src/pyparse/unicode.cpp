/*
 * Implements the helpers declared in unicode.h. These are a strict decoder for one UTF-8 sequence
 * and its encoder, a scanner that reports the first bad sequence in the wording of Python's utf-8
 * codec, identifier and printability tests, resolution of \N{...} names, NFKC normalization and U+
 * labels. find_invalid_utf8 relies on decode_utf8 and only measures the bad prefix after decoding
 * fails. The property tests answer ASCII directly and ask ICU for everything else.
 * lookup_character_name filters names before ICU sees them, so ICU's looser name matching cannot
 * accept names Python rejects.
 */
#include "pyparse/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace pyparse {

int decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::ptrdiff_t avail = end - p;
  // Lead bytes 0x80 to 0xC1 are refused here: 0x80 to 0xBF are continuation bytes, and 0xC0 and
  // 0xC1 could only begin overlong two-byte forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    // For C3 A9: (0x03 << 6) | 0x29 gives U+00E9.
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  // Four-byte leads stop at 0xF4; leads F5 to FF reach the final return 0.
  if (b0 < 0xF5) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  // The length is chosen from the value alone, so surrogates take the three-byte branch; U+00E9
  // gives C3 A9.
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool find_invalid_utf8(std::string_view text, std::size_t& offset, std::string& message) {
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  const unsigned char* p = begin;
  while (p < end) {
    // Eight ASCII bytes at a time: the common case for source code.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the high bit of all eight bytes, and memcpy avoids an unaligned load; any
      // non-ASCII byte ends the fast path so the byte-wise code below handles it.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    int n = decode_utf8(p, end, cp);
    if (n) {
      p += n;
      continue;
    }
    // Length of the valid prefix, as Python's decoder measures it.
    unsigned char b0 = *p;
    // need is the length the lead byte announces and good counts the bytes accepted so far; leads
    // such as 0xC0 or 0xF5 keep good at 1 and report an invalid start byte.
    int need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    int good = 1;
    const char* reason = "invalid start byte";
    if (b0 >= 0xC2 && b0 < 0xF5) {
      reason = "invalid continuation byte";
      for (; good < need && p + good < end; ++good) {
        unsigned char b = p[good];
        unsigned char lo = 0x80, hi = 0xBF;
        // For these leads the second byte has a narrower range, matching the overlong, surrogate
        // and upper-bound checks in decode_utf8.
        if (good == 1) {
          if (b0 == 0xE0) lo = 0xA0;
          if (b0 == 0xED) hi = 0x9F;
          if (b0 == 0xF0) lo = 0x90;
          if (b0 == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
      }
      // E2 82 at the end of the text gives need 3 and good 2 at the end, so the message is "bytes
      // in position 0-1: unexpected end of data". For E0 80, the 0x80 is below 0xA0, so good stays
      // 1 and the message names byte 0xe0 as an invalid continuation byte.
      if (p + good >= end && good < need) reason = "unexpected end of data";
    }
    offset = std::size_t(p - begin);
    char buf[160];
    if (good == 1) {
      std::snprintf(buf, sizeof buf,
                    "(unicode error) 'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    unsigned(b0), offset, reason);
    } else {
      std::snprintf(buf, sizeof buf,
                    "(unicode error) 'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                    offset, offset + good - 1, reason);
    }
    message = buf;
    return true;
  }
  return false;
}

bool is_xid_start(char32_t cp) {
  // Digits are excluded here but accepted by is_xid_continue.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  return u_hasBinaryProperty(UChar32(cp), UCHAR_XID_START);
}

bool is_xid_continue(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  return u_hasBinaryProperty(UChar32(cp), UCHAR_XID_CONTINUE);
}

bool is_printable(char32_t cp) {
  // ASCII is printable from space to tilde. Other code points are refused by general category, so
  // non-ASCII spaces, format characters and private-use characters are not printable.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(UChar32(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

struct NameAlias {
  const char* name;
  char32_t cp;
};

constexpr NameAlias kNameAliases[] = {
#include "pyparse/name_aliases.inc"
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool icu_name(const std::string& upper, char32_t& cp) {
  UErrorCode status = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, upper.c_str(), &status);
  if (U_FAILURE(status) || c < 0) return false;
  cp = char32_t(c);
  return true;
}

}  // namespace

bool lookup_character_name(std::string_view name, char32_t& cp) {
  // Empty names, names over 256 bytes and names with any non-ASCII or NUL byte are refused before
  // ICU is asked.
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
  }
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  // Python spells out these algorithmic names itself, case-sensitively.
  constexpr std::string_view kCjk = "CJK UNIFIED IDEOGRAPH-";
  // The prefix is matched against the original spelling, so a lower-case prefix skips this branch
  // and is refused further down; hex digits must be upper case.
  if (starts_with(name, kCjk)) {
    std::string_view hex = name.substr(kCjk.size());
    if (hex.size() != 4 && hex.size() != 5) return false;
    char32_t v = 0;
    for (char c : hex) {
      if (c >= '0' && c <= '9') v = v * 16 + char32_t(c - '0');
      else if (c >= 'A' && c <= 'F') v = v * 16 + char32_t(c - 'A' + 10);
      else return false;
    }
    char canonical[64];
    // The name is rebuilt in canonical form and must map back to the same value through ICU, so
    // unassigned values are refused.
    std::snprintf(canonical, sizeof canonical, "CJK UNIFIED IDEOGRAPH-%04X", unsigned(v));
    char32_t found;
    if (!icu_name(canonical, found) || found != v) return false;
    cp = v;
    return true;
  }
  constexpr std::string_view kHangul = "HANGUL SYLLABLE ";
  if (starts_with(name, kHangul)) {
    // Any lower-case letter makes upper differ from name, and the name is refused; the result must
    // also lie in U+AC00 to U+D7A3.
    if (upper != name) return false;
    return icu_name(upper, cp) && cp >= 0xAC00 && cp <= 0xD7A3;
  }
  // ICU also reads these in any case, and Tangut ideographs Python cannot name.
  if (starts_with(upper, kCjk) || starts_with(upper, kHangul) ||
      starts_with(upper, "TANGUT IDEOGRAPH-"))
    return false;
  // The aliases are consulted only when ICU does not know the name.
  if (icu_name(upper, cp)) return true;
  // The binary search needs name_aliases.inc to be sorted by name in string-compare order; a hit
  // must then match exactly.
  auto it = std::lower_bound(std::begin(kNameAliases), std::end(kNameAliases), upper,
                             [](const NameAlias& a, const std::string& key) { return key.compare(a.name) > 0; });
  if (it != std::end(kNameAliases) && upper == it->name) {
    cp = it->cp;
    return true;
  }
  return false;
}

std::string nfkc_normalize(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // On any ICU failure the input is returned unchanged.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), int32_t(text.size())));
  icu::UnicodeString out = nfkc->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string code_point_label(char32_t cp) {
  char buf[16];
  // %04X pads to four digits: 0xA0 gives U+00A0 and 0x1F600 gives U+1F600.
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(cp));
  return buf;
}

}  // namespace pyparse
