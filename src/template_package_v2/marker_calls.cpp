#include "template_package_v2/marker_calls.h"

#include <array>
#include <string>

#include "binding/errors.h"
#include "template_package_v2/package_vocabulary.h"
#include "template_syntax/dotted_name_segments.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;

struct CallMarker {
  std::string_view name;
  std::string_view kind;
  bool declares_name;  // the first positional argument names the resource
};

constexpr std::array<CallMarker, 13> kCallMarkers = {{
    {marker::kRef, "ref", false},
    {marker::kFor, package::marker_kind::kUnroll, false},
    {marker::kHole, "hole", true},
    {marker::kPass, "pass", true},
    {marker::kKeep, "keep", true},
    {marker::kElif, "elif", true},
    {marker::kExport, "export", true},
    {marker::kImport, "import", true},
    {marker::kInsert, "insert", true},
    {marker::kComment, "comment", false},
    {marker::kFuncargs, "funcargs", false},
    {marker::kPyimport, "pyimport", false},
    {marker::kBindExternal, "bind_external", true},
}};

const CallMarker* find_call_marker(std::string_view name) {
  if (!name.starts_with(marker::kReservedPrefix)) return nullptr;
  for (const CallMarker& entry : kCallMarkers) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const pyparse::Keyword* first_keyword(const pyparse::Seq<pyparse::Keyword*>& keywords,
                                      std::string_view name) {
  for (const pyparse::Keyword* keyword : keywords) {
    if (keyword->arg && *keyword->arg == name) return keyword;
  }
  return nullptr;
}

std::string_view plain_name(const pyparse::Expr* expr) {
  if (!expr || expr->kind != ExprKind::Name) return {};
  return as<pyparse::NameExpr>(expr)->id;
}

PendingPyimport pending_pyimport(const pyparse::CallExpr& call) {
  PendingPyimport pending;
  if (const pyparse::Keyword* module = first_keyword(call.keywords, "module")) {
    pending.module_path = dotted_name_segments(module->value);
  }
  if (const pyparse::Keyword* names = first_keyword(call.keywords, "names")) {
    const pyparse::Expr* value = names->value;
    if (value->kind == ExprKind::Tuple || value->kind == ExprKind::List) {
      pending.names = pyimport_sequence_names(as<pyparse::SequenceExpr>(value)->elts);
    } else if (value->kind == ExprKind::Name) {
      pending.names.push_back(as<pyparse::NameExpr>(value)->id);
    }
  }
  if (const pyparse::Keyword* alias = first_keyword(call.keywords, "as_")) {
    if (alias->value->kind == ExprKind::Name) pending.as_name = as<pyparse::NameExpr>(alias->value)->id;
  }
  pending.flags.push_back(pending.names.empty() ? package::flag::kPlainImport : package::flag::kFromImport);
  if (!pending.module_path) pending.flags.push_back(package::flag::kDynamicModule);
  return pending;
}

// Whether the first `names` keyword, the one materialization reads, is an
// empty tuple: the import would name nothing. Other values that make no
// import are refused in their own words when the marker is lowered.
bool names_nothing(const pyparse::CallExpr& call) {
  const pyparse::Keyword* names = first_keyword(call.keywords, "names");
  return names && names->value->kind == ExprKind::Tuple && as<pyparse::SequenceExpr>(names->value)->elts.empty();
}

}  // namespace

std::string_view marker_identifier_argument(std::string_view name,
                                            const pyparse::Seq<pyparse::Expr*>& arguments) {
  const CallMarker* entry = find_call_marker(name);
  if (!entry || !entry->declares_name || arguments.empty()) return {};
  return plain_name(arguments[0]);
}

bool read_boundary_keyword(const pyparse::Seq<pyparse::Keyword*>& keywords, std::string_view name) {
  const pyparse::Keyword* keyword = first_keyword(keywords, name);
  if (!keyword) return false;
  const pyparse::Expr* value = keyword->value;
  if (value->kind == ExprKind::Constant) {
    const pyparse::ConstantValue& constant = as<pyparse::ConstantExpr>(value)->value;
    if (constant.kind == pyparse::ConstantKind::Bool) return constant.bool_value;
  }
  throw SchemaError(std::string("boundary keyword `").append(name).append("` must be a literal True/False"));
}

std::vector<std::string_view> pyimport_sequence_names(const pyparse::Seq<pyparse::Expr*>& elements) {
  std::vector<std::string_view> names;
  for (const pyparse::Expr* element : elements) {
    if (element->kind == ExprKind::Name) names.push_back(as<pyparse::NameExpr>(element)->id);
  }
  return names;
}

void record_call_marker(std::string_view name, const pyparse::CallExpr& call, const MarkerSite& site) {
  const CallMarker* entry = find_call_marker(name);
  if (!entry) return;
  if (name == marker::kInsert && call.args.size() != 2) return;
  if (name == marker::kPyimport && names_nothing(call)) throw SchemaError(std::string(kPyimportWithoutNames));

  FlagList flags{package::flag::kCallContext};
  if (site.is_statement_site()) flags.push_back(package::flag::kIsStatementMarker);
  if (name == marker::kKeep) flags.push_back(package::flag::kIsMetadataMarker);
  if (name == marker::kPass || name == marker::kImport) {
    if (read_boundary_keyword(call.keywords, "bound")) flags.push_back(package::flag::kExplicitBindEnabled);
    if (read_boundary_keyword(call.keywords, "outer_bind")) flags.push_back(package::flag::kOuterBindEnabled);
  }
  const std::uint64_t source_order = site.collector.next_source_order;
  const std::uint64_t marker_id =
      site.record(entry->kind, name, marker_identifier_argument(name, call.args), std::move(flags));

  if (name == marker::kComment) {
    if (!call.args.empty() && call.args[0]->kind == ExprKind::Constant) {
      const pyparse::ConstantValue& constant = as<pyparse::ConstantExpr>(call.args[0])->value;
      if (constant.kind == pyparse::ConstantKind::Str) {
        site.collector.pending_comments.push_back({constant.text, marker_id});
      }
    }
  } else if (name == marker::kPyimport) {
    PendingPyimport pending = pending_pyimport(call);
    pending.marker_id = marker_id;
    pending.source_order = source_order;
    pending.scope_id = site.scope.scope_id;
    site.collector.pending_pyimports.push_back(std::move(pending));
  }
}

}  // namespace velmora
