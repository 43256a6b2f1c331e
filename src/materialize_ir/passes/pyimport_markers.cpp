#include "materialize_ir/passes/pyimport_markers.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/dotted_name_segments.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

constexpr const char* kMissingModule = "native pyimport marker is missing module";

// The first keyword of that name, or null.
const Keyword* keyword_named(const CallExpr* call, std::string_view name) {
  for (const Keyword* keyword : call->keywords) {
    if (keyword->arg == name) return keyword;
  }
  return nullptr;
}

// Visits the names of a `names=` value; SchemaError where the value is no
// tuple, at the first element that is not a name, or where it has none.
template <class Visit>
void pyimport_tuple_names(const Expr* value, Visit visit) {
  if (value->kind != ExprKind::Tuple) schema_fail("native pyimport names must be a tuple of names");
  for (const Expr* element : as<SequenceExpr>(value)->elts) {
    if (element->kind != ExprKind::Name) schema_fail("native pyimport names must contain only names");
  }
  if (as<SequenceExpr>(value)->elts.empty()) schema_fail(kPyimportWithoutNames);
  for (const Expr* element : as<SequenceExpr>(value)->elts) visit(as<NameExpr>(element)->id);
}

std::optional<std::string_view> as_name(const CallExpr* call) {
  const Keyword* as_keyword = keyword_named(call, "as_");
  if (as_keyword && as_keyword->value->kind == ExprKind::Name) return as<NameExpr>(as_keyword->value)->id;
  return std::nullopt;
}

// The module path of a pyimport marker, none when it has no valid one.
std::optional<std::string> pyimport_module_text(const CallExpr* call) {
  const Keyword* module = keyword_named(call, "module");
  if (!module) return std::nullopt;
  auto segments = dotted_name_segments(module->value);
  if (!segments) return std::nullopt;
  return fmt::format("{}", fmt::join(*segments, "."));
}

}  // namespace

const CallExpr* pyimport_call(Stmt* statement) {
  const CallExpr* call = statement_call(statement);
  return call && callee_is(call, marker::kPyimport) ? call : nullptr;
}

namespace {

// Visits the names the marker binds; SchemaError, checked in the documented
// order, before the first visit where it has none.
template <class Visit>
void pyimport_bound_names(const CallExpr* call, Visit visit) {
  if (call->keywords.empty()) schema_fail(kMissingModule);
  if (const Keyword* listed = keyword_named(call, "names")) return pyimport_tuple_names(listed->value, visit);
  if (std::optional<std::string_view> alias = as_name(call)) return visit(*alias);
  const Keyword* module = keyword_named(call, "module");
  if (!module) schema_fail(kMissingModule);
  auto segments = dotted_name_segments(module->value);
  if (!segments) schema_fail("native pyimport module must be a dotted name");
  visit(segments->front());
}

}  // namespace

void add_pyimport_bound_names(const CallExpr* call, std::set<std::string_view>& names) {
  pyimport_bound_names(call, [&](std::string_view name) { names.insert(name); });
}

void check_pyimport_bound_names(const CallExpr* call) {
  pyimport_bound_names(call, [](std::string_view) {});
}

void add_valid_pyimport_bound_names(const CallExpr* call, std::set<std::string_view>& names) {
  // Every check comes before the first name is added.
  try {
    add_pyimport_bound_names(call, names);
  } catch (const SchemaError&) {
  }
}

bool has_dotted_module(const CallExpr* call) { return pyimport_module_text(call).has_value(); }

Stmt* build_import(const CallExpr* call, Arena& arena) {
  if (call->keywords.empty() || !keyword_named(call, "module")) schema_fail(kMissingModule);
  std::optional<std::string> module = pyimport_module_text(call);
  if (!module) schema_fail("native pyimport module must be a dotted name");
  Text module_text = arena.copy_text(*module);
  if (const Keyword* listed = keyword_named(call, "names")) {
    auto* import = make_node<ImportFromStmt>(arena, StmtKind::ImportFrom);
    import->module = module_text;
    import->level = 0;
    pyimport_tuple_names(listed->value, [&](std::string_view name) {
      auto* alias = arena.make<Alias>();
      alias->name = name;
      import->names.push_back(arena, alias);
    });
    return import;
  }
  auto* import = make_node<ImportStmt>(arena, StmtKind::Import);
  auto* alias = arena.make<Alias>();
  alias->name = module_text;
  alias->asname = as_name(call);
  import->names.push_back(arena, alias);
  return import;
}

}  // namespace velmora
