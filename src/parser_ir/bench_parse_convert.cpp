// bench_parse_convert: the cost of parsing (interpreter lock released) against
// the cost of building Python `ast` objects (lock held), measured in one call.
#include "binding/binding.h"
#include "parser_ir/emit_context.h"
#include "parser_ir/module_conversion.h"
#include "parser_ir/native_module.h"
#include "parser_ir/node_counts.h"
#include "parser_ir/parse_front_end.h"
#include "parser_ir/parser_functions.h"
#include "pyparse/parser.h"

namespace velmora::parser_ir {

using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

constexpr const char* kGilNotes =
    "native parsing runs with the interpreter lock (GIL) released; building the Python ast "
    "objects holds it";

constexpr std::uint64_t kSignalCheckIntervalNs = 5'000'000;

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

PyRef bench(Call& call) {
  const std::uint64_t iterations = call.u64(1);
  if (iterations == 0) {
    PyErr_SetString(PyExc_ValueError, "iterations must be greater than zero");
    throw PythonError();
  }
  std::string_view source = call.text(0);
  std::string_view filename = call.optional_text(2).value_or(kDefaultFilename);
  std::string_view policy = call.text(3);

  // Private copies, made in the first stretch without the lock (a large
  // source takes as long to copy as to parse).
  std::string source_copy;
  std::string filename_copy;
  pyparse::Module tree;
  std::string error;
  bool ok = true;
  std::uint64_t parsed = 0;
  std::uint64_t t0 = 0;  // the parse's own time: after the copies
  while (ok && parsed < iterations) {
    // The lock is taken back every few milliseconds, only to look for signals
    // (Ctrl-C), which Python handles on the main thread with the lock held.
    binding::without_gil([&] {
      if (parsed == 0) {
        source_copy.assign(source);
        filename_copy.assign(filename);
        t0 = monotonic_ns();
      }
      const std::uint64_t until = monotonic_ns() + kSignalCheckIntervalNs;
      do {
        pyparse::Module fresh;
        ok = pyparse::parse_python_module(source_copy, filename_copy, fresh, error);
        if (!ok) {
          tree = pyparse::Module();
          break;
        }
        tree = std::move(fresh);  // the previous tree goes now
        ++parsed;
      } while (parsed < iterations && monotonic_ns() < until);
      if (!ok || parsed == iterations) {
        std::string().swap(source_copy);
        std::string().swap(filename_copy);
      }
    });
    if (ok && parsed < iterations) binding::check_signals();
  }
  if (!ok) raise_syntax_error_in_file(error, filename);
  const std::uint64_t parse_ns = monotonic_ns() - t0;

  const std::uint64_t t1 = monotonic_ns();
  NodeCounts counts = count_module_nodes(tree);
  const std::uint64_t count_ns = monotonic_ns() - t1;

  AstEmitStats stats;
  const std::uint64_t t2 = monotonic_ns();
  for (std::uint64_t i = 0; i < iterations; ++i) {
    if (i > 0) binding::check_signals();
    AstEmitStats iteration_stats;
    PyRef result = module_to_python_ast(tree, source, policy, &iteration_stats);
    result.reset();
    stats = iteration_stats;
  }
  const double convert_seconds = seconds(monotonic_ns() - t2);

  PyRef dict = binding::new_dict();
  auto set = [&](const char* key, PyRef value) {
    binding::check_status(PyDict_SetItemString(dict.get(), key, value.get()));
  };
  set("parser_backend", binding::py_str(pyparse::kParserBackendLabel));
  set("iterations", binding::py_u64(iterations));
  set("native_parse_seconds", binding::py_f64(seconds(parse_ns)));
  set("native_ast_or_ir_count_seconds", binding::py_f64(seconds(count_ns)));
  set("artifact_copy_seconds", binding::py_f64(convert_seconds));
  set("cpython_ast_construction_seconds", binding::py_f64(convert_seconds));
  set("emit_stats", emit_stats_to_dict(stats));
  set("node_counts", node_counts_to_dict(counts));
  set("source_bytes", binding::py_u64(source.size()));
  set("gil_notes", binding::py_str(kGilNotes));
  return dict;
}

}  // namespace

const binding::Function kBenchParseConvert{
    "bench_parse_convert",
    {Param::text("source"), Param::u64("iterations"), Param::optional_text("filename"),
     Param::text("location_policy", "native")},
    &bench};

}  // namespace velmora::parser_ir
