#include "materialize_ir/interpreter_builtins.h"

#include <algorithm>
#include <cstring>

#include "binding/convert.h"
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

// The namespace of the `builtins` module that a frame's builtins lead to: the
// module of the first function among their values that the `builtins` module
// made, told by the module's definition, which no Python code can give a
// module (its `__name__` can be anything). Null where they hold none, or are
// no dict: reading another mapping would run its code. Runs no Python code.
PyRef builtins_namespace_from(PyObject* frame_builtins) {
  if (!frame_builtins || !PyDict_Check(frame_builtins)) return {};
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(frame_builtins, &position, &key, &value)) {
    if (!PyCFunction_Check(value)) continue;
    PyObject* module = PyCFunction_GetSelf(value);  // borrowed; null for a static method
    if (!module || !PyModule_Check(module)) continue;
    const PyModuleDef* definition = PyModule_GetDef(module);
    if (!definition || !definition->m_name || std::strcmp(definition->m_name, "builtins") != 0) continue;
    return PyRef::borrow(PyModule_GetDict(module));
  }
  return {};
}

[[noreturn]] void refuse_unknown(std::string_view name) {
  const std::string message =
      "whether `" + std::string(name) +
      "` is a builtin cannot be told: the interpreter's builtins are out of reach, as neither the code that "
      "imported _velmora_native_engine nor the code that calls it runs with builtins that hold a function of the "
      "`builtins` module (or the interpreter is ending); call it from code that does";
  PyErr_SetObject(PyExc_RuntimeError, binding::py_str(message).get());
  throw PythonError();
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
  // With no frame at all (an embedding program imports), the interpreter's own.
  const PyRef builtins = builtins_namespace_from(PyEval_GetBuiltins());
  if (!builtins) return;
  PyObject* dict = interpreter_dict();  // borrowed
  if (!dict) return;
  binding::check_status(PyDict_SetItemString(dict, kBuiltinsKey, builtins.get()));
}

bool InterpreterBuiltins::contains(std::string_view name) const {
  if (is_cpython_builtin_name(name)) return true;
  if (!live_) {
    PyRef builtins = remembered_builtins();
    // Late in finalization the interpreter's dict is gone, and a frame's
    // builtins may have been emptied: then nothing answers.
    if (!builtins) builtins = builtins_namespace_from(PyEval_GetBuiltins());
    if (!builtins) refuse_unknown(name);
    live_ = identifier_keys(builtins.get());
  }
  return std::binary_search(live_->begin(), live_->end(), name);
}

}  // namespace velmora
