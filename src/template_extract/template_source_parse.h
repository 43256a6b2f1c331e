// The one entry of every template source: parse it (interpreter lock held) and
// check the placement rules, so every road rejects a source the same way.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

// The syntax tree of `source`. A source that does not parse raises SyntaxError
// "{parser message} in {filename}" (PythonError); a broken placement rule throws
// SchemaError. Needs the interpreter lock.
pyparse::Module template_source_parse_and_validate(std::string_view source,
                                                   std::string_view filename);

}  // namespace velmora
