#include "materialize_ir/interpreter_builtins.h"

#include <algorithm>

#include "binding/py_ref.h"
#include "materialize_ir/cpython_builtin_names.h"

namespace velmora {

namespace {

using binding::PyRef;

// The identifiers among the keys of the interpreter's `builtins` module,
// found in the interpreter's own module table (which rebinding `sys.modules`
// does not change). Whatever that table holds under "builtins" may be any
// object: only a module's namespace is read, and none is read where it is
// not one. The keys are copied into a list first, which runs no Python code,
// and then read without comparing them to anything, so no key's `__eq__` or
// `__hash__` runs and nothing changes the list meanwhile; a key that is no
// identifier names nothing a template can bind.
std::vector<std::string> read_live_builtin_names() {
  std::vector<std::string> names;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (!PyDict_Check(modules)) return names;
  const PyRef key = binding::checked(PyUnicode_FromStringAndSize("builtins", 8));
  const PyRef module = PyRef::borrow(PyDict_GetItemWithError(modules, key.get()));
  if (!module) {
    if (PyErr_Occurred()) throw PythonError();
    return names;
  }
  if (!PyModule_Check(module.get())) return names;
  PyObject* namespace_dict = PyModule_GetDict(module.get());  // borrowed from the module, which is held
  if (!namespace_dict) {
    if (PyErr_Occurred()) throw PythonError();
    return names;
  }
  const PyRef keys = binding::checked(PyDict_Keys(namespace_dict));
  const Py_ssize_t count = PyList_Size(keys.get());
  names.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(keys.get(), i);  // borrowed from the list, which only this holds
    if (!PyUnicode_Check(item) || PyUnicode_IsIdentifier(item) != 1) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (!text) throw PythonError();
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool InterpreterBuiltins::contains(std::string_view name) const {
  if (is_cpython_builtin_name(name)) return true;
  if (!live_) live_ = read_live_builtin_names();
  return std::binary_search(live_->begin(), live_->end(), name);
}

}  // namespace velmora
