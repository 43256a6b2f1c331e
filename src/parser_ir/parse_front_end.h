// The parse phase shared by every caller that parses Python source, and the
// SyntaxError it raises on failure.
#pragma once

#include <string>
#include <string_view>

#include "pyparse/interrupt_check.h"
#include "pyparse/node_tally.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Parses private copies of the source and path; touches no Python object, so the
// caller may release the interpreter lock around it. Returns false with the
// parser's "{} at byte offset {}" text in `error` on failure. `interrupt`
// (pyparse/parser.h) may be given only by a caller that holds the lock.
bool parse_source_timed(std::string source, std::string path, pyparse::Module& out,
                        std::string& error, pyparse::InterruptCheck interrupt = nullptr);

// Parses `source` where it lies; touches no Python object. The caller keeps
// the bytes of `source` and `path` alive and unchanged until it returns, the
// interpreter lock released or not. `tally` receives the tree's node counts.
bool parse_source_in_place(std::string_view source, std::string_view path, pyparse::Module& out,
                           std::string& error, pyparse::NodeTally& tally);

// Sets a Python SyntaxError whose only argument is "{message} in {path}" and
// throws PythonError. Needs the interpreter lock.
[[noreturn]] void raise_syntax_error_in_file(std::string_view message, std::string_view path);

}  // namespace velmora
