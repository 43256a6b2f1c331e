/*
 * Runs one whole conversion. The policy string decides whether positions are written as nodes are
 * built, or filled afterwards by ast.fix_missing_locations. The module body and type-ignore
 * records are converted while garbage collection is paused. The counters are copied out only when
 * requested, and emit_stats_to_dict turns them into a Python dict.
 */
#include "parser_ir/module_conversion.h"

#include <string>

#include "binding/convert.h"
#include "binding/gc_pause.h"
#include "binding/quoted.h"
#include "parser_ir/emit_context.h"
#include "parser_ir/emitters.h"
#include "parser_ir/python_ast.h"

namespace velmora {

using binding::PyRef;
using namespace parser_ir;

namespace {

// Each record takes its line number and tag; type-ignore nodes get no position.
PyRef emit_type_ignores(AstEmitContext& ctx, const pyparse::Seq<pyparse::TypeIgnore>& ignores) {
  AstEmitContext::ListBuilder list(ctx, ignores.size());
  for (const pyparse::TypeIgnore& t : ignores) {
    PyRef f[] = {ctx.unsigned_int(t.lineno), ctx.identifier(t.tag)};
    list.push(ctx.construct(AstClass::TypeIgnore, f));
  }
  return list.finish();
}

}  // namespace

PyRef module_to_python_ast(const pyparse::Module& module, std::string_view source,
                           std::string_view policy, AstEmitStats* stats) {
  bool locations;
  if (policy == "native") {
    locations = true;
  } else if (policy == "fix_missing") {
    locations = false;
  } else {
    // Built in place: the policy may be a text of any length.
    constexpr std::string_view kHead = "unknown location_policy ";
    constexpr std::string_view kTail = "; expected 'native' or 'fix_missing'";
    std::string message;
    message.reserve(kHead.size() + policy.size() + 2 + kTail.size());
    message.append(kHead);
    // The policy is quoted so the message shows it as a literal, whatever it contains.
    binding::append_quoted(message, policy);
    message.append(kTail);
    PyErr_SetObject(PyExc_ValueError, binding::py_str(message).get());
    throw PythonError();
  }
  // Timing is on exactly when a stats target was passed.
  AstEmitContext ctx(python_ast_module(), source, locations, stats != nullptr);
  PyRef result;
  {
    // Ends before fix_missing_locations runs.
    binding::GcPause pause;
    PyRef f[] = {emit_stmt_list(ctx, module.body), emit_type_ignores(ctx, module.type_ignores)};
    result = ctx.construct(AstClass::Module, f);
  }
  // Under fix_missing no node received a position. The ast helper fills them in from parent nodes,
  // and its return value replaces result.
  if (!locations) {
    PyRef fix = binding::checked(PyObject_GetAttrString(ctx.ast_module(), "fix_missing_locations"));
    PyObject* argv[1] = {result.get()};
    result = binding::checked(PyObject_Vectorcall(fix.get(), argv, 1, nullptr));
  }
  // Copied only after every step has succeeded; on a throw, *stats is left as it was.
  if (stats) *stats = ctx.stats;
  return result;
}

PyRef emit_stats_to_dict(const AstEmitStats& stats) {
  PyRef dict = binding::checked(PyDict_New());
  auto set = [&](const char* key, PyObject* value) {
    // checked throws on a null value, so a failed constructor ends the dict with its exception
    // set.
    PyRef owned = binding::checked(value);
    binding::check_status(PyDict_SetItemString(dict.get(), key, owned.get()));
  };
  // The nanosecond totals are 128-bit; converting to double and dividing by 1e9 gives seconds.
  auto seconds = [](unsigned __int128 ns) { return static_cast<double>(ns) / 1e9; };
  set("nodes_constructed", PyLong_FromUnsignedLongLong(stats.nodes_constructed));
  set("required_default_fields", PyLong_FromUnsignedLongLong(stats.required_default_fields));
  set("location_fields", PyLong_FromUnsignedLongLong(stats.location_fields));
  set("constructor_seconds", PyFloat_FromDouble(seconds(stats.constructor_ns)));
  set("required_default_field_population_seconds",
      PyFloat_FromDouble(seconds(stats.required_default_field_population_ns)));
  set("location_population_seconds", PyFloat_FromDouble(seconds(stats.location_population_ns)));
  return dict;
}

}  // namespace velmora
