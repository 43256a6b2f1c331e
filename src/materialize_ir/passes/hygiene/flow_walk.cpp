#include "materialize_ir/passes/hygiene/flow_walk.h"

namespace velmora::hygiene {

using namespace pyparse;

bool is_endless_test(const Expr* test) {
  if (test->kind != ExprKind::Constant) return false;
  const ConstantValue& value = as<ConstantExpr>(test)->value;
  if (value.kind == ConstantKind::Bool) return value.bool_value;
  return value.kind == ConstantKind::Int && value.text.find_first_not_of('0') != Text::npos;
}

namespace {

// A pattern that matches every subject.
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

}  // namespace

bool is_exhaustive(const MatchStmt* statement) {
  if (statement->cases.empty()) return false;
  const MatchCase& last = statement->cases.back();
  return !last.guard && is_irrefutable(last.pattern);
}

}  // namespace velmora::hygiene
