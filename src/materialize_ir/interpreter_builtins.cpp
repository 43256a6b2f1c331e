#include "materialize_ir/interpreter_builtins.h"

#include "binding/py_ref.h"

namespace velmora {

bool InterpreterBuiltins::contains(std::string_view name) const {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (!builtins) throw PythonError();
  const binding::PyRef key =
      binding::checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  const int found = PyDict_Contains(builtins, key.get());
  binding::check_status(found);
  return found == 1;
}

}  // namespace velmora
