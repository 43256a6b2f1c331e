/*
 * Recursively walks expression trees in source field order. Each child is visited under a
 * PathSegment naming its field and index, so records get paths like "body[0]/value/args[1]". Each
 * node carries a MarkerContext chosen by its parent, and that context later picks the hole
 * vocabulary row. Call nodes are sent to marker dispatch before their children are walked. Names
 * and keyword arguments that end in the argument suffix record a demand for their stem.
 */
#include "template_extract/expression_walk.h"

#include "template_extract/direct_call_markers.h"
#include "template_extract/parameter_walk.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;

// A null key marks a `**mapping` entry. For `{a: 1, **m}`, keys are [a, null] and values are [1,
// m]. Key 1 is skipped and value 1 is walked as double_starred.
void dict_display(InventoryWalk& walk, const pyparse::DictExpr& dict) {
  for (std::size_t i = 0; i < dict.keys.size(); ++i) {
    if (!dict.keys[i]) continue;
    PathSegment segment(walk.path, "/keys", i);
    inventory_extract_expression(walk, *dict.keys[i], MarkerContext::expression);
  }
  for (std::size_t i = 0; i < dict.values.size(); ++i) {
    // The size test also treats any value without a matching key slot as unpacked.
    const bool unpacked = i >= dict.keys.size() || !dict.keys[i];
    PathSegment segment(walk.path, "/values", i);
    inventory_extract_expression(
        walk, *dict.values[i], unpacked ? MarkerContext::double_starred : MarkerContext::expression);
  }
}

// Dispatch comes before the children, so a broken marker rule throws before any nested marker is
// recorded.
void call(InventoryWalk& walk, const pyparse::CallExpr& call, MarkerContext context) {
  if (call.func->kind == ExprKind::Name) {
    inventory_extract_marker_call(walk, as<pyparse::NameExpr>(call.func)->id, call, context);
  }
  // A bare callee name is walked as a Name too, so a callee ending in the argument suffix also
  // records a demand.
  walk_expression_at(walk, call.func, "/func");
  // A method-style call whose attribute is the ref marker name is checked and recorded like a bare
  // ref call.
  if (call.func->kind == ExprKind::Attribute &&
      as<pyparse::AttributeExpr>(call.func)->attr == marker::kRef) {
    inventory_extract_marker_call(walk, marker::kRef, call, context);
  }
  // A `*x` argument is walked as starred, and every other positional argument as call_argument.
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const pyparse::Expr& arg = *call.args[i];
    PathSegment segment(walk.path, "/args", i);
    inventory_extract_expression(
        walk, arg,
        arg.kind == ExprKind::Starred ? MarkerContext::starred : MarkerContext::call_argument);
  }
  for (std::size_t i = 0; i < call.keywords.size(); ++i) {
    const pyparse::Keyword& keyword = *call.keywords[i];
    PathSegment segment(walk.path, "/keywords", i);
    std::string_view stem;
    // A keyword name with the argument suffix records a demand for its stem at the keyword's line.
    // Its value is walked separately.
    if (keyword.arg && strip_suffix(*keyword.arg, marker::kArgSuffix, stem)) {
      walk.append_demand(stem, walk.line_of(keyword.range.start));
    }
    walk_expression_at(walk, keyword.value, "/value",
                       keyword.arg ? MarkerContext::call_argument : MarkerContext::double_starred);
  }
}

}  // namespace

void inventory_extract_expression_list(InventoryWalk& walk,
                                       const pyparse::Seq<pyparse::Expr*>& elements) {
  walk_expression_list_at(walk, elements, "/elts");
}

void inventory_extract_comprehensions(InventoryWalk& walk,
                                      const pyparse::Seq<pyparse::Comprehension>& generators) {
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const pyparse::Comprehension& generator = generators[i];
    PathSegment segment(walk.path, "/generators", i);
    walk_expression_at(walk, generator.target, "/target");
    walk_expression_at(walk, generator.iter, "/iter");
    walk_expression_list_at(walk, generator.ifs, "/ifs");
  }
}

void inventory_extract_expression(InventoryWalk& walk, const pyparse::Expr& expression,
                                  MarkerContext context) {
  // walk_step is called once for every expression node visited.
  walk_step();
  switch (expression.kind) {
    case ExprKind::BoolOp:
      walk_expression_list_at(walk, as<pyparse::BoolOpExpr>(&expression)->values, "/values");
      return;
    case ExprKind::NamedExpr: {
      const auto& e = *as<pyparse::NamedExprExpr>(&expression);
      walk_expression_at(walk, e.target, "/target");
      walk_expression_at(walk, e.value, "/value");
      return;
    }
    case ExprKind::BinOp: {
      const auto& e = *as<pyparse::BinOpExpr>(&expression);
      walk_expression_at(walk, e.left, "/left");
      walk_expression_at(walk, e.right, "/right");
      return;
    }
    case ExprKind::UnaryOp:
      walk_expression_at(walk, as<pyparse::UnaryOpExpr>(&expression)->operand, "/operand");
      return;
    case ExprKind::Lambda: {
      const auto& e = *as<pyparse::LambdaExpr>(&expression);
      // A lambda may have no argument list.
      if (e.args) inventory_extract_arguments(walk, *e.args);
      walk_expression_at(walk, e.body, "/body");
      return;
    }
    case ExprKind::IfExp: {
      const auto& e = *as<pyparse::IfExpExpr>(&expression);
      walk_expression_at(walk, e.test, "/test");
      walk_expression_at(walk, e.body, "/body");
      walk_expression_at(walk, e.orelse, "/orelse");
      return;
    }
    case ExprKind::Dict:
      dict_display(walk, *as<pyparse::DictExpr>(&expression));
      return;
    case ExprKind::Set:
      inventory_extract_expression_list(walk, as<pyparse::SetExpr>(&expression)->elts);
      return;
    case ExprKind::List:
    case ExprKind::Tuple:
      inventory_extract_expression_list(walk, as<pyparse::SequenceExpr>(&expression)->elts);
      return;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      const auto& e = *as<pyparse::ComprehensionExpr>(&expression);
      walk_expression_at(walk, e.elt, "/elt");
      inventory_extract_comprehensions(walk, e.generators);
      return;
    }
    case ExprKind::DictComp: {
      const auto& e = *as<pyparse::DictCompExpr>(&expression);
      walk_expression_at(walk, e.key, "/key");
      walk_expression_at(walk, e.value, "/value");
      inventory_extract_comprehensions(walk, e.generators);
      return;
    }
    // Await and YieldFrom are both read through the AwaitExpr type.
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      walk_expression_at(walk, as<pyparse::AwaitExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Yield:
      walk_expression_at(walk, as<pyparse::YieldExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Compare: {
      const auto& e = *as<pyparse::CompareExpr>(&expression);
      walk_expression_at(walk, e.left, "/left");
      walk_expression_list_at(walk, e.comparators, "/comparators");
      return;
    }
    case ExprKind::Call:
      call(walk, *as<pyparse::CallExpr>(&expression), context);
      return;
    case ExprKind::FormattedValue: {
      const auto& e = *as<pyparse::FormattedValueExpr>(&expression);
      walk_expression_at(walk, e.value, "/value");
      // The format spec is often absent; walk_expression_at skips a null pointer.
      walk_expression_at(walk, e.format_spec, "/format_spec");
      return;
    }
    case ExprKind::JoinedStr:
      walk_expression_list_at(walk, as<pyparse::JoinedStrExpr>(&expression)->values, "/values");
      return;
    // Constants hold no sub-expressions or names.
    case ExprKind::Constant:
      return;
    case ExprKind::Attribute:
      walk_expression_at(walk, as<pyparse::AttributeExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Subscript: {
      const auto& e = *as<pyparse::SubscriptExpr>(&expression);
      walk_expression_at(walk, e.value, "/value");
      walk_expression_at(walk, e.slice, "/slice");
      return;
    }
    case ExprKind::Starred:
      // The starred value is walked as starred whatever context the Starred node itself had, in
      // calls and displays alike.
      walk_expression_at(walk, as<pyparse::StarredExpr>(&expression)->value, "/value",
                         MarkerContext::starred);
      return;
    case ExprKind::Name: {
      const auto& e = *as<pyparse::NameExpr>(&expression);
      std::string_view stem;
      // A plain name ending in the argument suffix demands its stem. Other names record nothing.
      if (strip_suffix(e.id, marker::kArgSuffix, stem)) {
        walk.append_demand(stem, walk.line_of(e.range.start));
      }
      return;
    }
    case ExprKind::Slice: {
      const auto& e = *as<pyparse::SliceExpr>(&expression);
      walk_expression_at(walk, e.lower, "/lower");
      walk_expression_at(walk, e.upper, "/upper");
      walk_expression_at(walk, e.step, "/step");
      return;
    }
  }
}

}  // namespace velmora
