/*
 * Describes one for loop over velmora_for(...) as an unroll row and appends it to the package. The
 * marker scan must already have recorded the call's marker id at "{path}/iter", and the lookup
 * happens before anything is interned, so a missing marker leaves the package unchanged. The
 * loop's single positional argument is its domain: domain_shape names its kind, and the flags
 * record it as literal, external or neither.
 */
#include "template_package_v2/unroll_markers.h"

#include <string>

#include "template_package_v2/package_vocabulary.h"
#include "template_package_v2/scope_table.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;

// Matches on the spelled name only, so both range(...) and any receiver's x.range(...) count.
bool is_range_call(const pyparse::Expr& domain) {
  if (domain.kind != ExprKind::Call) return false;
  const pyparse::Expr* func = as<pyparse::CallExpr>(&domain)->func;
  if (func->kind == ExprKind::Name) return as<pyparse::NameExpr>(func)->id == "range";
  return func->kind == ExprKind::Attribute && as<pyparse::AttributeExpr>(func)->attr == "range";
}

// Each field starts with its own "/", so the result is a child path, e.g. "body[2]" + "/iter"
// gives "body[2]/iter".
std::string joined(std::string_view path, std::string_view field) {
  std::string text;
  text.reserve(path.size() + field.size());
  text.append(path).append(field);
  return text;
}

}  // namespace

std::string_view domain_shape(const pyparse::Expr& domain) {
  switch (domain.kind) {
    case ExprKind::Call:
      return is_range_call(domain) ? "range" : "call";
    case ExprKind::Name:
      return "name";
    case ExprKind::List:
      return "list";
    case ExprKind::Tuple:
      return "tuple";
    default:
      return pyparse::expr_kind_name(domain.kind);
  }
}

void record_unroll_marker(const pyparse::ForStmt& loop, std::string_view path, TemplatePackage& package,
                          const MarkerRowIndex& markers) {
  const std::string iter_path = joined(path, "/iter");
  const std::uint64_t marker_id = markers.find_marker_id(marker::kFor, iter_path);
  // The iterable is assumed to be a Call, which the header requires of callers.
  const auto& call = *as<pyparse::CallExpr>(loop.iter);
  // The domain exists only with exactly one positional argument: velmora_for(a, b) has none, gets
  // kInvalidSignature, and gets an interned empty domain path and shape.
  const pyparse::Expr* domain = call.args.size() == 1 ? call.args[0] : nullptr;

  NameCollection target_names;
  collect_target_names(*loop.target, target_names);

  FlagList flags{package::flag::kStatementContext, package::flag::kForStatement};
  if (!loop.orelse.empty()) flags.push_back(package::flag::kHasElse);
  if (call.args.size() != 1 || !call.keywords.empty()) flags.push_back(package::flag::kInvalidSignature);
  flags.push_back(target_names.empty() ? package::flag::kUnsupportedTarget : package::flag::kSimpleTarget);
  // List, tuple and range(...) domains are literal. A bare name may be bound externally. Any other
  // call gets neither flag.
  if (domain &&
      (domain->kind == ExprKind::List || domain->kind == ExprKind::Tuple || is_range_call(*domain))) {
    flags.push_back(package::flag::kLiteralDomain);
  }
  if (domain && domain->kind == ExprKind::Name) flags.push_back(package::flag::kExternalDomainCandidate);

  UnrollMarkerRow row;
  // The id is the current row count, so ids follow the order of calls.
  row.unroll_marker_id = package.unroll_markers.size();
  row.marker_id = marker_id;
  row.statement_path = intern_ast_path(package, path);
  row.target_ast_path = intern_ast_path(package, joined(path, "/target"));
  row.iter_ast_path = intern_ast_path(package, iter_path);
  row.domain_ast_path = intern_ast_path(package, domain ? joined(iter_path, "/args[0]") : std::string());
  row.body_path = intern_ast_path(package, joined(path, "/body"));
  if (!loop.orelse.empty()) row.orelse_path = intern_ast_path(package, joined(path, "/orelse"));
  row.target_bindings = intern_binding_set(package, target_names);
  row.domain_shape = intern_string(package, domain ? domain_shape(*domain) : std::string_view());
  row.flags = std::move(flags);
  package.unroll_markers.push_back(std::move(row));
}

}  // namespace velmora
