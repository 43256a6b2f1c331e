// Assignment and deletion targets. Targets are parsed as expressions (they are
// a subset of them) and then checked against the target grammar and switched
// to the Store or Del context.
#include "pyparse/parser_internal.h"

namespace pyparse::detail {

bool Parser::is_single_target(Expr* e) const {
  return e->kind == ExprKind::Name || e->kind == ExprKind::Attribute ||
         e->kind == ExprKind::Subscript;
}

// Switches e and, through List and Tuple, every element to Store. A Starred target is allowed only
// as a direct element of a List or Tuple, and its value may not itself be starred: (a, *b) passes,
// while *a alone or (*(*a),) fails. On failure, elements already visited keep Store.
bool Parser::to_store(Expr* e, bool allow_starred) {
  switch (e->kind) {
    case ExprKind::Name: as<NameExpr>(e)->ctx = ExprContext::Store; return true;
    case ExprKind::Attribute: as<AttributeExpr>(e)->ctx = ExprContext::Store; return true;
    case ExprKind::Subscript: as<SubscriptExpr>(e)->ctx = ExprContext::Store; return true;
    case ExprKind::Starred: {
      if (!allow_starred) return false;
      auto* s = as<StarredExpr>(e);
      s->ctx = ExprContext::Store;
      return to_store(s->value, false);
    }
    case ExprKind::List:
    case ExprKind::Tuple: {
      auto* seq = as<SequenceExpr>(e);
      seq->ctx = ExprContext::Store;
      for (Expr* elt : seq->elts) {
        if (!to_store(elt, true)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// With no Starred case, a starred element anywhere fails here, as do all kinds but Name,
// Attribute, Subscript, List and Tuple.
bool Parser::to_del(Expr* e) {
  switch (e->kind) {
    case ExprKind::Name: as<NameExpr>(e)->ctx = ExprContext::Del; return true;
    case ExprKind::Attribute: as<AttributeExpr>(e)->ctx = ExprContext::Del; return true;
    case ExprKind::Subscript: as<SubscriptExpr>(e)->ctx = ExprContext::Del; return true;
    case ExprKind::List:
    case ExprKind::Tuple: {
      auto* seq = as<SequenceExpr>(e);
      seq->ctx = ExprContext::Del;
      for (Expr* elt : seq->elts) {
        if (!to_del(elt)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// star_target: '*' target | target, where a target is a primary that names,
// subscripts or unpacks.
Expr* Parser::star_target() {
  if (k() == kStar) {
    std::size_t start = pos_;
    advance();
    // A second star rejects the input outright.
    if (k() == kStar) return nullptr;
    Expr* inner = primary();
    // Passing false rejects a primary that is itself starred or a sequence holding a star.
    if (!inner || !to_store(inner, false)) return nullptr;
    StarredExpr* s = starred(inner, start);
    s->ctx = ExprContext::Store;
    return s;
  }
  Expr* e = primary();
  if (!e || !to_store(e, false)) return nullptr;
  return e;
}

Expr* Parser::star_targets() {
  std::size_t start = pos_;
  Expr* first = star_target();
  // With no comma the lone target comes back unwrapped, so a Starred target may be returned bare.
  if (!first || k() != kComma) return first;
  // The group continues only while the next token can start a primary or is a star.
  SequenceExpr* t = tuple_list(first, start, [this] { return star_target(); },
                               [this] { return can_start_primary(k()) || k() == kStar; });
  // The elements were already set to Store by star_target, so only the tuple's own context is set
  // here.
  if (t) t->ctx = ExprContext::Store;
  return t;
}

}  // namespace pyparse::detail
