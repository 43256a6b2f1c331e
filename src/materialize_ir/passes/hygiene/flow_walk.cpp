#include "materialize_ir/passes/hygiene/flow_walk.h"

namespace velmora::hygiene {

using namespace pyparse;

Truth constant_truth(const Expr* test) {
  if (test->kind != ExprKind::Constant) return Truth::kUnknown;
  const ConstantValue& value = as<ConstantExpr>(test)->value;
  bool truth = true;
  switch (value.kind) {
    case ConstantKind::None: truth = false; break;
    case ConstantKind::Bool: truth = value.bool_value; break;
    case ConstantKind::Int: truth = value.text.find_first_not_of('0') != Text::npos; break;
    case ConstantKind::Str:
    case ConstantKind::Bytes: truth = !value.text.empty(); break;
    case ConstantKind::Tuple: truth = !value.tuple.empty(); break;
    case ConstantKind::Float: truth = value.real != 0.0; break;
    case ConstantKind::Complex: truth = value.real != 0.0 || value.imag != 0.0; break;
    case ConstantKind::Ellipsis: break;
  }
  return truth ? Truth::kTrue : Truth::kFalse;
}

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

BindingFlow::Catches handlers_catch(const Seq<ExceptHandler*>& handlers) {
  if (handlers.empty()) return BindingFlow::Catches::kNothing;
  for (const ExceptHandler* handler : handlers) {
    // A bare `except:`, or `except BaseException`, which every exception derives from.
    if (!handler->type) return BindingFlow::Catches::kEverything;
    if (handler->type->kind == ExprKind::Name && as<NameExpr>(handler->type)->id == "BaseException") {
      return BindingFlow::Catches::kEverything;
    }
  }
  return BindingFlow::Catches::kSome;
}

}  // namespace velmora::hygiene
