#include "parser_ir/parse_front_end.h"

#include <Python.h>

#include "binding/py_ref.h"
#include "pyparse/parser.h"
#include "pyparse/stack_limit.h"

namespace velmora {

bool parse_source_in_place(std::string_view source, std::string_view path, pyparse::Module& out,
                           std::string& error, pyparse::NodeTally& tally) {
  pyparse::StackLimit::refresh_current_thread();
  return pyparse::parse_python_module(source, path, out, error, tally);
}

bool parse_source_timed(std::string source, std::string path, pyparse::Module& out,
                        std::string& error, pyparse::InterruptCheck interrupt) {
  pyparse::StackLimit::refresh_current_thread();
  // The copies are this phase's own: the caller may have released the
  // interpreter lock, and they are dropped before it is taken back.
  bool ok = pyparse::parse_python_module(source, path, out, error, interrupt);
  std::string().swap(source);
  std::string().swap(path);
  return ok;
}

void raise_syntax_error_in_file(std::string_view message, std::string_view path) {
  std::string text;
  text.reserve(message.size() + path.size() + 4);
  text.append(message);
  text.append(" in ");
  text.append(path);
  // "replace" keeps this from failing on a stray byte; the texts are UTF-8.
  binding::PyRef py_text =
      binding::checked(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
  PyObject* argv[1] = {py_text.get()};
  binding::PyRef exc = binding::checked(PyObject_Vectorcall(PyExc_SyntaxError, argv, 1, nullptr));
  PyErr_SetObject(PyExc_SyntaxError, exc.get());
  throw PythonError();
}

}  // namespace velmora
