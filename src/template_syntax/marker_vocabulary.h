// The fixed texts of the template language and the small tests on names and
// syntax-tree shapes that every marker rule shares.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

namespace marker {
// Callee names of direct-call markers.
inline constexpr std::string_view kHole = "velmora_hole";
inline constexpr std::string_view kInsert = "velmora_insert";
inline constexpr std::string_view kKeep = "velmora_keep";
inline constexpr std::string_view kExport = "velmora_export";
inline constexpr std::string_view kImport = "velmora_import";
inline constexpr std::string_view kPass = "velmora_pass";
inline constexpr std::string_view kBindExternal = "velmora_bind_external";
inline constexpr std::string_view kRef = "velmora_ref";
inline constexpr std::string_view kFuncargs = "velmora_funcargs";
inline constexpr std::string_view kPyimport = "velmora_pyimport";
inline constexpr std::string_view kFor = "velmora_for";
inline constexpr std::string_view kComment = "velmora_comment";
// Names with a meaning of their own at statement level.
inline constexpr std::string_view kElif = "velmora_elif";
inline constexpr std::string_view kParams = "velmora_params";
inline constexpr std::string_view kFallback = "velmora_fallback";
// Any callee starting with this prefix must be one of the markers above.
inline constexpr std::string_view kReservedPrefix = "velmora_";

// Identifier affixes.
inline constexpr std::string_view kArgSuffix = "__velmora_arg__";
inline constexpr std::string_view kParamHoleSuffix = "__velmora_param_hole__";
inline constexpr std::string_view kKeepSuffix = "__velmora_keep__";
inline constexpr std::string_view kAssignPrefix = "__velmora_assign__";
inline constexpr std::string_view kPlaceholderPrefix = "__velmora_ph_";
inline constexpr std::string_view kRootDefPrefix = "__velmora_root__";
}  // namespace marker

// The refusal of `velmora_pyimport(..., names=())`: the import it stands for,
// `from m import` with nothing after it, does not compile. Registration
// refuses the marker, and materialization a marker that a callee's lowering
// made.
inline constexpr std::string_view kPyimportWithoutNames = "native pyimport names must name at least one name";

// Inventory kinds.
namespace kind {
inline constexpr std::string_view kHoleBlock = "hole.block";
inline constexpr std::string_view kHoleExpr = "hole.expr";
inline constexpr std::string_view kHolePositionalVariadic = "hole.positional_variadic";
inline constexpr std::string_view kHoleNamedVariadic = "hole.named_variadic";
inline constexpr std::string_view kHoleParams = "hole.params";
inline constexpr std::string_view kHoleElif = "hole.elif";
inline constexpr std::string_view kIdentifierDemand = "identifier.demand";
inline constexpr std::string_view kIdentifierSupply = "identifier.supply";
inline constexpr std::string_view kExternalBind = "external.bind";
inline constexpr std::string_view kProductionSupply = "production.supply";
inline constexpr std::string_view kProductionElif = "production.elif";
inline constexpr std::string_view kProductionFuncargs = "production.funcargs";
inline constexpr std::string_view kProductionExpression = "production.expression";
inline constexpr std::string_view kProductionBlock = "production.block";
}  // namespace kind

// Surface keys.
namespace surface {
inline constexpr std::string_view kBlockHole = "velmora.surface.block.hole";
inline constexpr std::string_view kExpressionHole = "velmora.surface.expression.hole";
inline constexpr std::string_view kFuncargsHole = "velmora.surface.funcargs.hole";
inline constexpr std::string_view kParameterHole = "velmora.surface.parameter.hole";
inline constexpr std::string_view kElifTarget = "velmora.surface.elif.target";
inline constexpr std::string_view kIdentifierDemand = "velmora.surface.identifier.demand";
inline constexpr std::string_view kIdentifierSupply = "velmora.surface.identifier.supply";
inline constexpr std::string_view kExternalDemand = "velmora.surface.external.demand";
inline constexpr std::string_view kExpressionProduction = "velmora.surface.expression.production";
inline constexpr std::string_view kParameterProduction = "velmora.surface.parameter.production";
inline constexpr std::string_view kElifProduction = "velmora.surface.elif.production";
inline constexpr std::string_view kFuncargsProduction = "velmora.surface.funcargs.production";
inline constexpr std::string_view kBlockProduction = "velmora.surface.block.production";
}  // namespace surface

// Materialization anchors.
namespace anchor {
inline constexpr std::string_view kSpliceBodyAtMarker = "splice-body-at-marker";
inline constexpr std::string_view kReplaceExpression = "replace-expression";
inline constexpr std::string_view kSpliceCallArguments = "splice-call-arguments";
inline constexpr std::string_view kSpliceParameters = "splice-parameters";
inline constexpr std::string_view kAppendClause = "append-clause";
inline constexpr std::string_view kRewriteIdentifier = "rewrite-identifier";
inline constexpr std::string_view kBindExternal = "bind-external";
inline constexpr std::string_view kCopyExpression = "copy-expression";
inline constexpr std::string_view kCopyParameters = "copy-parameters";
inline constexpr std::string_view kCopyClause = "copy-clause";
inline constexpr std::string_view kCopyCallArguments = "copy-call-arguments";
inline constexpr std::string_view kCopyBlock = "copy-block";
}  // namespace anchor

// The stem of `name` when it carries `suffix` (the stem may be empty).
inline bool strip_suffix(std::string_view name, std::string_view suffix, std::string_view& stem) {
  if (!name.ends_with(suffix)) return false;
  stem = name.substr(0, name.size() - suffix.size());
  return true;
}

// The match rule of the materialization passes: `text` is `name`, or `name`
// followed by "__velmora_arg__" (the same identifier, marked).
inline bool names_identifier(std::string_view text, std::string_view name) {
  return text.starts_with(name) &&
         (text.size() == name.size() ||
          (text.size() == name.size() + marker::kArgSuffix.size() && text.ends_with(marker::kArgSuffix)));
}

// The identifier of a bare-name callee, or an empty view when `call` is not a
// call of a plain name. Marker names are never empty, so emptiness is safe to test.
inline std::string_view bare_callee_name(const pyparse::Expr* expr) {
  if (!expr || expr->kind != pyparse::ExprKind::Call) return {};
  const auto* func = pyparse::as<pyparse::CallExpr>(expr)->func;
  if (!func || func->kind != pyparse::ExprKind::Name) return {};
  return pyparse::as<pyparse::NameExpr>(func)->id;
}

// Whether `expr` calls the bare name `name` (never empty).
inline bool is_call_of(const pyparse::Expr* expr, std::string_view name) {
  return bare_callee_name(expr) == name;
}

// The value of an expression statement, or null for any other statement.
inline const pyparse::Expr* expression_statement_value(const pyparse::Stmt* stmt) {
  if (!stmt || stmt->kind != pyparse::StmtKind::Expr) return nullptr;
  return pyparse::as<pyparse::ExprStmt>(stmt)->value;
}

}  // namespace velmora
