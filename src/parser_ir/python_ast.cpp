/*
 * Imports Python's ast module through the import machinery itself, using an interned name and
 * level 0.
 */
#include "parser_ir/python_ast.h"

#include "binding/convert.h"

namespace velmora::parser_ir {

binding::PyRef python_ast_module() {
  const binding::PyRef name = binding::checked(PyUnicode_InternFromString("ast"));
  return binding::checked(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, nullptr, 0));
}

}  // namespace velmora::parser_ir
