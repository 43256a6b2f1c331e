// Quoted form of texts in messages and reprs: double quotes; backslash escapes
// for \\ \" \t \r \n \0; \u{hex} for other control, non-printable and
// grapheme-extending characters (Unicode properties from ICU).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora::binding {

// `text` is valid UTF-8.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// "[" quoted values joined by ", " "]".
std::string quoted_list(std::span<const std::string> texts);

}  // namespace velmora::binding
