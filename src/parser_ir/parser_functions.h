// The module functions of the parser section, and the section's registration.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "binding/function.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

extern const binding::Function kParseModule;
extern const binding::Function kCompileComposable;
extern const binding::Function kCopyToPythonAst;
extern const binding::Function kToSource;
extern const binding::Function kBenchParseConvert;
extern const binding::Function kParserBackend;

// Parses private copies of `source` and `filename` with the interpreter lock
// released; raises the SyntaxError "{} in {}" on failure. Needs the lock.
pyparse::Module parse_without_lock(std::string_view source, std::string_view filename);

}  // namespace velmora::parser_ir
