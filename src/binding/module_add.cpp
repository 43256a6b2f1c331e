/*
 * Registers names on a module: each name is appended to `__all__` (created when absent) before the
 * attribute is set, so a failed append leaves no attribute behind.
 */
#include "binding/module_add.h"

#include "binding/convert.h"
#include "binding/errors.h"

namespace velmora::binding {

void module_add(PyObject* module, std::string_view name, PyRef value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is created; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
    PyErr_Clear();
    all = new_list();
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  PyRef key = py_str(name);
  if (PyList_Append(all.get(), key.get()) < 0) {
    // A memory error propagates; any other append error is printed as unraisable and replaced by
    // an InternalFault naming the key.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError();
    PyErr_WriteUnraisable(nullptr);
    throw InternalFault("could not append __name__ to __all__: " + std::string(name));
  }
  check_status(PyObject_SetAttr(module, key.get(), value.get()));
}

void add_class(PyObject* module, const ClassBase& cls) {
  module_add(module, cls.name(), PyRef::borrow(reinterpret_cast<PyObject*>(cls.type())));
}

void module_add_str(PyObject* module, std::string_view name, std::string_view value) {
  module_add(module, name, py_str(value));
}

}  // namespace velmora::binding
