// How materialization recognises marker calls: by the name the callee spells,
// a Name's id or an Attribute's attr (any receiver).
// Unlike extraction's bare_callee_name (bare names: the calls the inventory records), lowering also strips
// markers reached through a receiver (`m.velmora_export()`), so that none is left in the output.
#pragma once

#include <initializer_list>
#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

// The name an expression spells as a callee: a Name's id or an Attribute's
// attr (any receiver); empty for any other expression.
inline std::string_view spelled_name(const pyparse::Expr* expression) {
  if (expression->kind == pyparse::ExprKind::Name) return pyparse::as<pyparse::NameExpr>(expression)->id;
  if (expression->kind == pyparse::ExprKind::Attribute) return pyparse::as<pyparse::AttributeExpr>(expression)->attr;
  return {};
}

inline bool is_one_of(std::string_view spelled, std::initializer_list<std::string_view> names) {
  if (spelled.empty()) return false;
  for (std::string_view name : names) {
    if (spelled == name) return true;
  }
  return false;
}

inline bool callee_is(const pyparse::CallExpr* call, std::string_view name) {
  std::string_view spelled = spelled_name(call->func);
  return !spelled.empty() && spelled == name;
}

inline bool callee_is_one_of(const pyparse::CallExpr* call, std::initializer_list<std::string_view> names) {
  return is_one_of(spelled_name(call->func), names);
}

// A default block, `with velmora_hole(...) as velmora_fallback:` (one item):
// where no source fills its hole, lowering leaves its body in its place.
inline bool is_fallback_block(const pyparse::Stmt* statement) {
  if (statement->kind != pyparse::StmtKind::With) return false;
  const auto* with = pyparse::as<pyparse::WithStmt>(statement);
  if (with->items.size() != 1) return false;
  const pyparse::WithItem& item = with->items[0];
  return item.context_expr->kind == pyparse::ExprKind::Call &&
         callee_is(pyparse::as<pyparse::CallExpr>(item.context_expr), marker::kHole) && item.optional_vars &&
         item.optional_vars->kind == pyparse::ExprKind::Name &&
         pyparse::as<pyparse::NameExpr>(item.optional_vars)->id == marker::kFallback;
}

// The Call an expression statement holds, or null.
inline pyparse::CallExpr* statement_call(pyparse::Stmt* statement) {
  if (statement->kind != pyparse::StmtKind::Expr) return nullptr;
  pyparse::Expr* value = pyparse::as<pyparse::ExprStmt>(statement)->value;
  return value->kind == pyparse::ExprKind::Call ? pyparse::as<pyparse::CallExpr>(value) : nullptr;
}

}  // namespace velmora
