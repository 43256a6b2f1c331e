#include "parser_ir/source_text.h"

#include "binding/convert.h"
#include "parser_ir/python_ast.h"

namespace velmora::parser_ir {

binding::PyRef unparse_module(PyObject* module) {
  binding::PyRef ast_module = python_ast_module();
  binding::PyRef unparse = binding::checked(PyObject_GetAttrString(ast_module.get(), "unparse"));
  PyObject* argv[1] = {module};
  binding::PyRef text = binding::checked(PyObject_Vectorcall(unparse.get(), argv, 1, nullptr));
  if (!PyUnicode_Check(text.get())) binding::raise_not_instance(text.get(), "str");
  if (PyUnicode_CheckExact(text.get())) return text;
  // A str subclass: hand back a plain str with the same text.
  return binding::checked(PyUnicode_Substring(text.get(), 0, PyUnicode_GetLength(text.get())));
}

}  // namespace velmora::parser_ir
