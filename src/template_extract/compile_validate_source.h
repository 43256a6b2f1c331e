// Validation of an authored template source: the template rules plus the ban on
// authored `velmora_insert(...)` calls.
#pragma once

#include <string_view>

namespace velmora {

inline constexpr std::string_view kCompileValidateDefaultFilename = "<velmora>";

// Parses and validates `source`; throws SyntaxError (PythonError) or SchemaError.
// Needs the interpreter lock.
void compile_validate_source(std::string_view source, std::string_view filename);

}  // namespace velmora
