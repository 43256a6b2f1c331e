// The parse phase shared by every caller that parses Python source, and the
// SyntaxError it raises on failure.
#pragma once

#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

// Parses private copies of the source and path; touches no Python object, so the
// caller may release the interpreter lock around it. Returns false with the
// parser's "{} at byte offset {}" text in `error` on failure.
bool parse_source_timed(std::string source, std::string path, pyparse::Module& out,
                        std::string& error);

// Sets a Python SyntaxError whose only argument is "{message} in {path}" and
// throws PythonError. Needs the interpreter lock.
[[noreturn]] void raise_syntax_error_in_file(std::string_view message, std::string_view path);

}  // namespace velmora
