// Whether a text may stand as a name in Python source: the same rules the
// tokenizer and the parser apply, for code that builds trees from texts.
#pragma once

#include <string_view>

namespace pyparse {

// Python's str.isidentifier(): well-formed UTF-8, a first character that is
// XID_Start or "_", then XID_Continue characters only.
bool is_identifier(std::string_view text);

// A hard keyword of the grammar ("if", "None", ...). Soft keywords ("match",
// "case", "type", "_") are names and give false.
bool is_keyword(std::string_view text);

// An identifier that is no keyword: a text that reads back as one Name.
inline bool is_name_text(std::string_view text) { return is_identifier(text) && !is_keyword(text); }

}  // namespace pyparse
