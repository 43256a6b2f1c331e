/*
 * Counts, in one walk, the constructs that fork, join or leave a scope's flow. Statement and
 * expression kinds each add a fixed amount, and `try` and `with` bodies raise a depth counter so
 * that each statement and call inside them adds one more. The limit is checked before each
 * statement of a suite and each expression, so the walk winds down soon after the count passes it.
 */
#include "materialize_ir/passes/hygiene/flow_forks.h"

#include "materialize_ir/passes/child_visitor.h"

namespace velmora::hygiene {

using namespace pyparse;

namespace {

class FlowForks : public ChildVisitor<FlowForks> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = false;

  explicit FlowForks(std::size_t limit) : limit_(limit) {}

  std::size_t count(Seq<Stmt*>& body) {
    walk_statements(body);
    return count_;
  }

 private:
  friend class ChildVisitor<FlowForks>;

  bool over() const { return count_ > limit_; }
  void add(std::size_t forks) { count_ += forks; }

  void suite(Seq<Stmt*>& list, bool) {
    for (Stmt* statement : list) {
      if (over()) return;
      // Inside a `try` or `with` body, each statement counts once more, since any of them may
      // raise into a handler or a manager.
      if (catching_) add(1);
      walk(statement);
    }
  }

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::If:
      case StmtKind::For:
      case StmtKind::AsyncFor:
      case StmtKind::While:
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
      case StmtKind::ClassDef:
      case StmtKind::Raise:
      case StmtKind::Return:
      case StmtKind::Break:
      case StmtKind::Continue:
      case StmtKind::Assert: add(1); break;
      // One per case: a match with three cases adds 3.
      case StmtKind::Match: add(as<MatchStmt>(node)->cases.size()); break;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        // One for the `try` and one per handler, so two handlers add 3; only the body raises the
        // catching depth, not the handlers, `else` or `finally`.
        add(1 + block->handlers.size());
        ++catching_;
        suite(block->body, true);
        --catching_;
        for (ExceptHandler* handler : block->handlers) {
          walk_optional(handler->type);
          suite(handler->body, true);
        }
        suite(block->orelse, false);
        suite(block->finalbody, false);
        return;
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        add(1);
        for (WithItem& item : with->items) {
          walk(item.context_expr);
          if (item.optional_vars) walk(item.optional_vars);
        }
        ++catching_;
        suite(with->body, true);
        --catching_;
        return;
      }
      default: break;
    }
    // Reached only by kinds not walked by hand above; `try` and `with` return earlier.
    statement_children(node);
  }

  void expression(Expr*& slot) {
    if (over()) return;
    switch (slot->kind) {
      // One per operand: `a and b and c` adds 3.
      case ExprKind::BoolOp: add(as<BoolOpExpr>(slot)->values.size()); break;
      case ExprKind::IfExp:
      case ExprKind::Lambda:
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::DictComp:
      case ExprKind::GeneratorExp:
      case ExprKind::Yield:
      case ExprKind::YieldFrom:
      case ExprKind::Await: add(1); break;
      case ExprKind::Call:
        // A call counts only where something around it may catch what it raises.
        if (catching_) add(1);
        break;
      default: break;
    }
    expression_children(slot);
  }

  const std::size_t limit_;
  std::size_t count_ = 0;
  std::size_t catching_ = 0;  // `try` and `with` bodies around the walk
};

}  // namespace

std::size_t count_flow_forks(Seq<Stmt*>& body, std::size_t limit) {
  const std::size_t forks = FlowForks(limit).count(body);
  // The count may overshoot the limit partway through a statement, so any excess reads as limit +
  // 1: with limit 10, a count of 14 gives 11.
  return forks > limit ? limit + 1 : forks;
}

}  // namespace velmora::hygiene
