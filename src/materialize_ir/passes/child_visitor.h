// The one walk of the materialization passes: a node's children in a fixed
// order (statements, expressions, patterns, parameters, keywords,
// comprehension generators, with items, handlers, match cases). A pass says
// only where it differs: it derives from ChildVisitor<Pass>, defines the hooks
// whose default it does not want, and names the optional parts it visits.
//
// Every node the walk enters first checks the native stack (a deep tree on a
// small thread stack ends in an error, not a crash) and, every few thousand
// nodes, asks whether to stop (interrupt_check.h). Expressions are visited
// through their slot, so a pass may replace a child in place.
#pragma once

#include <cstdint>

#include "materialize_ir/paths/ast_path.h"
#include "pyparse/interrupt_check.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

// How many nodes a walk visits between two questions whether to stop.
inline constexpr std::uint32_t kInterruptPollNodes = 4096;

// The direct child expression slots of an expression, for the kinds whose
// children are all plain expressions of the same scope; a Lambda or a
// comprehension, which opens a scope of its own, goes to `scope` whole. Name
// and Constant have none.
template <class Visit, class Scope>
void for_each_child_expression(pyparse::Expr* node, Visit visit, Scope scope) {
  using namespace pyparse;
  auto all = [&](Seq<Expr*>& list) {
    for (Expr*& element : list) visit(element);
  };
  auto present = [&](Expr*& slot) {
    if (slot) visit(slot);
  };
  switch (node->kind) {
    case ExprKind::BoolOp: all(as<BoolOpExpr>(node)->values); break;
    case ExprKind::NamedExpr:
      visit(as<NamedExprExpr>(node)->target);
      visit(as<NamedExprExpr>(node)->value);
      break;
    case ExprKind::BinOp:
      visit(as<BinOpExpr>(node)->left);
      visit(as<BinOpExpr>(node)->right);
      break;
    case ExprKind::UnaryOp: visit(as<UnaryOpExpr>(node)->operand); break;
    case ExprKind::IfExp: {
      auto* conditional = as<IfExpExpr>(node);
      visit(conditional->test);
      visit(conditional->body);
      visit(conditional->orelse);
      break;
    }
    case ExprKind::Dict:
      for (Expr*& key : as<DictExpr>(node)->keys) present(key);
      all(as<DictExpr>(node)->values);
      break;
    case ExprKind::Set: all(as<SetExpr>(node)->elts); break;
    case ExprKind::Await:
    case ExprKind::YieldFrom: visit(as<AwaitExpr>(node)->value); break;
    case ExprKind::Yield: present(as<YieldExpr>(node)->value); break;
    case ExprKind::Compare:
      visit(as<CompareExpr>(node)->left);
      all(as<CompareExpr>(node)->comparators);
      break;
    case ExprKind::Call: {
      auto* call = as<CallExpr>(node);
      visit(call->func);
      all(call->args);
      for (Keyword* keyword : call->keywords) visit(keyword->value);
      break;
    }
    case ExprKind::FormattedValue:
      visit(as<FormattedValueExpr>(node)->value);
      present(as<FormattedValueExpr>(node)->format_spec);
      break;
    case ExprKind::JoinedStr: all(as<JoinedStrExpr>(node)->values); break;
    case ExprKind::Attribute: visit(as<AttributeExpr>(node)->value); break;
    case ExprKind::Subscript:
      visit(as<SubscriptExpr>(node)->value);
      visit(as<SubscriptExpr>(node)->slice);
      break;
    case ExprKind::Starred: visit(as<StarredExpr>(node)->value); break;
    case ExprKind::List:
    case ExprKind::Tuple: all(as<SequenceExpr>(node)->elts); break;
    case ExprKind::Slice: {
      auto* slice = as<SliceExpr>(node);
      present(slice->lower);
      present(slice->upper);
      present(slice->step);
      break;
    }
    case ExprKind::Lambda:
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::DictComp:
    case ExprKind::GeneratorExp: scope(node); break;
    case ExprKind::Name:
    case ExprKind::Constant:
      break;
  }
}

// The same, leaving the insides of lambdas and comprehensions alone.
template <class Visit>
void for_each_child_expression(pyparse::Expr* node, Visit visit) {
  for_each_child_expression(node, visit, [](pyparse::Expr*) {});
}

// The statement lists directly inside a statement, in field order, each with
// whether Python requires it to hold a statement (a body does, an `else` does not).
template <class Visit>
void for_each_suite(pyparse::Stmt* statement, Visit visit) {
  using namespace pyparse;
  switch (statement->kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: visit(as<FunctionDefStmt>(statement)->body, true); break;
    case StmtKind::ClassDef: visit(as<ClassDefStmt>(statement)->body, true); break;
    case StmtKind::For:
    case StmtKind::AsyncFor:
      visit(as<ForStmt>(statement)->body, true);
      visit(as<ForStmt>(statement)->orelse, false);
      break;
    case StmtKind::While:
      visit(as<WhileStmt>(statement)->body, true);
      visit(as<WhileStmt>(statement)->orelse, false);
      break;
    case StmtKind::If:
      visit(as<IfStmt>(statement)->body, true);
      visit(as<IfStmt>(statement)->orelse, false);
      break;
    case StmtKind::With:
    case StmtKind::AsyncWith: visit(as<WithStmt>(statement)->body, true); break;
    case StmtKind::Match:
      for (MatchCase& match_case : as<MatchStmt>(statement)->cases) visit(match_case.body, true);
      break;
    case StmtKind::Try:
    case StmtKind::TryStar: {
      auto* block = as<TryStmt>(statement);
      visit(block->body, true);
      for (ExceptHandler* handler : block->handlers) visit(handler->body, true);
      visit(block->orelse, false);
      visit(block->finalbody, finally_block_required(*block));
      break;
    }
    default:
      break;
  }
}

// Each parameter of a def or lambda in order: positional-only, positional,
// keyword-only, then `*` and `**`.
template <class Visit>
void for_each_parameter(pyparse::Arguments& parameters, Visit visit) {
  for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
    for (pyparse::ParameterEntry& entry : *list) visit(*entry.parameter);
  }
  for (pyparse::Arg* single : {parameters.vararg, parameters.kwarg}) {
    if (single) visit(*single);
  }
}

// The walk. Hooks a pass may define (the base's versions are the defaults):
//   statement(Stmt*)                 its children
//   expression(Expr*& slot)          its children
//   pattern(Pattern*)                its sub-patterns
//   parameter(Arg&)                  its annotation
//   signature(Arguments&, Expr*& returns)  a def's or lambda's parameters, then
//                                    the return annotation (null for a lambda)
//   type_param_bounds(Seq<TypeParam*>&)  the bounds of a def's or class's TypeVars
//   suite(Seq<Stmt*>&, bool required)  each statement
// and the optional parts it visits, as `static constexpr bool` members:
//   kSignatures       parameters (annotations, defaults) of defs and lambdas, return annotations
//   kTypeParamBounds  the bounds of the TypeVar type parameters of defs and classes
//   kTypeAliases      the name and value of `type` statements
//   kPatterns         the patterns of match cases
// A pass that defines a hook for some kinds calls the base's `*_children`
// for the others.
template <class Pass>
class ChildVisitor {
 public:
  // A statement list at module level, a statement, an expression slot.
  void walk_statements(pyparse::Seq<pyparse::Stmt*>& list) { pass().suite(list, false); }
  void walk(pyparse::Stmt* node) {
    enter();
    pass().statement(node);
  }
  void walk(pyparse::Expr*& slot) {
    enter();
    pass().expression(slot);
  }

 protected:
  void walk(pyparse::Pattern* node) {
    enter();
    pass().pattern(node);
  }
  void walk_optional(pyparse::Expr*& slot) {
    if (slot) walk(slot);
  }
  void walk_each(pyparse::Seq<pyparse::Expr*>& list) {
    for (pyparse::Expr*& element : list) walk(element);
  }
  void walk_each(pyparse::Seq<pyparse::Pattern*>& list) {
    for (pyparse::Pattern* element : list) walk(element);
  }

  // The defaults of the hooks.
  void statement(pyparse::Stmt* node) { statement_children(node); }
  void expression(pyparse::Expr*& slot) { expression_children(slot); }
  void pattern(pyparse::Pattern* node) { pattern_children(node); }
  void parameter(pyparse::Arg& parameter) { walk_optional(parameter.annotation); }
  void suite(pyparse::Seq<pyparse::Stmt*>& list, bool /*required*/) {
    for (pyparse::Stmt* statement : list) walk(statement);
  }

  // Parameters in order (positional-only, positional, keyword-only, each
  // before its default; then `*` and `**`).
  void parameters(pyparse::Arguments& parameters) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (pyparse::ParameterEntry& entry : *list) {
        pass().parameter(*entry.parameter);
        walk_optional(entry.default_value);
      }
    }
    for (pyparse::Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) pass().parameter(*single);
    }
  }

  // A def's or lambda's defaults, in order: code of the scope around it.
  void defaults(pyparse::Arguments& parameters) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (pyparse::ParameterEntry& entry : *list) walk_optional(entry.default_value);
    }
  }

  // The default of the signature hook.
  void signature(pyparse::Arguments& arguments, pyparse::Expr*& returns) {
    parameters(arguments);
    walk_optional(returns);
  }

  // Per generator: target, iter, each condition.
  void generators(pyparse::Seq<pyparse::Comprehension>& list) {
    for (pyparse::Comprehension& generator : list) {
      walk(generator.target);
      walk(generator.iter);
      walk_each(generator.ifs);
    }
  }

  void type_param_bounds(pyparse::Seq<pyparse::TypeParam*>& params) {
    if constexpr (Pass::kTypeParamBounds) {
      for (pyparse::TypeParam* param : params) {
        if (param->kind == pyparse::TypeParamKind::TypeVar) walk_optional(param->bound);
      }
    }
  }

  void statement_children(pyparse::Stmt* node) {
    using namespace pyparse;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(node);
        walk_each(function->decorator_list);
        if constexpr (Pass::kSignatures) pass().signature(*function->args, function->returns);
        pass().type_param_bounds(function->type_params);
        pass().suite(function->body, true);
        return;
      }
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        walk_each(klass->decorator_list);
        walk_each(klass->bases);
        for (Keyword* keyword : klass->keywords) walk(keyword->value);
        pass().type_param_bounds(klass->type_params);
        pass().suite(klass->body, true);
        return;
      }
      case StmtKind::Return: walk_optional(as<ReturnStmt>(node)->value); return;
      case StmtKind::Delete: walk_each(as<DeleteStmt>(node)->targets); return;
      case StmtKind::Assign:
        walk_each(as<AssignStmt>(node)->targets);
        walk(as<AssignStmt>(node)->value);
        return;
      case StmtKind::TypeAlias:
        if constexpr (Pass::kTypeAliases) {
          walk(as<TypeAliasStmt>(node)->name);
          walk(as<TypeAliasStmt>(node)->value);
        }
        return;
      case StmtKind::AugAssign:
        walk(as<AugAssignStmt>(node)->target);
        walk(as<AugAssignStmt>(node)->value);
        return;
      case StmtKind::AnnAssign: {
        auto* assign = as<AnnAssignStmt>(node);
        walk(assign->target);
        walk(assign->annotation);
        walk_optional(assign->value);
        return;
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        walk(loop->target);
        walk(loop->iter);
        pass().suite(loop->body, true);
        pass().suite(loop->orelse, false);
        return;
      }
      case StmtKind::While: {
        auto* loop = as<WhileStmt>(node);
        walk(loop->test);
        pass().suite(loop->body, true);
        pass().suite(loop->orelse, false);
        return;
      }
      case StmtKind::If: {
        auto* branch = as<IfStmt>(node);
        walk(branch->test);
        pass().suite(branch->body, true);
        pass().suite(branch->orelse, false);
        return;
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        for (WithItem& item : with->items) {
          walk(item.context_expr);
          walk_optional(item.optional_vars);
        }
        pass().suite(with->body, true);
        return;
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        walk(match->subject);
        for (MatchCase& match_case : match->cases) {
          if constexpr (Pass::kPatterns) walk(match_case.pattern);
          walk_optional(match_case.guard);
          pass().suite(match_case.body, true);
        }
        return;
      }
      case StmtKind::Raise:
        walk_optional(as<RaiseStmt>(node)->exc);
        walk_optional(as<RaiseStmt>(node)->cause);
        return;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        pass().suite(block->body, true);
        for (ExceptHandler* handler : block->handlers) {
          walk_optional(handler->type);
          pass().suite(handler->body, true);
        }
        pass().suite(block->orelse, false);
        pass().suite(block->finalbody, finally_block_required(*block));
        return;
      }
      case StmtKind::Assert:
        walk(as<AssertStmt>(node)->test);
        walk_optional(as<AssertStmt>(node)->msg);
        return;
      case StmtKind::Expr: walk(as<ExprStmt>(node)->value); return;
      case StmtKind::Import:
      case StmtKind::ImportFrom:
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        return;
    }
  }

  void expression_children(pyparse::Expr* node) {
    for_each_child_expression(
        node, [this](pyparse::Expr*& child) { walk(child); }, [this](pyparse::Expr* scope) { scope_children(scope); });
  }

  // A pattern's own parts, then its sub-patterns: the expressions it reads
  // (a value, a class, mapping keys) walked, and each name it captures (an
  // OptText slot) given to `capture`.
  template <class Capture>
  void pattern_parts(pyparse::Pattern* node, Capture capture) {
    using namespace pyparse;
    switch (node->kind) {
      case PatternKind::MatchValue: walk(as<MatchValuePattern>(node)->value); break;
      case PatternKind::MatchClass: walk(as<MatchClassPattern>(node)->cls); break;
      case PatternKind::MatchMapping:
        walk_each(as<MatchMappingPattern>(node)->keys);
        capture(as<MatchMappingPattern>(node)->rest);
        break;
      case PatternKind::MatchStar: capture(as<MatchStarPattern>(node)->name); break;
      case PatternKind::MatchAs: capture(as<MatchAsPattern>(node)->name); break;
      case PatternKind::MatchSingleton:
      case PatternKind::MatchSequence:
      case PatternKind::MatchOr:
        break;
    }
    pattern_children(node);
  }

  void pattern_children(pyparse::Pattern* node) {
    using namespace pyparse;
    switch (node->kind) {
      case PatternKind::MatchSequence:
      case PatternKind::MatchOr: walk_each(as<MatchSequencePattern>(node)->patterns); return;
      case PatternKind::MatchMapping: walk_each(as<MatchMappingPattern>(node)->patterns); return;
      case PatternKind::MatchClass:
        walk_each(as<MatchClassPattern>(node)->patterns);
        walk_each(as<MatchClassPattern>(node)->kwd_patterns);
        return;
      case PatternKind::MatchAs:
        if (Pattern* inner = as<MatchAsPattern>(node)->pattern) walk(inner);
        return;
      case PatternKind::MatchValue:
      case PatternKind::MatchSingleton:
      case PatternKind::MatchStar:
        return;
    }
  }

 private:
  Pass& pass() { return static_cast<Pass&>(*this); }

  void enter() {
    if (stack_limit_.reached()) stack_guard_fail();
    interrupts_.step();
  }

  // A lambda's or a comprehension's.
  void scope_children(pyparse::Expr* node) {
    using namespace pyparse;
    if (node->kind == ExprKind::Lambda) {
      auto* lambda = as<LambdaExpr>(node);
      if constexpr (Pass::kSignatures) {
        pyparse::Expr* no_returns = nullptr;
        pass().signature(*lambda->args, no_returns);
      }
      walk(lambda->body);
    } else if (node->kind == ExprKind::DictComp) {
      auto* comprehension = as<DictCompExpr>(node);
      walk(comprehension->key);
      walk(comprehension->value);
      generators(comprehension->generators);
    } else {
      auto* comprehension = as<ComprehensionExpr>(node);
      walk(comprehension->elt);
      generators(comprehension->generators);
    }
  }

  // The walk runs on the thread that made it: the limit is looked up once.
  const pyparse::StackLimit& stack_limit_ = stack_guard_limit();
  pyparse::InterruptPoll interrupts_{kInterruptPollNodes};
};

}  // namespace velmora
