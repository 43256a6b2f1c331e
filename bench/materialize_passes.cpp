// Speed of the materialization passes over a list of files.
//
//   materialize_passes [--repeat N] [--json] FILE...    (or the list on stdin)
//
// Each round copies every parsed file and runs on the copies, one after the
// other: the identifier rename ("self" to "this"), external binding ("os" to
// a literal), marker-statement lowering and literal-ref lowering; then, on
// copies of the files that open with a managed import of a name the module
// binds (its first def, class or assigned name), marker-statement lowering
// again, which now moves that name by the module's scopes (hygiene), and the
// parse of those files' texts (with the line table hygiene's refusals cite)
// that hygiene needs first. Reports the best round of each step in seconds
// (for hygiene and its parse, the sum of each file's best round),
// and the node count the passes walked; with --json, also which files hygiene
// ran on (their places in the list), so that CPython's scope analysis can be
// run on the very same files, and each file's best times.
// bench/materialize_passes_vs_cpython.py runs this beside a rename pass
// written over CPython's ast and beside CPython's `symtable`.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "bench_command_line.h"
#include "materialize_ir/cpython_builtin_names.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/passes/source_text_places.h"
#include "pyparse/parser.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The first name the module binds at its top level by a def, a class or an
// assignment; empty when none.
std::string first_bound_name(const pyparse::Module& module) {
  using namespace pyparse;
  for (const Stmt* statement : module.body) {
    switch (statement->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return std::string(as<FunctionDefStmt>(statement)->name);
      case StmtKind::ClassDef: return std::string(as<ClassDefStmt>(statement)->name);
      case StmtKind::Assign: {
        const Expr* target = as<AssignStmt>(statement)->targets[0];
        if (target->kind == ExprKind::Name) return std::string(as<NameExpr>(target)->id);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine command_line = bench::read_command_line(argc, argv);
  const int repeat = command_line.repeat;
  const bool json = command_line.json;
  const std::vector<std::string>& paths = command_line.paths;
  std::vector<pyparse::Module> modules;
  std::vector<pyparse::Module> colliding;  // a managed import of a name the module binds, first
  std::vector<velmora::SourceTextPlaces> module_places;  // where the code of each stands
  std::vector<velmora::SourceTextPlaces> colliding_places;
  std::vector<std::string> colliding_texts;
  std::vector<std::size_t> colliding_paths;  // the place of each in `paths`
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const std::string& path = paths[p];
    std::string text = bench::read_file(path);
    pyparse::Module module;
    std::string error;
    if (!pyparse::parse_python_module(text, path, module, error)) continue;
    const std::string name = first_bound_name(module);
    modules.push_back(std::move(module));
    module_places.emplace_back(text);
    pyparse::Module with_import;
    std::string with_import_text = "velmora_pyimport(module=velmora_probe, as_=" + name + ")\n" + text;
    if (!name.empty() && pyparse::parse_python_module(with_import_text, path, with_import, error)) {
      colliding.push_back(std::move(with_import));
      colliding_places.emplace_back(with_import_text);
      colliding_texts.push_back(std::move(with_import_text));
      colliding_paths.push_back(p);
    }
  }
  velmora::ExternalLiteral literal = velmora::parse_external_literal("config.os_module");

  double best_clone = 1e300, best_rename = 1e300, best_external = 1e300, best_markers = 1e300, best_refs = 1e300;
  // Hygiene and its parse, file by file: the best round of each file, summed.
  // A machine that other work loads now and then spoils one file's round, not
  // the whole figure, and CPython's side is measured the same way.
  std::vector<double> best_hygiene(colliding.size(), 1e300), best_hygiene_parse(colliding.size(), 1e300);
  std::uint64_t renamed = 0;
  std::size_t failed = 0;
  auto lower_markers_of = [&failed](pyparse::Module& copy, const velmora::SourceTextPlaces& places) {
    try {
      velmora::lower_marker_statements(copy.body, *copy.arena, velmora::LoweringContext{places, velmora::cpython_builtins()});
    } catch (const std::exception&) {
      ++failed;
    }
  };
  for (int r = 0; r < repeat; ++r) {
    std::vector<pyparse::Module> copies;
    copies.reserve(modules.size());
    auto start = Clock::now();
    for (const auto& module : modules) copies.push_back(module.clone());
    best_clone = std::min(best_clone, since(start));

    start = Clock::now();
    renamed = 0;
    for (auto& copy : copies) renamed += velmora::rename_identifier_in_statements(copy.body, *copy.arena, "self", "this");
    best_rename = std::min(best_rename, since(start));

    start = Clock::now();
    for (auto& copy : copies) velmora::bind_external_in_statements(copy.body, *copy.arena, "os", *literal.expression);
    best_external = std::min(best_external, since(start));

    failed = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < copies.size(); ++i) lower_markers_of(copies[i], module_places[i]);
    best_markers = std::min(best_markers, since(start));

    start = Clock::now();
    for (auto& copy : copies) velmora::lower_literal_refs_in_statements(copy.body, *copy.arena);
    best_refs = std::min(best_refs, since(start));

    copies.clear();
    for (const auto& module : colliding) copies.push_back(module.clone());
    for (std::size_t i = 0; i < copies.size(); ++i) {
      start = Clock::now();
      lower_markers_of(copies[i], colliding_places[i]);
      best_hygiene[i] = std::min(best_hygiene[i], since(start));
    }

    std::vector<pyparse::Module> parsed(colliding_texts.size());
    std::vector<velmora::SourceTextPlaces> places;
    places.reserve(colliding_texts.size());
    std::string error;
    for (std::size_t i = 0; i < colliding_texts.size(); ++i) {
      start = Clock::now();
      pyparse::parse_python_module(colliding_texts[i], paths[colliding_paths[i]], parsed[i], error);
      places.emplace_back(colliding_texts[i]);
      best_hygiene_parse[i] = std::min(best_hygiene_parse[i], since(start));
    }
  }
  const double hygiene = std::accumulate(best_hygiene.begin(), best_hygiene.end(), 0.0);
  const double hygiene_parse = std::accumulate(best_hygiene_parse.begin(), best_hygiene_parse.end(), 0.0);
  if (json) {
    std::printf(
        "{\"files\": %zu, \"renamed\": %llu, \"marker_failures\": %zu, \"clone\": %.6f, \"rename\": %.6f, "
        "\"external\": %.6f, \"markers\": %.6f, \"literal_refs\": %.6f, \"hygiene_files\": %zu, "
        "\"hygiene\": %.6f, \"hygiene_parse\": %.6f, \"hygiene_paths\": [",
        modules.size(), static_cast<unsigned long long>(renamed), failed, best_clone, best_rename, best_external,
        best_markers, best_refs, colliding.size(), hygiene, hygiene_parse);
    for (std::size_t i = 0; i < colliding_paths.size(); ++i) std::printf("%s%zu", i ? ", " : "", colliding_paths[i]);
    auto print_each = [](const char* key, const std::vector<double>& seconds) {
      std::printf("], \"%s\": [", key);
      for (std::size_t i = 0; i < seconds.size(); ++i) std::printf("%s%.9f", i ? ", " : "", seconds[i]);
    };
    print_each("hygiene_each", best_hygiene);
    print_each("hygiene_parse_each", best_hygiene_parse);
    std::printf("]}\n");
  } else {
    std::printf("files %zu, best of %d (s): clone %.4f, rename %.4f (%llu slots), external %.4f, markers %.4f, "
                "literal refs %.4f, markers with a colliding managed import %.4f (%zu files), their parse %.4f\n",
                modules.size(), repeat, best_clone, best_rename, static_cast<unsigned long long>(renamed),
                best_external, best_markers, best_refs, hygiene, colliding.size(), hygiene_parse);
  }
  return 0;
}
