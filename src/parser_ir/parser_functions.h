// The module functions of the parser section, and the section's registration.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "binding/function.h"
#include "pyparse/node_tally.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

extern const binding::Function kParseModule;
extern const binding::Function kCompileComposable;
extern const binding::Function kCopyToPythonAst;
extern const binding::Function kToSource;
extern const binding::Function kBenchParseConvert;
extern const binding::Function kParserBackend;

// Parses `source` with the interpreter lock released, reading it where it
// lies: the caller keeps its bytes and those of `filename` alive and
// unchanged until the call returns (see parse_module). `tally` receives the
// tree's node counts. Raises the SyntaxError "{} in {}" on failure. Needs the
// lock.
pyparse::Module parse_without_lock(std::string_view source, std::string_view filename,
                                   pyparse::NodeTally& tally);

// parse_without_lock of a copy of `source` into `copy`, made with the lock
// released as well (left empty on failure).
pyparse::Module copy_and_parse_without_lock(std::string_view source, std::string& copy,
                                            std::string_view filename, pyparse::NodeTally& tally);

}  // namespace velmora::parser_ir
