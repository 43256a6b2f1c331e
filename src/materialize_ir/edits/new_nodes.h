// Nodes the passes build. They carry the byte range 0 to 0: they stand for
// no text of any source.
#pragma once

#include <type_traits>

#include "pyparse/syntax_tree.h"

namespace velmora {

// A node of kind `kind`, every field default. The kind is set through the
// base class (ConstantExpr has a `kind` field of its own).
template <class T, class Base = std::conditional_t<std::is_base_of_v<pyparse::Expr, T>, pyparse::Expr, pyparse::Stmt>,
          class Kind>
T* make_node(pyparse::Arena& arena, Kind kind) {
  T* node = arena.make<T>();
  static_cast<Base*>(node)->kind = kind;
  return node;
}

inline pyparse::Expr* make_true_constant(pyparse::Arena& arena) {
  auto* constant = make_node<pyparse::ConstantExpr>(arena, pyparse::ExprKind::Constant);
  constant->value.kind = pyparse::ConstantKind::Bool;
  constant->value.bool_value = true;
  return constant;
}

inline pyparse::NameExpr* make_name(pyparse::Arena& arena, pyparse::Text id,
                                    pyparse::ExprContext context = pyparse::ExprContext::Load) {
  auto* name = make_node<pyparse::NameExpr>(arena, pyparse::ExprKind::Name);
  name->id = id;
  name->ctx = context;
  return name;
}

inline pyparse::AttributeExpr* make_attribute(pyparse::Arena& arena, pyparse::Expr* value, pyparse::Text attr,
                                              pyparse::ExprContext context) {
  auto* attribute = make_node<pyparse::AttributeExpr>(arena, pyparse::ExprKind::Attribute);
  attribute->value = value;
  attribute->attr = attr;
  attribute->ctx = context;
  return attribute;
}

}  // namespace velmora
