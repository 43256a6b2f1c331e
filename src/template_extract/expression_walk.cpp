#include "template_extract/expression_walk.h"

#include "template_extract/direct_call_markers.h"
#include "template_extract/marker_vocabulary.h"
#include "template_extract/parameter_walk.h"
#include "template_extract/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;

void child(InventoryWalk& walk, const pyparse::Expr* expr, std::string_view field,
           MarkerContext context = MarkerContext::expression) {
  if (!expr) return;
  PathSegment segment(walk.path, field);
  inventory_extract_expression(walk, *expr, context);
}

void children(InventoryWalk& walk, const pyparse::Seq<pyparse::Expr*>& exprs,
              std::string_view field) {
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    PathSegment segment(walk.path, field, i);
    inventory_extract_expression(walk, *exprs[i], MarkerContext::expression);
  }
}

void append_demand_here(InventoryWalk& walk, std::string_view stem, std::uint32_t offset) {
  walk.records.push_back(
      identifier_demand_record_new(walk.path, stem, walk.line_of(offset), walk.owner_copy()));
}

void dict_display(InventoryWalk& walk, const pyparse::DictExpr& dict) {
  for (std::size_t i = 0; i < dict.keys.size(); ++i) {
    if (!dict.keys[i]) continue;
    PathSegment segment(walk.path, "/keys", i);
    inventory_extract_expression(walk, *dict.keys[i], MarkerContext::expression);
  }
  for (std::size_t i = 0; i < dict.values.size(); ++i) {
    const bool unpacked = i >= dict.keys.size() || !dict.keys[i];
    PathSegment segment(walk.path, "/values", i);
    inventory_extract_expression(
        walk, *dict.values[i], unpacked ? MarkerContext::double_starred : MarkerContext::expression);
  }
}

void call(InventoryWalk& walk, const pyparse::CallExpr& call, MarkerContext context) {
  if (call.func->kind == ExprKind::Name) {
    inventory_extract_marker_call(walk, as<pyparse::NameExpr>(call.func)->id, call, context);
  }
  child(walk, call.func, "/func");
  if (call.func->kind == ExprKind::Attribute &&
      as<pyparse::AttributeExpr>(call.func)->attr == marker::kRef) {
    inventory_extract_marker_call(walk, marker::kRef, call, context);
  }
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
    if (keyword.arg && strip_suffix(*keyword.arg, marker::kArgSuffix, stem)) {
      append_demand_here(walk, stem, keyword.range.start);
    }
    child(walk, keyword.value, "/value",
          keyword.arg ? MarkerContext::call_argument : MarkerContext::double_starred);
  }
}

}  // namespace

void inventory_extract_expression_list(InventoryWalk& walk,
                                       const pyparse::Seq<pyparse::Expr*>& elements) {
  children(walk, elements, "/elts");
}

void inventory_extract_comprehensions(InventoryWalk& walk,
                                      const pyparse::Seq<pyparse::Comprehension>& generators) {
  for (std::size_t i = 0; i < generators.size(); ++i) {
    const pyparse::Comprehension& generator = generators[i];
    PathSegment segment(walk.path, "/generators", i);
    child(walk, generator.target, "/target");
    child(walk, generator.iter, "/iter");
    children(walk, generator.ifs, "/ifs");
  }
}

void inventory_extract_expression(InventoryWalk& walk, const pyparse::Expr& expression,
                                  MarkerContext context) {
  stack_guard_check();
  switch (expression.kind) {
    case ExprKind::BoolOp:
      children(walk, as<pyparse::BoolOpExpr>(&expression)->values, "/values");
      return;
    case ExprKind::NamedExpr: {
      const auto& e = *as<pyparse::NamedExprExpr>(&expression);
      child(walk, e.target, "/target");
      child(walk, e.value, "/value");
      return;
    }
    case ExprKind::BinOp: {
      const auto& e = *as<pyparse::BinOpExpr>(&expression);
      child(walk, e.left, "/left");
      child(walk, e.right, "/right");
      return;
    }
    case ExprKind::UnaryOp:
      child(walk, as<pyparse::UnaryOpExpr>(&expression)->operand, "/operand");
      return;
    case ExprKind::Lambda: {
      const auto& e = *as<pyparse::LambdaExpr>(&expression);
      if (e.args) inventory_extract_arguments(walk, *e.args);
      child(walk, e.body, "/body");
      return;
    }
    case ExprKind::IfExp: {
      const auto& e = *as<pyparse::IfExpExpr>(&expression);
      child(walk, e.test, "/test");
      child(walk, e.body, "/body");
      child(walk, e.orelse, "/orelse");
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
      child(walk, e.elt, "/elt");
      inventory_extract_comprehensions(walk, e.generators);
      return;
    }
    case ExprKind::DictComp: {
      const auto& e = *as<pyparse::DictCompExpr>(&expression);
      child(walk, e.key, "/key");
      child(walk, e.value, "/value");
      inventory_extract_comprehensions(walk, e.generators);
      return;
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      child(walk, as<pyparse::AwaitExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Yield:
      child(walk, as<pyparse::YieldExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Compare: {
      const auto& e = *as<pyparse::CompareExpr>(&expression);
      child(walk, e.left, "/left");
      children(walk, e.comparators, "/comparators");
      return;
    }
    case ExprKind::Call:
      call(walk, *as<pyparse::CallExpr>(&expression), context);
      return;
    case ExprKind::FormattedValue: {
      const auto& e = *as<pyparse::FormattedValueExpr>(&expression);
      child(walk, e.value, "/value");
      child(walk, e.format_spec, "/format_spec");
      return;
    }
    case ExprKind::JoinedStr:
      children(walk, as<pyparse::JoinedStrExpr>(&expression)->values, "/values");
      return;
    case ExprKind::Constant:
      return;
    case ExprKind::Attribute:
      child(walk, as<pyparse::AttributeExpr>(&expression)->value, "/value");
      return;
    case ExprKind::Subscript: {
      const auto& e = *as<pyparse::SubscriptExpr>(&expression);
      child(walk, e.value, "/value");
      child(walk, e.slice, "/slice");
      return;
    }
    case ExprKind::Starred:
      child(walk, as<pyparse::StarredExpr>(&expression)->value, "/value", MarkerContext::starred);
      return;
    case ExprKind::Name: {
      const auto& e = *as<pyparse::NameExpr>(&expression);
      std::string_view stem;
      if (strip_suffix(e.id, marker::kArgSuffix, stem)) {
        append_demand_here(walk, stem, e.range.start);
      }
      return;
    }
    case ExprKind::Slice: {
      const auto& e = *as<pyparse::SliceExpr>(&expression);
      child(walk, e.lower, "/lower");
      child(walk, e.upper, "/upper");
      child(walk, e.step, "/step");
      return;
    }
  }
}

}  // namespace velmora
