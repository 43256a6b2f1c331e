#include "materialize_ir/passes/external_binding.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

// The name `velmora_bind_external(name)` binds (one positional argument, the
// loaded name, no keywords); null for any other expression.
const NameExpr* bound_external(const Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  const auto* call = as<CallExpr>(expression);
  if (!callee_is(call, marker::kBindExternal) || call->args.size() != 1 || !call->keywords.empty()) return nullptr;
  const Expr* argument = call->args[0];
  if (argument->kind != ExprKind::Name || as<NameExpr>(argument)->ctx != ExprContext::Load) return nullptr;
  return as<NameExpr>(argument);
}

// ---------------------------------------------------------------- bound names
// The names code binds where the substitution asks whether a body refers to
// its own, each given to `visit` (repeats included).

template <class Visit>
void target_names(const Expr* target, Visit& visit) {
  stack_guard_check();
  while (target->kind == ExprKind::Starred) target = as<StarredExpr>(target)->value;
  if (target->kind == ExprKind::Name) {
    if (as<NameExpr>(target)->ctx != ExprContext::Load) visit(as<NameExpr>(target)->id);
  } else if (target->kind == ExprKind::List || target->kind == ExprKind::Tuple) {
    for (const Expr* element : as<SequenceExpr>(target)->elts) target_names(element, visit);
  }
}

// The targets of `:=`: the expression's own, and those of the
// comprehensions it holds, which bind in the scope around them (a lambda's
// bind in the lambda).
template <class Visit>
void walrus_names(const Expr* expression, Visit& visit) {
  stack_guard_check();
  if (!expression) return;
  if (expression->kind == ExprKind::NamedExpr) target_names(as<NamedExprExpr>(expression)->target, visit);
  auto each = [&](Expr*& child) { walrus_names(child, visit); };
  for_each_child_expression(const_cast<Expr*>(expression), each, [&](Expr* scope) {
    if (scope->kind == ExprKind::Lambda) return;
    Seq<Comprehension>* generators;
    if (scope->kind == ExprKind::DictComp) {
      auto* comprehension = as<DictCompExpr>(scope);
      each(comprehension->key);
      each(comprehension->value);
      generators = &comprehension->generators;
    } else {
      auto* comprehension = as<ComprehensionExpr>(scope);
      each(comprehension->elt);
      generators = &comprehension->generators;
    }
    for (Comprehension& loop : *generators) {
      each(loop.iter);
      for (Expr*& condition : loop.ifs) each(condition);
    }
  });
}

template <class Visit>
void walrus_names(const Seq<Expr*>& expressions, Visit& visit) {
  for (const Expr* expression : expressions) walrus_names(expression, visit);
}

template <class Visit>
void pattern_names(const Pattern* pattern, Visit& visit) {
  stack_guard_check();
  auto all = [&](const Seq<Pattern*>& patterns) {
    for (const Pattern* element : patterns) pattern_names(element, visit);
  };
  switch (pattern->kind) {
    case PatternKind::MatchValue:
    case PatternKind::MatchSingleton: return;
    case PatternKind::MatchSequence:
    case PatternKind::MatchOr: return all(as<MatchSequencePattern>(pattern)->patterns);
    case PatternKind::MatchMapping:
      if (as<MatchMappingPattern>(pattern)->rest) visit(*as<MatchMappingPattern>(pattern)->rest);
      return all(as<MatchMappingPattern>(pattern)->patterns);
    case PatternKind::MatchClass:
      all(as<MatchClassPattern>(pattern)->patterns);
      return all(as<MatchClassPattern>(pattern)->kwd_patterns);
    case PatternKind::MatchStar:
      if (as<MatchStarPattern>(pattern)->name) visit(*as<MatchStarPattern>(pattern)->name);
      return;
    case PatternKind::MatchAs: {
      const auto* capture = as<MatchAsPattern>(pattern);
      if (capture->name) visit(*capture->name);
      if (capture->pattern) pattern_names(capture->pattern, visit);
      return;
    }
  }
}

// A body's own bindings at any depth of its blocks: names of defs and
// classes (not their bodies), targets, imports, patterns and `:=`. A `for`
// target and a handler's name bind only their own blocks, which the
// substitution leaves by themselves.
template <class Visit>
void statement_names(const Seq<Stmt*>& statements, Visit& visit) {
  for (const Stmt* node : statements) {
    stack_guard_check();
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        const auto* function = as<FunctionDefStmt>(node);
        visit(function->name);
        walrus_names(function->decorator_list, visit);
        walrus_names(function->returns, visit);
        break;
      }
      case StmtKind::ClassDef: {
        const auto* klass = as<ClassDefStmt>(node);
        visit(klass->name);
        walrus_names(klass->decorator_list, visit);
        walrus_names(klass->bases, visit);
        for (const Keyword* keyword : klass->keywords) walrus_names(keyword->value, visit);
        break;
      }
      case StmtKind::Return: walrus_names(as<ReturnStmt>(node)->value, visit); break;
      case StmtKind::Expr: walrus_names(as<ExprStmt>(node)->value, visit); break;
      case StmtKind::Delete:
        for (const Expr* target : as<DeleteStmt>(node)->targets) target_names(target, visit);
        break;
      case StmtKind::Assign:
        for (const Expr* target : as<AssignStmt>(node)->targets) target_names(target, visit);
        walrus_names(as<AssignStmt>(node)->value, visit);
        break;
      case StmtKind::TypeAlias:
        target_names(as<TypeAliasStmt>(node)->name, visit);
        walrus_names(as<TypeAliasStmt>(node)->value, visit);
        break;
      case StmtKind::AugAssign:
        target_names(as<AugAssignStmt>(node)->target, visit);
        walrus_names(as<AugAssignStmt>(node)->value, visit);
        break;
      case StmtKind::AnnAssign: {
        const auto* assign = as<AnnAssignStmt>(node);
        target_names(assign->target, visit);
        walrus_names(assign->annotation, visit);
        walrus_names(assign->value, visit);
        break;
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        const auto* loop = as<ForStmt>(node);
        walrus_names(loop->iter, visit);
        statement_names(loop->body, visit);
        statement_names(loop->orelse, visit);
        break;
      }
      case StmtKind::While: {
        const auto* loop = as<WhileStmt>(node);
        walrus_names(loop->test, visit);
        statement_names(loop->body, visit);
        statement_names(loop->orelse, visit);
        break;
      }
      case StmtKind::If: {
        const auto* branch = as<IfStmt>(node);
        walrus_names(branch->test, visit);
        statement_names(branch->body, visit);
        statement_names(branch->orelse, visit);
        break;
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        const auto* with = as<WithStmt>(node);
        for (const WithItem& item : with->items) {
          walrus_names(item.context_expr, visit);
          if (item.optional_vars) target_names(item.optional_vars, visit);
        }
        statement_names(with->body, visit);
        break;
      }
      case StmtKind::Match: {
        const auto* match = as<MatchStmt>(node);
        walrus_names(match->subject, visit);
        for (const MatchCase& match_case : match->cases) {
          pattern_names(match_case.pattern, visit);
          walrus_names(match_case.guard, visit);
          statement_names(match_case.body, visit);
        }
        break;
      }
      case StmtKind::Raise:
        walrus_names(as<RaiseStmt>(node)->exc, visit);
        walrus_names(as<RaiseStmt>(node)->cause, visit);
        break;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        const auto* block = as<TryStmt>(node);
        statement_names(block->body, visit);
        for (const ExceptHandler* handler : block->handlers) {
          walrus_names(handler->type, visit);
          statement_names(handler->body, visit);
        }
        statement_names(block->orelse, visit);
        statement_names(block->finalbody, visit);
        break;
      }
      case StmtKind::Assert:
        walrus_names(as<AssertStmt>(node)->test, visit);
        walrus_names(as<AssertStmt>(node)->msg, visit);
        break;
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          visit(alias->asname ? *alias->asname : alias->name.substr(0, alias->name.find('.')));
        }
        break;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) visit(alias->asname ? *alias->asname : alias->name);
        break;
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        break;
    }
  }
}

// ---------------------------------------------------------------- the walk

// Whether an expression holds `:=` anywhere.
class AssignmentExpressions : public ChildVisitor<AssignmentExpressions> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  static bool in(const Expr* expression) {
    AssignmentExpressions search;
    Expr* root = const_cast<Expr*>(expression);
    search.walk(root);
    return search.found_;
  }

 private:
  friend class ChildVisitor<AssignmentExpressions>;

  void expression(Expr*& slot) {
    if (slot->kind == ExprKind::NamedExpr) found_ = true;
    if (!found_) expression_children(slot);
  }

  bool found_ = false;
};

// Whether an external acts in one walk with the others of a run exactly as
// it would after them in a walk of its own: substituted, its literal binds
// no name a later external would see bound (it holds no `:=`), stands as no
// marker call (a statement of it would be a marker statement) and as no
// marker call's callee, and its name is no marker callee's.
bool acts_in_a_run(const ExternalValue& external) {
  const Expr* literal = external.literal;
  if (is_one_of(external.name, {marker::kBindExternal, marker::kRef})) return false;
  if (is_one_of(spelled_name(literal), {marker::kBindExternal, marker::kRef})) return false;
  if (literal->kind == ExprKind::Call && callee_is(as<CallExpr>(literal), marker::kBindExternal)) return false;
  return !AssignmentExpressions::in(literal);
}

// The substitutions of a run of externals in one walk, each as it acts in
// turn on what the ones before it left. At each place the walk knows which
// externals act there: none of a name that a scope around it binds (its
// `shadowed`), only those after the one whose literal is being walked (a
// name that literal holds is the later externals'), and none that filled
// the `velmora_ref` call whose other parts are being walked.
class Substitution : public ChildVisitor<Substitution> {
 public:
  // Defs, classes, lambdas, comprehensions and `type` aliases are walked
  // through code_parts.h; these name what the default walk of the rest visits.
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = false;

  Substitution(Arena& arena, std::span<const ExternalValue> externals, ExpressionOrigins* origins)
      : arena_(arena), externals_(externals), origins_(origins) {
    name_of_.reserve(externals.size());
    for (std::uint32_t index = 0; index < externals.size(); ++index) {
      const auto [entry, added] = ids_.try_emplace(externals[index].name, std::uint32_t(names_.size()));
      if (added) names_.emplace_back();
      names_[entry->second].externals.push_back(index);
      name_of_.push_back(entry->second);
    }
    live_ = names_.size();
  }

  std::uint64_t count() const { return count_; }

  // ------------------------------------------------ code_parts.h's visitor

  void evaluate(Expr*& slot) {
    if (live_) walk(slot);
  }
  void annotation(Expr*& slot, Runs) { evaluate(slot); }
  std::size_t open(PartScope scope, std::string_view) {
    const std::size_t mark = undo_.size();
    // A lambda's body refers to its own where it binds the name by `:=`.
    if (scope == PartScope::kLambdaBody) {
      auto own = [this](std::string_view name) { shadow(name); };
      walrus_names(lambdas_.back()->body, own);
    }
    return mark;
  }
  void close(std::size_t mark) { restore(mark); }
  void type_param(TypeParam& param) { shadow(param.name); }
  void parameter(Arg& parameter) { shadow(parameter.arg); }
  // A def's or class's body refers to its own where it binds the name.
  void body(Seq<Stmt*>& statements) {
    auto own = [this](std::string_view name) { shadow(name); };
    statement_names(statements, own);
    suite(statements, true);
  }
  void named(Text&) {}
  // Iterables and conditions are walked in turn: a target of the name takes
  // it over for everything after it.
  void iteration(Comprehension& loop, bool first) {
    if (!first) evaluate(loop.iter);
    evaluate(loop.target);
    auto own = [this](std::string_view name) { shadow(name); };
    target_names(loop.target, own);
  }
  void condition(Expr*& slot) { evaluate(slot); }
  void iterations_end(std::size_t) {}

 private:
  friend class ChildVisitor<Substitution>;

  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Name {
    std::vector<std::uint32_t> externals;  // ascending
    bool shadowed = false;
  };

  // A declaration statement goes: of each name, the first external that
  // acts here removes them all, unless one is then its list's only
  // statement, whose call becomes the literal.
  void suite(Seq<Stmt*>& list, bool required) {
    if (!live_) return;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> markers;  // the external that acts on it, its position
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (list[at]->kind != StmtKind::Expr) continue;
      const NameExpr* bound = bound_external(as<ExprStmt>(list[at])->value);
      if (!bound) continue;
      const std::uint32_t index = acting(bound->id);
      if (index != kNone) markers.emplace_back(index, at);
    }
    if (markers.empty()) {
      for (Stmt* statement : list) walk(statement);
      return;
    }
    std::sort(markers.begin(), markers.end());
    std::vector<bool> removed(list.count, false);
    std::size_t left = list.count;
    for (std::size_t first = 0; first < markers.size();) {
      std::size_t end = first;
      while (end < markers.size() && markers[end].first == markers[first].first) ++end;
      if (left == 1 && end - first == 1) break;  // now its list's only statement
      left -= end - first;
      for (; first < end; ++first) removed[markers[first].second] = true;
    }
    std::uint32_t kept = 0;
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (removed[at]) {
        ++count_;
        continue;
      }
      Stmt* statement = list[at];
      walk(statement);
      list[kept++] = statement;
    }
    const bool emptied = kept == 0 && list.count > 0;
    list.count = kept;
    if (emptied && required) keep_suite_non_empty(list, arena_);
  }

  // Where a `for` target, a case's pattern or a handler's name binds the
  // name, the block it binds refers to its own.
  void statement(Stmt* node) {
    auto own = [this](std::string_view name) { shadow(name); };
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def_parts(*as<FunctionDefStmt>(node), false, *this);
      case StmtKind::ClassDef: return class_def_parts(*as<ClassDefStmt>(node), *this);
      case StmtKind::TypeAlias: return type_alias_parts(*as<TypeAliasStmt>(node), *this);
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        walk(loop->target);
        walk(loop->iter);
        const std::size_t mark = undo_.size();
        target_names(loop->target, own);
        suite(loop->body, true);
        suite(loop->orelse, false);
        return restore(mark);
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        walk(match->subject);
        for (MatchCase& match_case : match->cases) {
          const std::size_t mark = undo_.size();
          pattern_names(match_case.pattern, own);
          if (match_case.guard) evaluate(match_case.guard);
          suite(match_case.body, true);
          restore(mark);
        }
        return;
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        suite(block->body, true);
        for (ExceptHandler* handler : block->handlers) {
          walk_optional(handler->type);
          const std::size_t mark = undo_.size();
          if (handler->name) shadow(*handler->name);
          suite(handler->body, true);
          restore(mark);
        }
        suite(block->orelse, false);
        suite(block->finalbody, finally_block_required(*block));
        return;
      }
      default: return statement_children(node);
    }
  }

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::Name: {
        const auto* name = as<NameExpr>(slot);
        if (name->ctx != ExprContext::Load) return;
        if (const std::uint32_t index = acting(name->id); index != kNone) substitute(slot, index);
        return;
      }
      case ExprKind::Call: return call(slot);
      case ExprKind::Lambda:
        lambdas_.push_back(as<LambdaExpr>(slot));
        lambda_parts(*lambdas_.back(), *this);
        lambdas_.pop_back();
        return;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        return comprehension_parts(comprehension->generators, slot->kind == ExprKind::GeneratorExp, *this,
                                   [&] { evaluate(comprehension->elt); });
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        return comprehension_parts(comprehension->generators, false, *this, [&] {
          evaluate(comprehension->key);
          evaluate(comprehension->value);
        });
      }
      default: return expression_children(slot);
    }
  }

  void call(Expr*& slot) {
    auto* call = as<CallExpr>(slot);
    if (const NameExpr* bound = bound_external(call)) {
      if (const std::uint32_t index = acting(bound->id); index != kNone) return substitute(slot, index);
      return expression_children(slot);
    }
    if (!call->keywords.empty() && callee_is(call, marker::kRef)) {
      const auto externals = std::count_if(call->keywords.begin(), call->keywords.end(),
                                           [](const Keyword* keyword) { return keyword->arg == "external"; });
      if (externals > 1 && only_ == kNone) return one_at_a_time(slot);
      if (externals > 0 && fill(call)) return;
    }
    expression_children(slot);
  }

  // velmora_ref(..., external=name) takes the literal as its last positional
  // argument: the call's first `external` keyword decides.
  bool fill(CallExpr* call) {
    for (std::uint32_t i = 0; i < call->keywords.count; ++i) {
      Keyword* keyword = call->keywords[i];
      if (keyword->arg != "external") continue;
      const Expr* subject = keyword->value;
      const NameExpr* name = subject->kind == ExprKind::Call ? bound_external(subject)
                             : subject->kind == ExprKind::Name && as<NameExpr>(subject)->ctx == ExprContext::Load
                                 ? as<NameExpr>(subject)
                                 : nullptr;
      if (!name) return false;
      const std::uint32_t index = acting(name->id);
      if (index == kNone) return false;
      call->keywords.erase(i);
      call->args.push_back(arena_, literal_for(index, subject));
      ++count_;
      // The rest of the call is the other externals'; the literal, those after it.
      excluded_.push_back(index);
      walk(call->func);
      for (std::uint32_t k = 0; k + 1 < call->args.count; ++k) walk(call->args[k]);
      for (Keyword* other : call->keywords) walk(other->value);
      excluded_.pop_back();
      after(index, call->args[call->args.count - 1]);
      return true;
    }
    return false;
  }

  // A `velmora_ref` call of several `external` keywords: each external that
  // fills one makes the next keyword the first, which one walk cannot
  // follow. The externals act on it one after the other.
  void one_at_a_time(Expr*& slot) {
    for (std::uint32_t index = first_; index < externals_.size(); ++index) {
      if (names_[name_of_[index]].shadowed || !acts(index)) continue;
      only_ = index;
      walk(slot);
      only_ = kNone;
    }
  }

  void substitute(Expr*& slot, std::uint32_t index) {
    slot = literal_for(index, slot);
    ++count_;
    after(index, slot);
  }

  Expr* literal_for(std::uint32_t index, const Expr* stood) {
    Expr* literal = clone_expr(externals_[index].literal, arena_);
    if (origins_) origins_->note_substitute(literal, stood);
    return literal;
  }

  // What a literal holds is for the externals after the one that put it there.
  void after(std::uint32_t index, Expr*& literal) {
    if (index + 1 >= externals_.size() || only_ != kNone) return;
    const std::uint32_t outer = first_;
    first_ = index + 1;
    walk(literal);
    first_ = outer;
  }

  // The external that substitutes `name` here: the first of that name that
  // acts here; kNone where none does.
  std::uint32_t acting(std::string_view name) const {
    const std::uint32_t id = name_id(name);
    if (id == kNone || names_[id].shadowed) return kNone;
    const std::vector<std::uint32_t>& of_name = names_[id].externals;
    for (auto at = std::lower_bound(of_name.begin(), of_name.end(), first_); at != of_name.end(); ++at) {
      if (acts(*at)) return *at;
    }
    return kNone;
  }
  bool acts(std::uint32_t index) const {
    if (only_ != kNone && index != only_) return false;
    return std::find(excluded_.begin(), excluded_.end(), index) == excluded_.end();
  }
  std::uint32_t name_id(std::string_view name) const {
    if (names_.size() == 1) return name == externals_[0].name ? 0 : kNone;
    const auto found = ids_.find(name);
    return found == ids_.end() ? kNone : found->second;
  }

  void shadow(std::string_view name) {
    const std::uint32_t id = name_id(name);
    if (id == kNone || names_[id].shadowed) return;
    names_[id].shadowed = true;
    undo_.push_back(id);
    --live_;
  }
  void restore(std::size_t mark) {
    for (; undo_.size() > mark; undo_.pop_back()) {
      names_[undo_.back()].shadowed = false;
      ++live_;
    }
  }

  Arena& arena_;
  std::span<const ExternalValue> externals_;
  ExpressionOrigins* origins_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<Name> names_;
  std::vector<std::uint32_t> name_of_;  // per external
  std::size_t live_ = 0;               // names not shadowed here
  std::vector<std::uint32_t> undo_;    // names shadowed in the scopes open, in order
  std::uint32_t first_ = 0;            // the first external that acts here
  std::vector<std::uint32_t> excluded_;
  std::uint32_t only_ = kNone;
  std::vector<LambdaExpr*> lambdas_;  // being walked, innermost last
  std::uint64_t count_ = 0;
};

}  // namespace

ExternalLiteral parse_external_literal(std::string_view text) {
  ExternalLiteral literal;
  if (!text.empty() && text.back() == '\n') {
    literal.source = parse_engine_text(text, kExternalSourcePath);
  } else {
    std::string terminated(text);
    terminated += '\n';
    literal.source = parse_engine_text(terminated, kExternalSourcePath);
  }
  if (literal.source.body.size() != 1) schema_fail("external literal source must contain exactly one expression");
  const Stmt* statement = literal.source.body[0];
  if (statement->kind != StmtKind::Expr) schema_fail("external literal source must be an expression");
  literal.expression = as<ExprStmt>(statement)->value;
  return literal;
}

std::uint64_t bind_external_in_statements(Seq<Stmt*>& statements, Arena& arena, std::string_view name,
                                          const Expr& literal, bool shadowed) {
  if (shadowed) return 0;
  const ExternalValue external{name, &literal};
  Substitution substitution(arena, {&external, 1}, nullptr);
  substitution.walk_statements(statements);
  return substitution.count();
}

std::uint64_t bind_externals_in_statements(Seq<Stmt*>& statements, Arena& arena,
                                           std::span<const ExternalValue> externals, ExpressionOrigins* origins) {
  std::uint64_t count = 0;
  for (std::size_t first = 0; first < externals.size();) {
    std::size_t end = first + 1;
    if (acts_in_a_run(externals[first])) {
      while (end < externals.size() && acts_in_a_run(externals[end])) ++end;
    }
    Substitution substitution(arena, externals.subspan(first, end - first), origins);
    substitution.walk_statements(statements);
    count += substitution.count();
    first = end;
  }
  return count;
}

}  // namespace velmora
