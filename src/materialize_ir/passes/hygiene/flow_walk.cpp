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

namespace {

// Whether a `break` of the suite's own loop stands in it (not in a nested
// loop, def or class).
bool breaks_out(const Seq<Stmt*>& list) {
  for (const Stmt* statement : list) {
    stack_guard_check();
    switch (statement->kind) {
      case StmtKind::Break: return true;
      case StmtKind::If:
        if (breaks_out(as<IfStmt>(statement)->body) || breaks_out(as<IfStmt>(statement)->orelse)) return true;
        break;
      case StmtKind::With:
      case StmtKind::AsyncWith:
        if (breaks_out(as<WithStmt>(statement)->body)) return true;
        break;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        const auto* block = as<TryStmt>(statement);
        if (breaks_out(block->body) || breaks_out(block->orelse) || breaks_out(block->finalbody)) return true;
        for (const ExceptHandler* handler : block->handlers) {
          if (breaks_out(handler->body)) return true;
        }
        break;
      }
      case StmtKind::Match:
        for (const MatchCase& match_case : as<MatchStmt>(statement)->cases) {
          if (breaks_out(match_case.body)) return true;
        }
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

bool Completion::never(const Seq<Stmt*>& list) {
  for (const Stmt* statement : list) {
    if (never(statement)) return true;
  }
  return false;
}

bool Completion::never(const Stmt* statement) {
  stack_guard_check();
  switch (statement->kind) {
    case StmtKind::Return:
    case StmtKind::Raise:
    case StmtKind::Break:
    case StmtKind::Continue: return true;
    case StmtKind::If:
    case StmtKind::While:
    case StmtKind::For:
    case StmtKind::AsyncFor:
    case StmtKind::Match:
    case StmtKind::Try:
    case StmtKind::TryStar: break;
    default: return false;
  }
  if (const auto known = known_.find(statement); known != known_.end()) return known->second;
  bool never_here = false;
  switch (statement->kind) {
    case StmtKind::If: {
      const auto* branch = as<IfStmt>(statement);
      switch (constant_truth(branch->test)) {
        case Truth::kTrue: never_here = never(branch->body); break;
        case Truth::kFalse: never_here = never(branch->orelse); break;
        case Truth::kUnknown: never_here = never(branch->body) && never(branch->orelse); break;
      }
      break;
    }
    case StmtKind::While: {
      // Left by `break`, or where the test fails, through its `else` block.
      const auto* loop = as<WhileStmt>(statement);
      switch (constant_truth(loop->test)) {
        case Truth::kTrue: never_here = !breaks_out(loop->body); break;
        case Truth::kFalse: never_here = never(loop->orelse); break;
        case Truth::kUnknown: never_here = never(loop->orelse) && !breaks_out(loop->body); break;
      }
      break;
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      const auto* loop = as<ForStmt>(statement);
      never_here = never(loop->orelse) && !breaks_out(loop->body);
      break;
    }
    case StmtKind::Match:
      // A case that matches every subject, and no case that may run before
      // it and complete.
      for (const MatchCase& match_case : as<MatchStmt>(statement)->cases) {
        const Truth guard = match_case.guard ? constant_truth(match_case.guard) : Truth::kTrue;
        if (guard == Truth::kFalse) continue;
        if (!never(match_case.body)) break;
        if (guard == Truth::kTrue && is_irrefutable(match_case.pattern)) {
          never_here = true;
          break;
        }
      }
      break;
    default: {
      // What the body raises a handler may catch, and the handler complete;
      // a finally block that never completes holds every way out.
      const auto* block = as<TryStmt>(statement);
      never_here = never(block->finalbody);
      if (!never_here && (never(block->body) || never(block->orelse))) {
        never_here = true;
        for (const ExceptHandler* handler : block->handlers) {
          if (!never(handler->body)) never_here = false;
        }
      }
      break;
    }
  }
  known_.emplace(statement, never_here);
  return never_here;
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

BindingFlow::Catches handlers_catch(const Seq<ExceptHandler*>& handlers, const ModuleFacts& module) {
  if (handlers.empty()) return BindingFlow::Catches::kNothing;
  for (const ExceptHandler* handler : handlers) {
    // A bare `except:`, or `except BaseException`, which every exception derives from.
    if (!handler->type) return BindingFlow::Catches::kEverything;
    if (handler->type->kind == ExprKind::Name && as<NameExpr>(handler->type)->id == "BaseException" &&
        !module.binds_base_exception()) {
      return BindingFlow::Catches::kEverything;
    }
  }
  return BindingFlow::Catches::kSome;
}

}  // namespace velmora::hygiene
