// The order Python runs code in, construct by construct: one walk that tells
// a BindingFlow what each statement and expression does to the flow (the
// table below, one case a construct), and tells the pass built on it
// (Derived) where names are read, bound, deleted and declared, and where
// scopes open (code_parts.h says which parts of a def, class, lambda,
// comprehension or alias run at once, later or never).
//
// Derived provides:
//   name_read(NameExpr&)                 a Name that is loaded
//   name_stored(Text&)                   a binding in the current scope (targets,
//                                        captures, a def's or class's name)
//   handler_named(Text&) -> lane         a handler's name: binds it, and gives the
//                                        lane that is deleted on every way out of
//                                        the handler (BindingFlow::kNoLane: none)
//   name_deleted(NameExpr&)              `del name`
//   name_annotated(NameExpr&)            `name: annotation` with no value
//   walrus_stored(NameExpr&)             `name := ...`, whose scope it finds itself
//   augmented(AugAssignStmt*)            `name += value`: the read, the value
//                                        (walked through walk()), the binding
//   imported(Stmt*)                      an Import or ImportFrom statement
//   declared(Text&, bool global)         `global`/`nonlocal`
//   type_param_stored(TypeParam&), parameter_stored(Arg&)
//   open_scope(PartScope, std::string_view name) -> int; close_scope(int)
//   kUnboundSource                       what a handler's name leaves in its lane
//                                        on the way out
// and may define statement()/expression() for the kinds it handles itself,
// falling back to these.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"
#include "materialize_ir/passes/hygiene/binding_flow.h"
#include "template_syntax/marker_callees.h"

namespace velmora::hygiene {

// What the walk needs to know of the whole module, beyond the code it walks.
struct ModuleFacts {
  bool deferred_annotations = false;  // it imports annotations from the future: every annotation is text
  // Whether its code binds `BaseException`, which a handler may then name:
  // asked only where one does, as finding out reads the whole module.
  std::function<bool()> binds_base_exception = [] { return false; };
};

// A test whose value is a constant takes one arm only: a `while True:` is
// left only by `break`, an `if 0:` body never runs.
enum class Truth : std::uint8_t { kUnknown, kTrue, kFalse };
Truth constant_truth(const pyparse::Expr* test);
// Whether a statement, or a suite, never goes on to the statement after it:
// it returns, raises, breaks or continues on every way through, as far as
// constant tests tell. Each statement is asked once: a walk asks of every
// suite it enters, nested in what it asked before.
class Completion {
 public:
  bool never(const pyparse::Stmt* statement);
  bool never(const pyparse::Seq<pyparse::Stmt*>& list);

 private:
  std::unordered_map<const pyparse::Stmt*, bool> known_;
};
// A pattern that matches every subject.
bool is_irrefutable(const pyparse::Pattern* pattern);
// What a `try` statement's handlers may catch of what its body raises: all
// of it behind a bare `except:`, or behind `except BaseException` where that
// is the builtin (where the module's code binds the name, `module` tells).
BindingFlow::Catches handlers_catch(const pyparse::Seq<pyparse::ExceptHandler*>& handlers,
                                    const ModuleFacts& module);

template <class Derived>
class FlowWalk : public ChildVisitor<Derived> {
 public:
  static constexpr bool kSignatures = false;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = true;

  // `in_function`: the code walked is a def's body.
  FlowWalk(BindingFlow& flow, bool in_function, const ModuleFacts& module)
      : flow_(flow), module_(module), deferred_annotations_(module.deferred_annotations), root_in_function_(in_function) {}

  // ------------------------------------------------ code_parts.h's visitor

  void evaluate(pyparse::Expr*& slot) { this->walk(slot); }

  void annotation(pyparse::Expr*& slot, Runs runs) {
    if (runs != Runs::kNever) return this->walk(slot);
    // Never evaluated: its names are no reads, and nothing in it runs.
    const bool outer = evaluated_;
    evaluated_ = false;
    flow_.begin_later(false);
    this->walk(slot);
    flow_.end_later();
    evaluated_ = outer;
  }

  struct Token {
    int scope;
    bool later;
  };
  Token open(PartScope scope, std::string_view name) {
    const bool later = runs_later(scope);
    if (later) flow_.begin_later();
    scopes_.push_back(scope);
    catching_.push_back(0);
    return Token{derived().open_scope(scope, name), later};
  }
  void close(Token token) {
    derived().close_scope(token.scope);
    scopes_.pop_back();
    catching_.pop_back();
    if (token.later) flow_.end_later();
  }

  void type_param(pyparse::TypeParam& param) { derived().type_param_stored(param); }
  void parameter(pyparse::Arg& parameter) { derived().parameter_stored(parameter); }
  void body(pyparse::Seq<pyparse::Stmt*>& statements) { derived().suite(statements, true); }
  void named(pyparse::Text& name) { derived().name_stored(name); }

  // A comprehension's loops, each `if` guarding the rest of a run.
  void iteration(pyparse::Comprehension& loop, bool first) {
    if (!first) this->walk(loop.iter);
    steps_.push_back(Step{true, flow_.begin_loop(false), {}});
    if (loop.is_async) flow_.wait_here();
    flow_.exit_here(steps_.back().loop);
    target(loop.target);
  }
  void condition(pyparse::Expr*& slot) {
    this->walk(slot);
    steps_.push_back(Step{false, {}, flow_.maybe()});
  }
  void iterations_end(std::size_t loops) {
    while (loops) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      if (!step.is_loop) {
        flow_.end_maybe(step.maybe);
        continue;
      }
      flow_.end_body(step.loop);
      flow_.end_loop(step.loop);
      --loops;
    }
  }

 protected:
  friend class ChildVisitor<Derived>;

  Derived& derived() { return static_cast<Derived&>(*this); }
  BindingFlow& flow() { return flow_; }
  const BindingFlow& flow() const { return flow_; }
  // Whether the code being walked is ever evaluated (no annotation that the
  // future import makes text, nor one in a def's body).
  bool evaluated() const { return evaluated_; }
  // Whether what the code being walked raises may be caught in its own
  // scope, and the scope's code go on: in a `try` body with handlers, or a
  // `with` body (whose manager may swallow it).
  bool may_be_caught() const { return catching_.back() != 0; }

  // Code that never runs: its reads find nothing and its bindings bind
  // nothing. The flow knows where the code it follows stops; inside code
  // that runs later, what a constant test or a jump leaves out is told
  // here, so that what a def made there, or deletes there, counts for
  // nothing.
  template <class Walk>
  void unreachable(Walk walk_it) {
    if (flow_.follows()) return walk_it();
    flow_.begin_later(false);
    walk_it();
    flow_.end_later();
  }
  // A suite's statements, those after one that never completes never run.
  template <class Walk>
  void statements(pyparse::Seq<pyparse::Stmt*>& list, Walk walk_one) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      walk_one(list[i]);
      if (i + 1 == list.size() || flow_.follows() || !completion_.never(list[i])) continue;
      unreachable([&] {
        for (std::size_t rest = i + 1; rest < list.size(); ++rest) walk_one(list[rest]);
      });
      return;
    }
  }

  // Whether the code being walked is a def's or lambda's own.
  bool in_function() const {
    if (scopes_.empty()) return root_in_function_;
    return scopes_.back() == PartScope::kFunctionBody || scopes_.back() == PartScope::kLambdaBody;
  }

  // ------------------------------------------------ statements: the table

  void statement(pyparse::Stmt* node) {
    using namespace pyparse;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        return function_def_parts(*as<FunctionDefStmt>(node), deferred_annotations_, *this);
      case StmtKind::ClassDef: return class_def_parts(*as<ClassDefStmt>(node), *this);
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        type_alias_parts(*alias, *this);
        return target(alias->name);
      }
      case StmtKind::Assign:
        this->walk(as<AssignStmt>(node)->value);
        for (Expr*& element : as<AssignStmt>(node)->targets) target(element);
        return;
      case StmtKind::AugAssign: {
        auto* assign = as<AugAssignStmt>(node);
        if (assign->target->kind == ExprKind::Name) return derived().augmented(assign);
        this->walk(assign->target);
        return this->walk(assign->value);
      }
      case StmtKind::AnnAssign: return annotated_assignment(as<AnnAssignStmt>(node));
      case StmtKind::For:
      case StmtKind::AsyncFor: return for_statement(as<ForStmt>(node));
      case StmtKind::While: return while_statement(as<WhileStmt>(node));
      case StmtKind::If: return if_statement(as<IfStmt>(node));
      case StmtKind::With:
      case StmtKind::AsyncWith: return with_statement(as<WithStmt>(node));
      case StmtKind::Match: return match_statement(as<MatchStmt>(node));
      case StmtKind::Raise:
        this->walk_optional(as<RaiseStmt>(node)->exc);
        this->walk_optional(as<RaiseStmt>(node)->cause);
        return flow_.raise_here();
      case StmtKind::Return:
        this->walk_optional(as<ReturnStmt>(node)->value);
        return flow_.return_here();
      case StmtKind::Try:
      case StmtKind::TryStar: return try_statement(as<TryStmt>(node), node->kind == StmtKind::TryStar);
      case StmtKind::Assert: return assert_statement(as<AssertStmt>(node));
      case StmtKind::Delete:
        for (Expr*& element : as<DeleteStmt>(node)->targets) deletion(element);
        return;
      case StmtKind::Import:
      case StmtKind::ImportFrom: return derived().imported(node);
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        for (Text& name : as<GlobalStmt>(node)->names) derived().declared(name, node->kind == StmtKind::Global);
        return;
      case StmtKind::Break: return flow_.break_loop();
      case StmtKind::Continue: return flow_.continue_loop();
      case StmtKind::Expr: return this->walk(as<ExprStmt>(node)->value);
      case StmtKind::Pass: return;
    }
  }

  // The compound kinds walk in frames of their own (never inlined here):
  // statement() recurses once for each level of nesting, and would otherwise
  // hold every kind's locals in each of its frames.

  [[gnu::noinline]] void for_statement(pyparse::ForStmt* loop) {
    // The iterable once; then each run binds the target, unless the
    // iterator is exhausted, which ends the loop without `break`.
    this->walk(loop->iter);
    BindingFlow::Loop flow = flow_.begin_loop(false);
    if (loop->kind == pyparse::StmtKind::AsyncFor) flow_.wait_here();  // for each next item, the last one too
    flow_.exit_here(flow);
    target(loop->target);
    loop_rest(flow, loop->body, loop->orelse, Truth::kUnknown);
  }

  [[gnu::noinline]] void while_statement(pyparse::WhileStmt* loop) {
    // The test runs before every run and once more at the end.
    const Truth truth = constant_truth(loop->test);
    BindingFlow::Loop flow = flow_.begin_loop(truth == Truth::kTrue);
    this->walk(loop->test);
    flow_.exit_here(flow);
    if (truth == Truth::kFalse) flow_.stop();
    loop_rest(flow, loop->body, loop->orelse, truth);
  }

  [[gnu::noinline]] void if_statement(pyparse::IfStmt* branch) {
    arms(branch->test, [&] { derived().suite(branch->body, true); }, [&] { derived().suite(branch->orelse, false); });
  }

  [[gnu::noinline]] void assert_statement(pyparse::AssertStmt* assertion) {
    // Gone under -O; where it runs, its message only when the test fails.
    BindingFlow::Maybe optimized = flow_.maybe();
    this->walk(assertion->test);
    BindingFlow::Maybe failing = flow_.maybe();
    this->walk_optional(assertion->msg);
    flow_.raise_here();
    flow_.end_maybe(failing);
    flow_.end_maybe(optimized);
  }

  // The value, then the target, then (where evaluated) the annotation. With
  // no value, a name is only declared, and other targets are evaluated.
  [[gnu::noinline]] void annotated_assignment(pyparse::AnnAssignStmt* assign) {
    using namespace pyparse;
    this->walk_optional(assign->value);
    if (assign->target->kind == ExprKind::Name) {
      if (assign->value) {
        target(assign->target);
      } else {
        derived().name_annotated(*as<NameExpr>(assign->target));
      }
    } else if (assign->value) {
      target(assign->target);
    } else {
      this->walk(assign->target);
    }
    annotation(assign->annotation, annotation_runs(in_function(), deferred_annotations_));
  }

  // The test, then one arm: `body` where it is true, `orelse` where false.
  template <class Body, class Orelse>
  void arms(pyparse::Expr*& test, Body body, Orelse orelse) {
    this->walk(test);
    const Truth truth = constant_truth(test);
    BindingFlow::Fork fork = flow_.fork();
    if (truth == Truth::kFalse) flow_.stop();
    truth == Truth::kFalse ? unreachable(body) : body();
    flow_.next_arm(fork);
    if (truth == Truth::kTrue) flow_.stop();
    truth == Truth::kTrue ? unreachable(orelse) : orelse();
    flow_.join(fork);
  }

  // `truth`: a `while` test's constant value; a loop whose test is always
  // false never runs its body, one whose test is always true never its `else`.
  [[gnu::noinline]] void loop_rest(BindingFlow::Loop& loop, pyparse::Seq<pyparse::Stmt*>& body, pyparse::Seq<pyparse::Stmt*>& orelse,
                 Truth truth) {
    auto walk_body = [&] { derived().suite(body, true); };
    truth == Truth::kFalse ? unreachable(walk_body) : walk_body();
    flow_.end_body(loop);
    auto walk_orelse = [&] { derived().suite(orelse, false); };
    truth == Truth::kTrue ? unreachable(walk_orelse) : walk_orelse();
    flow_.end_loop(loop);
  }

  // The first item's manager may swallow what anything after its `__enter__`
  // raises: the other items, and the body. A name target is bound before
  // that; other targets may fail while they are bound.
  [[gnu::noinline]] void with_statement(pyparse::WithStmt* with) {
    using namespace pyparse;
    // A default block that stays stands for its body, as plain statements.
    if (with->items.empty() || is_fallback_block(with)) return derived().suite(with->body, true);
    // `async with` waits for each manager's entry, and for its exit on every
    // way out.
    const bool waits = with->kind == StmtKind::AsyncWith;
    WithItem& first = with->items[0];
    this->walk(first.context_expr);
    if (waits) flow_.wait_here();
    const bool named = first.optional_vars && first.optional_vars->kind == ExprKind::Name;
    if (named) target(first.optional_vars);
    BindingFlow::With body = flow_.begin_with_body();
    ++catching_.back();
    if (first.optional_vars && !named) target(first.optional_vars);
    for (std::size_t i = 1; i < with->items.size(); ++i) {
      this->walk(with->items[i].context_expr);
      if (waits) flow_.wait_here();
      if (with->items[i].optional_vars) target(with->items[i].optional_vars);
    }
    derived().suite(with->body, true);
    --catching_.back();
    flow_.end_with(body);
    if (waits) flow_.wait_here();
  }

  [[gnu::noinline]] void match_statement(pyparse::MatchStmt* statement) {
    this->walk(statement->subject);
    BindingFlow::Match match = flow_.begin_match();
    bool matched = false;  // a case before matched every subject
    for (pyparse::MatchCase& match_case : statement->cases) {
      auto walk_case = [&] {
        flow_.begin_case(match);
        this->walk(match_case.pattern);
        this->walk_optional(match_case.guard);
        // A guard that is a constant always passes, or never does.
        const Truth guard = match_case.guard ? constant_truth(match_case.guard) : Truth::kTrue;
        const bool irrefutable = is_irrefutable(match_case.pattern);
        flow_.begin_case_body(match,
                              irrefutable ? BindingFlow::Pattern::kIrrefutable : BindingFlow::Pattern::kRefutable,
                              guard != Truth::kTrue);
        if (guard == Truth::kFalse) flow_.stop();
        auto walk_body = [&] { derived().suite(match_case.body, true); };
        guard == Truth::kFalse ? unreachable(walk_body) : walk_body();
        flow_.end_case(match);
        return irrefutable && guard == Truth::kTrue;
      };
      if (matched) {
        unreachable([&] { walk_case(); });
      } else {
        matched = walk_case();
      }
    }
    flow_.end_match(match);
  }

  [[gnu::noinline]] void try_statement(pyparse::TryStmt* statement, bool star) {
    BindingFlow::Try block =
        flow_.begin_try(!statement->finalbody.empty(), handlers_catch(statement->handlers, module_), star);
    const int caught = statement->handlers.empty() ? 0 : 1;
    catching_.back() += caught;
    derived().suite(statement->body, true);
    catching_.back() -= caught;
    flow_.end_try_body(block);
    for (pyparse::ExceptHandler* handler : statement->handlers) {
      flow_.begin_handler(block);
      this->walk_optional(handler->type);
      flow_.end_handler_type(block);
      const std::size_t lane = handler->name ? derived().handler_named(*handler->name) : BindingFlow::kNoLane;
      derived().suite(handler->body, true);
      flow_.end_handler(block, lane, Derived::kUnboundSource);
    }
    flow_.begin_else(block);
    // Where the body never completes, its `else` never runs.
    auto walk_orelse = [&] { derived().suite(statement->orelse, false); };
    !flow_.follows() && completion_.never(statement->body) ? unreachable(walk_orelse) : walk_orelse();
    if (!statement->finalbody.empty()) {
      flow_.begin_finally(block);
      derived().suite(statement->finalbody, false);
    }
    flow_.end_try(block);
  }

  void deletion(pyparse::Expr*& node) {
    using namespace pyparse;
    stack_guard_check();
    switch (node->kind) {
      case ExprKind::Name: return derived().name_deleted(*as<NameExpr>(node));
      case ExprKind::Tuple:
      case ExprKind::List:
        for (Expr*& element : as<SequenceExpr>(node)->elts) deletion(element);
        return;
      default: return this->walk(node);
    }
  }

  // A binding position: names bind, through tuples, lists and stars;
  // attributes and subscripts evaluate what they are taken from.
  void target(pyparse::Expr*& node) {
    using namespace pyparse;
    stack_guard_check();
    switch (node->kind) {
      case ExprKind::Name: return derived().name_stored(as<NameExpr>(node)->id);
      case ExprKind::Tuple:
      case ExprKind::List:
        for (Expr*& element : as<SequenceExpr>(node)->elts) target(element);
        return;
      case ExprKind::Starred: return target(as<StarredExpr>(node)->value);
      default: return this->walk(node);
    }
  }

  // Captures bind; values and classes are evaluated.
  void pattern(pyparse::Pattern* node) {
    this->pattern_parts(node, [this](pyparse::OptText& name) {
      if (name) derived().name_stored(*name);
    });
  }

  // ------------------------------------------------ expressions: the table

  void expression(pyparse::Expr*& node) {
    using namespace pyparse;
    switch (node->kind) {
      case ExprKind::Name: {
        auto* name = as<NameExpr>(node);
        if (name->ctx == ExprContext::Load) return derived().name_read(*name);
        if (name->ctx == ExprContext::Del) return derived().name_deleted(*name);
        return derived().name_stored(name->id);
      }
      case ExprKind::NamedExpr: {
        auto* named = as<NamedExprExpr>(node);
        this->walk(named->value);
        if (named->target->kind == ExprKind::Name) return derived().walrus_stored(*as<NameExpr>(named->target));
        return this->walk(named->target);
      }
      case ExprKind::BoolOp: return boolean_operation(as<BoolOpExpr>(node));
      case ExprKind::Compare: {
        // A chain stops at the first comparison that is false.
        auto* compare = as<CompareExpr>(node);
        this->walk(compare->left);
        return each_may_stop(compare->comparators, 0);
      }
      case ExprKind::IfExp: {
        auto* conditional = as<IfExpExpr>(node);
        return arms(
            conditional->test, [&] { this->walk(conditional->body); }, [&] { this->walk(conditional->orelse); });
      }
      case ExprKind::Dict: {
        auto* dict = as<DictExpr>(node);
        for (std::size_t i = 0; i < dict->values.size(); ++i) {
          if (dict->keys[i]) this->walk(dict->keys[i]);
          this->walk(dict->values[i]);
        }
        return;
      }
      case ExprKind::Lambda: return lambda_parts(*as<LambdaExpr>(node), *this);
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(node);
        return comprehension_parts(comprehension->generators, node->kind == ExprKind::GeneratorExp, *this,
                                   [&] { this->walk(comprehension->elt); });
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(node);
        return comprehension_parts(comprehension->generators, false, *this, [&] {
          this->walk(comprehension->key);
          this->walk(comprehension->value);
        });
      }
      default: return this->expression_children(node);
    }
  }

  // Each operand runs only where the ones before did not decide the result;
  // a constant decides it, or never does.
  void boolean_operation(pyparse::BoolOpExpr* operation) {
    const bool is_and = operation->op == pyparse::BoolOperator::And;
    std::optional<BindingFlow::Maybe> decided_here;
    pyparse::Seq<pyparse::Expr*>& values = operation->values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      this->walk(values[i]);
      if (i + 1 == values.size()) break;
      const Truth truth = constant_truth(values[i]);
      if (truth == (is_and ? Truth::kTrue : Truth::kFalse)) continue;  // the next one runs
      if (decided_here) {
        flow_.may_stop_here(*decided_here);
      } else {
        decided_here = flow_.maybe();
      }
      if (truth != Truth::kUnknown) {  // the rest never runs
        flow_.stop();
        unreachable([&] {
          for (std::size_t rest = i + 1; rest < values.size(); ++rest) this->walk(values[rest]);
        });
        break;
      }
    }
    if (decided_here) flow_.end_maybe(*decided_here);
  }

  // The first of `values` from `first` on runs; each later one only where
  // the one before did not decide.
  void each_may_stop(pyparse::Seq<pyparse::Expr*>& values, std::size_t first) {
    if (first >= values.size()) return;
    this->walk(values[first]);
    if (first + 1 == values.size()) return;
    BindingFlow::Maybe rest = flow_.maybe();
    for (std::size_t i = first + 1; i < values.size(); ++i) {
      if (i > first + 1) flow_.may_stop_here(rest);
      this->walk(values[i]);
    }
    flow_.end_maybe(rest);
  }

 private:
  struct Step {  // of a comprehension: a loop, or an `if` that guards the rest
    bool is_loop;
    BindingFlow::Loop loop;
    BindingFlow::Maybe maybe;
  };

  BindingFlow& flow_;
  const ModuleFacts& module_;
  bool deferred_annotations_;
  bool root_in_function_;
  bool evaluated_ = true;
  std::vector<PartScope> scopes_;
  std::vector<int> catching_{0};  // per open scope: the `try` and `with` bodies around the code that may catch
  std::vector<Step> steps_;
  Completion completion_;
};

}  // namespace velmora::hygiene
