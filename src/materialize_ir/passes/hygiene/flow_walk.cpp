#include "materialize_ir/passes/hygiene/flow_walk.h"

#include "template_syntax/stack_guard.h"

namespace velmora::hygiene {

using namespace pyparse;

namespace {

struct Folded {
  Truth truth = Truth::kUnknown;
  bool number = false;  // an int, float, complex or bool
};

Truth opposite(Truth truth) { return truth == Truth::kTrue ? Truth::kFalse : Truth::kTrue; }

// What CPython 3.12 and 3.13 fold into a constant before a test reads it
// (their AST optimizer, from the leaves up): a constant; `not` of one; a
// unary minus or plus of a number; a tuple display of them. (`~` folds too,
// and arithmetic, but their truth needs the value: they stay tests.)
Folded fold(const Expr* node) {
  stack_guard_check();
  switch (node->kind) {
    case ExprKind::Constant: {
      const ConstantValue& value = as<ConstantExpr>(node)->value;
      switch (value.kind) {
        case ConstantKind::None: return {Truth::kFalse, false};
        case ConstantKind::Bool: return {value.bool_value ? Truth::kTrue : Truth::kFalse, true};
        case ConstantKind::Int:
          return {value.text.find_first_not_of('0') != Text::npos ? Truth::kTrue : Truth::kFalse, true};
        case ConstantKind::Float: return {value.real != 0.0 ? Truth::kTrue : Truth::kFalse, true};
        case ConstantKind::Complex:
          return {value.real != 0.0 || value.imag != 0.0 ? Truth::kTrue : Truth::kFalse, true};
        case ConstantKind::Str:
        case ConstantKind::Bytes: return {value.text.empty() ? Truth::kFalse : Truth::kTrue, false};
        case ConstantKind::Tuple: return {value.tuple.empty() ? Truth::kFalse : Truth::kTrue, false};
        case ConstantKind::Ellipsis: return {Truth::kTrue, false};
      }
      return {};
    }
    case ExprKind::UnaryOp: {
      const auto* unary = as<UnaryOpExpr>(node);
      const Folded operand = fold(unary->operand);
      if (operand.truth == Truth::kUnknown) return {};
      switch (unary->op) {
        case UnaryOperator::Not: return {opposite(operand.truth), true};
        case UnaryOperator::UAdd:
        case UnaryOperator::USub: return operand.number ? operand : Folded{};
        case UnaryOperator::Invert: return {};
      }
      return {};
    }
    case ExprKind::Tuple: {
      const auto* tuple = as<SequenceExpr>(node);
      for (const Expr* element : tuple->elts) {
        if (fold(element).truth == Truth::kUnknown) return {};
      }
      return {tuple->elts.empty() ? Truth::kFalse : Truth::kTrue, false};
    }
    default: return {};
  }
}

}  // namespace

Truth constant_truth(const Expr* test) { return fold(test).truth; }

bool is_irrefutable(const Pattern* pattern) {
  switch (pattern->kind) {
    case PatternKind::MatchAs: {
      const Pattern* inner = as<MatchAsPattern>(pattern)->pattern;
      return !inner || is_irrefutable(inner);
    }
    case PatternKind::MatchOr:
      for (const Pattern* alternative : as<MatchSequencePattern>(pattern)->patterns) {
        if (is_irrefutable(alternative)) return true;
      }
      return false;
    default:
      return false;
  }
}

BindingFlow::Catches handlers_catch(const Seq<ExceptHandler*>& handlers, bool base_exception_bound) {
  if (handlers.empty()) return BindingFlow::Catches::kNothing;
  for (const ExceptHandler* handler : handlers) {
    // A bare `except:`, or `except BaseException`, which every exception derives from.
    if (!handler->type) return BindingFlow::Catches::kEverything;
    if (!base_exception_bound && handler->type->kind == ExprKind::Name &&
        as<NameExpr>(handler->type)->id == "BaseException") {
      return BindingFlow::Catches::kEverything;
    }
  }
  return BindingFlow::Catches::kSome;
}

}  // namespace velmora::hygiene
