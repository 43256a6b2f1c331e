#include "materialize_ir/interpreter_builtins.h"

#include <algorithm>

#include "binding/py_ref.h"
#include "materialize_ir/cpython_builtin_names.h"

namespace velmora {

namespace {

using binding::PyRef;

// Spelled so that no other extension's key in the per-interpreter dict meets it.
constexpr char kBuiltinsKey[] = "_velmora_native_engine.interpreter_builtins";

// The per-interpreter dict; null (no error set) where the interpreter has none.
PyObject* interpreter_dict() { return PyInterpreterState_GetDict(PyInterpreterState_Get()); }

// The builtins namespace remembered for this interpreter; null where none is.
PyRef remembered_builtins() {
  PyObject* dict = interpreter_dict();  // borrowed
  if (!dict) return {};
  const PyRef key = binding::checked(PyUnicode_FromStringAndSize(kBuiltinsKey, sizeof kBuiltinsKey - 1));
  PyRef builtins = PyRef::borrow(PyDict_GetItemWithError(dict, key.get()));
  if (!builtins && PyErr_Occurred()) throw PythonError();
  return builtins;
}

// The identifiers among the keys of `namespace_dict`. The keys are copied into
// a list first, which runs no Python code, and then read without comparing
// them to anything, so no key's `__eq__` or `__hash__` runs and nothing
// changes the list meanwhile; a key that is no identifier names nothing a
// template can bind.
std::vector<std::string> identifier_keys(PyObject* namespace_dict) {
  std::vector<std::string> names;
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

void remember_interpreter_builtins() {
  // Borrowed from the innermost frame: the import system's, whose functions
  // were made beside the interpreter's builtins when it started, whatever
  // builtins the code that imports runs with. With no frame at all (an
  // embedding program imports), the interpreter's own.
  PyObject* builtins = PyEval_GetBuiltins();
  if (!builtins || !PyDict_Check(builtins)) return;
  PyObject* dict = interpreter_dict();  // borrowed
  if (!dict) return;
  binding::check_status(PyDict_SetItemString(dict, kBuiltinsKey, builtins));
}

bool InterpreterBuiltins::contains(std::string_view name) const {
  if (is_cpython_builtin_name(name)) return true;
  if (!live_) {
    const PyRef builtins = remembered_builtins();
    live_ = builtins ? identifier_keys(builtins.get()) : std::vector<std::string>{};
  }
  return std::binary_search(live_->begin(), live_->end(), name);
}

}  // namespace velmora
