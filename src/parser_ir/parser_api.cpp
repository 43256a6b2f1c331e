// The parser section of module start-up: NativeModule, then the six functions.
#include <Python.h>

#include "binding/binding.h"
#include "parser_ir/native_module.h"
#include "parser_ir/parser_functions.h"
#include "module/sections.h"

namespace velmora {

void register_parser_api(PyObject* module) {
  using namespace parser_ir;
  binding::add_class(module, native_module_class());
  binding::add_function<kParseModule>(module);
  binding::add_function<kCompileComposable>(module);
  binding::add_function<kCopyToPythonAst>(module);
  binding::add_function<kToSource>(module);
  binding::add_function<kBenchParseConvert>(module);
  binding::add_function<kParserBackend>(module);
}

}  // namespace velmora
