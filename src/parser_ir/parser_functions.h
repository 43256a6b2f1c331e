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
// unchanged until the call returns (see parse_module). With `copy`, the
// parse reads a copy of `source` made there, also without the lock (a large
// source takes as long to copy as to parse), and left empty on failure.
// `tally` receives the tree's node counts. Raises the SyntaxError "{} in {}"
// on failure. Needs the lock.
pyparse::Module parse_without_lock(std::string_view source, std::string_view filename,
                                   pyparse::NodeTally& tally, std::string* copy = nullptr);

}  // namespace velmora::parser_ir
