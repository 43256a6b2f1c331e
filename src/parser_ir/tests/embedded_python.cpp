/*
 * Sets up one Python interpreter for the whole test run and gives tests helpers that work with it.
 * main registers EmbeddedPython as a global gtest environment. Its SetUp therefore starts the
 * interpreter before any test runs, and its TearDown finalizes it after the last one, so the
 * helpers work only between the two. eval_with calls builtins.eval with a fresh globals dict,
 * while repr and take_error turn an object or the pending exception into std::string.
 */
#include "embedded_python.h"

#include <cstdlib>

namespace velmora::parser_ir::testing {

void EmbeddedPython::SetUp() {
  // PYTHONHOME has to be set before Py_Initialize, because the interpreter reads it at startup to
  // find its library; the final 1 overwrites any inherited value.
  setenv("PYTHONHOME", VELMORA_TEST_PYTHON_HOME, 1);
  Py_Initialize();
}

void EmbeddedPython::TearDown() { Py_FinalizeEx(); }

binding::PyRef eval_with(const char* expression, PyObject* value) {
  binding::PyRef builtins = binding::checked(PyImport_ImportModule("builtins"));
  binding::PyRef eval = binding::checked(PyObject_GetAttrString(builtins.get(), "eval"));
  binding::PyRef globals = binding::checked(PyDict_New());
  PyDict_SetItemString(globals.get(), "v", value);
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  binding::PyRef text = binding::checked(PyUnicode_FromString(expression));
  return binding::checked(
      PyObject_CallFunctionObjArgs(eval.get(), text.get(), globals.get(), nullptr));
}

std::string repr(PyObject* value) {
  binding::PyRef text = binding::checked(PyObject_Repr(value));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  return std::string(utf8, std::size_t(size));
}

std::string take_error() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "<no exception>";
  // Owning the fetched exception releases it on every return from here.
  binding::PyRef owned = binding::PyRef::steal(exc);
  binding::PyRef name = binding::checked(PyType_GetName(Py_TYPE(exc)));
  binding::PyRef text = binding::checked(PyObject_Str(exc));
  return std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

}  // namespace velmora::parser_ir::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmora::parser_ir::testing::EmbeddedPython);
  return RUN_ALL_TESTS();
}
