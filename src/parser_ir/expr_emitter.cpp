/*
 * Converts expression trees into `ast` expression nodes. emit_expr checks depth and interrupts,
 * then build_expr picks the node class from the kind and converts each field in order. The
 * finished node then receives its byte range as a position. List fields go through ListBuilder, so
 * a failure midway releases whatever was already built. Operators and contexts become fresh
 * instances through construct_singleton.
 */
#include "parser_ir/emitters.h"

namespace velmora::parser_ir {

using namespace pyparse;

namespace {

// Each clause becomes a comprehension node with no position. Its fields are target, iterable, the
// if-conditions, and is_async as the int 0 or 1.
PyRef emit_comprehension_list(AstEmitContext& ctx, const Seq<Comprehension>& generators) {
  AstEmitContext::ListBuilder list(ctx, generators.size());
  for (const Comprehension& g : generators) {
    // Braced initializers evaluate left to right, so fields convert in field order. If a later
    // field throws, the earlier PyRefs release their objects.
    PyRef f[] = {emit_expr(ctx, *g.target), emit_expr(ctx, *g.iter), emit_expr_list(ctx, g.ifs),
                 ctx.unsigned_int(g.is_async ? 1 : 0)};
    list.push(ctx.construct(AstClass::comprehension, f));
  }
  return list.finish();
}

PyRef emit_cmpop_list(AstEmitContext& ctx, const Seq<CompareOperator>& ops) {
  AstEmitContext::ListBuilder list(ctx, ops.size());
  // A separate operator instance per comparison, so `a < b < c` yields a list of two.
  for (CompareOperator op : ops) list.push(ctx.construct_singleton(class_of(op)));
  return list.finish();
}

PyRef emit_dict_keys(AstEmitContext& ctx, const Seq<Expr*>& keys) {
  AstEmitContext::ListBuilder list(ctx, keys.size());
  // A null key becomes None, which ast.Dict uses for a `**` entry.
  for (const Expr* k : keys) list.push(emit_optional_expr(ctx, k));
  return list.finish();
}

PyRef build_expr(AstEmitContext& ctx, const Expr& e) {
  // The class depends only on the kind; the cases below read only the kind-specific fields.
  const AstClass cls = class_of(e.kind);
  switch (e.kind) {
    case ExprKind::BoolOp: {
      auto& n = *as<BoolOpExpr>(&e);
      PyRef f[] = {ctx.construct_singleton(class_of(n.op)), emit_expr_list(ctx, n.values)};
      return ctx.construct(cls, f);
    }
    case ExprKind::NamedExpr: {
      auto& n = *as<NamedExprExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.target), emit_expr(ctx, *n.value)};
      return ctx.construct(cls, f);
    }
    case ExprKind::BinOp: {
      auto& n = *as<BinOpExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.left), ctx.construct_singleton(class_of(n.op)),
                   emit_expr(ctx, *n.right)};
      return ctx.construct(cls, f);
    }
    case ExprKind::UnaryOp: {
      auto& n = *as<UnaryOpExpr>(&e);
      PyRef f[] = {ctx.construct_singleton(class_of(n.op)), emit_expr(ctx, *n.operand)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Lambda: {
      auto& n = *as<LambdaExpr>(&e);
      PyRef f[] = {emit_arguments(ctx, *n.args), emit_expr(ctx, *n.body)};
      return ctx.construct(cls, f);
    }
    case ExprKind::IfExp: {
      auto& n = *as<IfExpExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.test), emit_expr(ctx, *n.body), emit_expr(ctx, *n.orelse)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Dict: {
      auto& n = *as<DictExpr>(&e);
      PyRef f[] = {emit_dict_keys(ctx, n.keys), emit_expr_list(ctx, n.values)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Set: {
      PyRef f[] = {emit_expr_list(ctx, as<SetExpr>(&e)->elts)};
      return ctx.construct(cls, f);
    }
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      auto& n = *as<ComprehensionExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.elt), emit_comprehension_list(ctx, n.generators)};
      return ctx.construct(cls, f);
    }
    case ExprKind::DictComp: {
      auto& n = *as<DictCompExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.key), emit_expr(ctx, *n.value),
                   emit_comprehension_list(ctx, n.generators)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom: {
      // Await and YieldFrom each carry a single value, read here through AwaitExpr.
      PyRef f[] = {emit_expr(ctx, *as<AwaitExpr>(&e)->value)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Yield: {
      PyRef f[] = {emit_optional_expr(ctx, as<YieldExpr>(&e)->value)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Compare: {
      auto& n = *as<CompareExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.left), emit_cmpop_list(ctx, n.ops),
                   emit_expr_list(ctx, n.comparators)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Call: {
      auto& n = *as<CallExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.func), emit_expr_list(ctx, n.args),
                   emit_keyword_list(ctx, n.keywords)};
      return ctx.construct(cls, f);
    }
    case ExprKind::FormattedValue: {
      auto& n = *as<FormattedValueExpr>(&e);
      // Signed because ast.FormattedValue uses -1 for no conversion; negative values skip the int
      // cache.
      PyRef f[] = {emit_expr(ctx, *n.value), ctx.signed_int(n.conversion),
                   emit_optional_expr(ctx, n.format_spec)};
      return ctx.construct(cls, f);
    }
    case ExprKind::JoinedStr: {
      PyRef f[] = {emit_expr_list(ctx, as<JoinedStrExpr>(&e)->values)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Constant: {
      auto& n = *as<ConstantExpr>(&e);
      // The constant's kind marker, or None when the text is absent.
      PyRef f[] = {emit_constant(ctx, n.value), ctx.optional_text(n.kind)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Attribute: {
      auto& n = *as<AttributeExpr>(&e);
      // Value and context are made first, in their own statements, so the identifier is converted
      // last as emitters.h describes, while the array keeps field order.
      PyRef value = emit_expr(ctx, *n.value);
      PyRef context = ctx.construct_singleton(class_of(n.ctx));
      PyRef f[] = {std::move(value), ctx.identifier(n.attr), std::move(context)};
      return ctx.construct(cls, f);
    }
    case ExprKind::Subscript: {
      auto& n = *as<SubscriptExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.value), emit_expr(ctx, *n.slice),
                   ctx.construct_singleton(class_of(n.ctx))};
      return ctx.construct(cls, f);
    }
    case ExprKind::Starred: {
      auto& n = *as<StarredExpr>(&e);
      PyRef f[] = {emit_expr(ctx, *n.value), ctx.construct_singleton(class_of(n.ctx))};
      return ctx.construct(cls, f);
    }
    case ExprKind::Name: {
      auto& n = *as<NameExpr>(&e);
      // The context is made first so the identifier remains the last conversion.
      PyRef context = ctx.construct_singleton(class_of(n.ctx));
      PyRef f[] = {ctx.identifier(n.id), std::move(context)};
      return ctx.construct(cls, f);
    }
    case ExprKind::List:
    case ExprKind::Tuple: {
      auto& n = *as<SequenceExpr>(&e);
      PyRef f[] = {emit_expr_list(ctx, n.elts), ctx.construct_singleton(class_of(n.ctx))};
      return ctx.construct(cls, f);
    }
    case ExprKind::Slice: {
      auto& n = *as<SliceExpr>(&e);
      PyRef f[] = {emit_optional_expr(ctx, n.lower), emit_optional_expr(ctx, n.upper),
                   emit_optional_expr(ctx, n.step)};
      return ctx.construct(cls, f);
    }
  }
  throw InternalFault("expression of unknown kind in syntax tree");
}

}  // namespace

PyRef emit_expr(AstEmitContext& ctx, const Expr& e) {
  // Checked once per expression level, before any children, so deep nesting raises RecursionError
  // instead of exhausting the native stack.
  ctx.enter_node();
  // The position is set after construction, and only when locations are enabled.
  return located(ctx, build_expr(ctx, e), e.range);
}

PyRef emit_optional_expr(AstEmitContext& ctx, const Expr* e) {
  // An absent optional field becomes None.
  if (!e) return PyRef::borrow(Py_None);
  return emit_expr(ctx, *e);
}

PyRef emit_expr_list(AstEmitContext& ctx, const Seq<Expr*>& exprs) {
  AstEmitContext::ListBuilder list(ctx, exprs.size());
  for (const Expr* e : exprs) list.push(emit_expr(ctx, *e));
  return list.finish();
}

PyRef emit_keyword_list(AstEmitContext& ctx, const Seq<Keyword*>& keywords) {
  AstEmitContext::ListBuilder list(ctx, keywords.size());
  for (const Keyword* k : keywords) {
    // A null arg becomes None, as for a `**` keyword. Keywords get their own range but count no
    // tree level themselves; only their value does.
    PyRef f[] = {ctx.optional_identifier(k->arg), emit_expr(ctx, *k->value)};
    list.push(located(ctx, ctx.construct(AstClass::keyword, f), k->range));
  }
  return list.finish();
}

}  // namespace velmora::parser_ir
