/*
 * Turns the parser's match-statement patterns into Python ast pattern objects. emit_pattern calls
 * ctx.enter_node, has build_pattern make the node for its kind, and then attaches the node's byte
 * range as its location. build_pattern fills each field in the ast constructor's positional order.
 * It reaches sub-patterns through emit_pattern_list and emit_pattern, and expressions through the
 * expression emitters.
 */
#include "parser_ir/emitters.h"

namespace velmora::parser_ir {

using namespace pyparse;

namespace {

PyRef emit_pattern_list(AstEmitContext& ctx, const Seq<Pattern*>& patterns) {
  AstEmitContext::ListBuilder list(ctx, patterns.size());
  for (const Pattern* p : patterns) list.push(emit_pattern(ctx, *p));
  return list.finish();
}

PyRef build_pattern(AstEmitContext& ctx, const Pattern& p) {
  const AstClass cls = class_of(p.kind);
  switch (p.kind) {
    case PatternKind::MatchValue: {
      PyRef f[] = {emit_expr(ctx, *as<MatchValuePattern>(&p)->value)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchSingleton: {
      PyRef f[] = {emit_constant(ctx, as<MatchSingletonPattern>(&p)->value)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchSequence:
    // MatchOr is read through the MatchSequencePattern layout; both kinds give one list of
    // sub-patterns, and cls tells them apart.
    case PatternKind::MatchOr: {
      PyRef f[] = {emit_pattern_list(ctx, as<MatchSequencePattern>(&p)->patterns)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchMapping: {
      auto& n = *as<MatchMappingPattern>(&p);
      PyRef f[] = {emit_expr_list(ctx, n.keys), emit_pattern_list(ctx, n.patterns),
                   ctx.optional_identifier(n.rest)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchClass: {
      auto& n = *as<MatchClassPattern>(&p);
      PyRef f[] = {emit_expr(ctx, *n.cls), emit_pattern_list(ctx, n.patterns),
                   emit_identifier_list(ctx, n.kwd_attrs), emit_pattern_list(ctx, n.kwd_patterns)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchStar: {
      PyRef f[] = {ctx.optional_identifier(as<MatchStarPattern>(&p)->name)};
      return ctx.construct(cls, f);
    }
    case PatternKind::MatchAs: {
      auto& n = *as<MatchAsPattern>(&p);
      // A capture such as `case x:` has no sub-pattern, so the field becomes None.
      PyRef sub = n.pattern ? emit_pattern(ctx, *n.pattern) : PyRef::borrow(Py_None);
      PyRef f[] = {std::move(sub), ctx.optional_identifier(n.name)};
      return ctx.construct(cls, f);
    }
  }
  // Every case returns, so this runs only when kind holds a value outside the listed ones.
  throw InternalFault("pattern of unknown kind in syntax tree");
}

}  // namespace

PyRef emit_pattern(AstEmitContext& ctx, const Pattern& p) {
  ctx.enter_node();
  return located(ctx, build_pattern(ctx, p), p.range);
}

}  // namespace velmora::parser_ir
