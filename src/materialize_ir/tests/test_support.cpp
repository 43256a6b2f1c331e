/*
 * Parses fixture sources with pyparse, copies the wanted nodes into a caller's module arena
 * through the navigation helpers, and runs marker lowering with a small builtin set. Each fixture
 * helper parses a wrapper text, such as a call or a def, into a temporary module and then copies
 * one production out of it, so the result does not depend on that temporary module. reference_dump
 * asks an embedded CPython for ast.dump when VELMORA_TEST_PYTHON_HOME is defined, and otherwise
 * dumps this project's own parse of the expected source. The embedded interpreter starts at the
 * first comparison and is finalized by a gtest global environment.
 */
#include "materialize_ir/tests/test_support.h"

#ifdef VELMORA_TEST_PYTHON_HOME
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

#include <cstdlib>

#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/passes/source_text_places.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "pyparse/parser.h"
#include "pyparse/tools/ast_dump.h"

namespace velmora::testing {

// A parse failure is recorded as a non-fatal test failure, and the module is still returned, so
// the test keeps running and reports further mismatches.
pyparse::Module parse(std::string_view source) {
  pyparse::Module module;
  std::string error;
  if (!pyparse::parse_python_module(source, "<test>", module, error)) {
    ADD_FAILURE() << "parse failed: " << error << "\n" << source;
  }
  return module;
}

// The copy into `module`'s arena is needed because `parsed` and its arena are destroyed when this
// function returns.
pyparse::Seq<pyparse::Stmt*> statements_for(pyparse::Module& module, std::string_view source) {
  pyparse::Module parsed = parse(source);
  return pyparse::clone_stmt_list(parsed.body, *module.arena);
}

pyparse::Expr* expression_for(pyparse::Module& module, std::string_view source) {
  pyparse::Module parsed = parse(source);
  // The empty path selects the module's single expression statement, so "f(x)\n" gives the Call,
  // while a second statement or an assignment raises "expression path must resolve to an
  // expression node".
  return clone_expression_at_path(parsed.body, "", *module.arena);
}

CallArgumentPayload call_arguments_for(pyparse::Module& module, std::string_view arguments) {
  // The arguments are wrapped in a call so that the parser accepts them as call arguments; the
  // payload is then taken from that call at the root path.
  pyparse::Module call = parse("velmora_funcargs(" + std::string(arguments) + ")\n");
  return funcargs_production_payload(call.body, "", *module.arena);
}

const pyparse::Arguments& parameters_for(pyparse::Module& module, std::string_view parameters) {
  pyparse::Module production = parse("def velmora_params(" + std::string(parameters) + "): pass\n");
  // "body[0]" is the wrapper def; the returned reference points into `module`'s arena, not into
  // the temporary `production`.
  return *function_at_parameter_path(production.body, "body[0]", *module.arena);
}

const BuiltinNames& some_builtins() {
  struct Some final : BuiltinNames {
    bool contains(std::string_view name) const override {
      return name == "len" || name == "print" || name == "open" || name == "TimeoutError";
    }
  };
  // The function-local static is built once, so every caller gets the same object by reference for
  // the rest of the run.
  static const Some some;
  return some;
}

void lower_markers(pyparse::Module& module, std::string_view source) {
  // `places` is built from `source`, which must be the text `module` was parsed from, because
  // lowering errors name lines through it.
  const SourceTextPlaces places(source);
  lower_marker_statements(module.body, *module.arena, LoweringContext{places, some_builtins()});
}

std::string dump(const pyparse::Module& module) {
  std::string out;
  pyparse::dump::dump_module(module, "", false, out);
  return out;
}

#ifdef VELMORA_TEST_PYTHON_HOME

namespace {

// The interpreter starts with the first comparison and ends with the tests.
class EmbeddedPython : public ::testing::Environment {
 public:
  static PyObject* dump_function() {
    // The interpreter is started lazily, so a test run without tree comparisons never initializes
    // Python.
    if (!function_) start();
    return function_;
  }
  // TearDown runs after all tests; it does nothing if no comparison ever started the interpreter.
  void TearDown() override {
    if (!function_) return;
    Py_CLEAR(function_);
    Py_FinalizeEx();
  }

 private:
  // ast.dump(ast.parse(source)) in the format of 3.12 (3.13 leaves out empty fields unless asked).
  static void start() {
    // PYTHONHOME has to be set before Py_Initialize for the interpreter to find its standard
    // library under the configured home.
    setenv("PYTHONHOME", VELMORA_TEST_PYTHON_HOME, 1);
    Py_Initialize();
    PyObject* globals = PyDict_New();
    // The fresh globals dict needs `__builtins__` so that the `import` in the script run below
    // works.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* result = PyRun_String(
        "import ast, sys\n"
        "def dump(source):\n"
        "    extra = {'show_empty': True} if sys.version_info >= (3, 13) else {}\n"
        "    return ast.dump(ast.parse(source), **extra)\n",
        Py_file_input, globals, globals);
    if (!result) PyErr_Print();
    Py_XDECREF(result);
    // PyDict_GetItemString returns a borrowed reference; the incref keeps `dump` alive after
    // `globals` is released below.
    function_ = PyDict_GetItemString(globals, "dump");
    Py_XINCREF(function_);
    Py_DECREF(globals);
  }

  // Holds the one strong reference that dump_function hands out and TearDown clears.
  static inline PyObject* function_ = nullptr;
};

// Registered during static initialization, so gtest calls TearDown without any test naming this
// environment; gtest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kEmbeddedPython =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace

std::string reference_dump(std::string_view source) {
  PyObject* function = EmbeddedPython::dump_function();
  // "s#" passes an explicit length, so the string_view need not be null-terminated.
  PyObject* result = PyObject_CallFunction(function, "s#", source.data(), Py_ssize_t(source.size()));
  if (!result) {
    PyErr_Print();
    // This text matches no dump, so EXPECT_TREE fails and shows the expected source.
    return "CPython does not parse the expected source";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(result, &size);
  // The text belongs to `result`, so it is copied out before `result` is released.
  std::string out(text, std::size_t(size));
  Py_DECREF(result);
  return out;
}

#else

std::string reference_dump(std::string_view source) {
  std::string error;
  pyparse::Module module;
  // Without an interpreter, both sides come from the same parser, so these comparisons check only
  // the edits, not agreement with CPython.
  if (!pyparse::parse_python_module(source, "<expected>", module, error)) return "expected source does not parse";
  return dump(module);
}

#endif

}  // namespace velmora::testing
