#include "materialize_ir/passes/external_binding.h"

#include <string>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "template_syntax/marker_callees.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

bool is_loaded_name(const Expr* expression, std::string_view name) {
  return expression->kind == ExprKind::Name && as<NameExpr>(expression)->id == name &&
         as<NameExpr>(expression)->ctx == ExprContext::Load;
}

// velmora_bind_external(name): one positional argument, the loaded name, no keywords.
bool is_bind_marker_call(const Expr* expression, std::string_view name) {
  if (expression->kind != ExprKind::Call) return false;
  const auto* call = as<CallExpr>(expression);
  return callee_is(call, marker::kBindExternal) && call->args.size() == 1 && call->keywords.empty() &&
         is_loaded_name(call->args[0], name);
}

bool is_bind_marker_statement(const Stmt* statement, std::string_view name) {
  return statement->kind == StmtKind::Expr && is_bind_marker_call(as<ExprStmt>(statement)->value, name);
}

bool optional_binds(const Expr* expression, std::string_view name) {
  return expression && expression_binds_name(expression, name);
}

bool any_binds(const Seq<Expr*>& list, std::string_view name) {
  for (const Expr* element : list) {
    if (expression_binds_name(element, name)) return true;
  }
  return false;
}

class ExternalBinding : public ChildVisitor<ExternalBinding> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = false;

  ExternalBinding(Arena& arena, std::string_view name, const Expr& literal)
      : arena_(arena), name_(name), literal_(literal) {}

  std::uint64_t count() const { return count_; }

 private:
  friend class ChildVisitor<ExternalBinding>;

  // A declaration statement goes, unless it is its list's only statement:
  // then its call becomes the literal.
  void suite(Seq<Stmt*>& list, bool required) {
    bool one_marker = list.size() == 1 && is_bind_marker_statement(list[0], name_);
    std::uint32_t kept = 0;
    for (Stmt* statement : list) {
      if (!one_marker && is_bind_marker_statement(statement, name_)) {
        ++count_;
        continue;
      }
      walk(statement);
      list[kept++] = statement;
    }
    bool emptied = kept == 0 && list.count > 0;
    list.count = kept;
    if (emptied && required) keep_suite_non_empty(list, arena_);
  }

  // Where the name is bound locally (parameters or assignments of a def, a
  // class body's assignments, a loop target, a case pattern, a handler name),
  // the region it is bound in is not entered: nothing there refers to the
  // external name.
  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(node);
        if (!arguments_bind_name(*function->args, name_) && !statements_bind_name(function->body, name_)) break;
        walk_each(function->decorator_list);
        parameters(*function->args);
        walk_optional(function->returns);
        type_param_bounds(function->type_params);
        return;
      }
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        if (!statements_bind_name(klass->body, name_)) break;
        walk_each(klass->decorator_list);
        walk_each(klass->bases);
        for (Keyword* keyword : klass->keywords) walk(keyword->value);
        type_param_bounds(klass->type_params);
        return;
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        if (!target_binds_name(loop->target, name_)) break;
        walk(loop->target);
        walk(loop->iter);
        return;
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        walk(match->subject);
        for (MatchCase& match_case : match->cases) {
          if (pattern_binds_name(match_case.pattern, name_)) continue;
          walk_optional(match_case.guard);
          suite(match_case.body, true);
        }
        return;
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        suite(block->body, true);
        for (ExceptHandler* handler : block->handlers) {
          walk_optional(handler->type);
          if (handler->name != name_) suite(handler->body, true);
        }
        suite(block->orelse, false);
        suite(block->finalbody, finally_block_required(*block));
        return;
      }
      default:
        break;
    }
    statement_children(node);
  }

  void expression(Expr*& slot) {
    if (slot->kind == ExprKind::Call && fill_external_keyword(as<CallExpr>(slot))) {
      ++count_;
      return;
    }
    if (is_bind_marker_call(slot, name_) || is_loaded_name(slot, name_)) {
      slot = clone_expr(&literal_, arena_);
      ++count_;
      return;
    }
    switch (slot->kind) {
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(slot);
        parameters(*lambda->args);
        if (!arguments_bind_name(*lambda->args, name_)) walk(lambda->body);
        return;
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        if (!scoped_generators(comprehension->generators)) walk(comprehension->elt);
        return;
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        if (!scoped_generators(comprehension->generators)) {
          walk(comprehension->key);
          walk(comprehension->value);
        }
        return;
      }
      default:
        expression_children(slot);
        return;
    }
  }

  // velmora_ref(..., external=name) takes the literal as its last positional argument.
  bool fill_external_keyword(CallExpr* call) {
    if (call->keywords.empty() || !callee_is(call, marker::kRef)) return false;
    for (std::uint32_t i = 0; i < call->keywords.count; ++i) {
      Keyword* keyword = call->keywords[i];
      if (keyword->arg != "external") continue;
      const Expr* subject = keyword->value;
      if (subject->kind == ExprKind::Call) {
        const auto* marker = as<CallExpr>(subject);
        if (!callee_is(marker, marker::kBindExternal) || marker->args.size() != 1 || !marker->keywords.empty() ||
            marker->args[0]->kind != ExprKind::Name) {
          return false;
        }
        subject = marker->args[0];
      }
      if (!is_loaded_name(subject, name_)) return false;
      call->keywords.erase(i);
      call->args.push_back(arena_, clone_expr(&literal_, arena_));
      return true;
    }
    return false;
  }

  // Generators in order, iter before target; a target binding the name
  // shadows everything after it. Returns whether one did.
  bool scoped_generators(Seq<Comprehension>& list) {
    for (Comprehension& generator : list) {
      walk(generator.iter);
      walk(generator.target);
      if (target_binds_name(generator.target, name_)) return true;
      walk_each(generator.ifs);
    }
    return false;
  }

  Arena& arena_;
  std::string_view name_;
  const Expr& literal_;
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
  ExternalBinding binding(arena, name, literal);
  binding.walk_statements(statements);
  return binding.count();
}

bool target_binds_name(const Expr* target, std::string_view name) {
  stack_guard_check();
  while (target->kind == ExprKind::Starred) target = as<StarredExpr>(target)->value;
  if (target->kind == ExprKind::Name) {
    const auto* node = as<NameExpr>(target);
    return node->id == name && node->ctx != ExprContext::Load;
  }
  if (target->kind == ExprKind::List || target->kind == ExprKind::Tuple) {
    for (const Expr* element : as<SequenceExpr>(target)->elts) {
      if (target_binds_name(element, name)) return true;
    }
  }
  return false;
}

bool arguments_bind_name(const Arguments& parameters, std::string_view name) {
  for (const auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
    for (const ParameterEntry& entry : *list) {
      if (entry.parameter->arg == name) return true;
    }
  }
  return (parameters.vararg && parameters.vararg->arg == name) || (parameters.kwarg && parameters.kwarg->arg == name);
}

bool pattern_binds_name(const Pattern* pattern, std::string_view name) {
  stack_guard_check();
  auto any = [&](const Seq<Pattern*>& list) {
    for (const Pattern* element : list) {
      if (pattern_binds_name(element, name)) return true;
    }
    return false;
  };
  switch (pattern->kind) {
    case PatternKind::MatchValue:
    case PatternKind::MatchSingleton: return false;
    case PatternKind::MatchSequence:
    case PatternKind::MatchOr: return any(as<MatchSequencePattern>(pattern)->patterns);
    case PatternKind::MatchMapping: {
      const auto* mapping = as<MatchMappingPattern>(pattern);
      return mapping->rest == name || any(mapping->patterns);
    }
    case PatternKind::MatchClass: {
      const auto* klass = as<MatchClassPattern>(pattern);
      return any(klass->patterns) || any(klass->kwd_patterns);
    }
    case PatternKind::MatchStar: return as<MatchStarPattern>(pattern)->name == name;
    case PatternKind::MatchAs: {
      const auto* capture = as<MatchAsPattern>(pattern);
      if (capture->name == name) return true;
      return capture->pattern && pattern_binds_name(capture->pattern, name);
    }
  }
  return false;
}

bool expression_binds_name(const Expr* expression, std::string_view name) {
  stack_guard_check();
  if (expression->kind == ExprKind::NamedExpr && target_binds_name(as<NamedExprExpr>(expression)->target, name)) {
    return true;
  }
  bool found = false;
  for_each_child_expression(const_cast<Expr*>(expression), [&](Expr*& child) {
    found = found || expression_binds_name(child, name);
  });
  return found;
}

bool statements_bind_name(const Seq<Stmt*>& statements, std::string_view name) {
  for (const Stmt* node : statements) {
    stack_guard_check();
    bool binds = false;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        const auto* function = as<FunctionDefStmt>(node);
        binds = function->name == name || any_binds(function->decorator_list, name) ||
                optional_binds(function->returns, name);
        break;
      }
      case StmtKind::ClassDef: {
        const auto* klass = as<ClassDefStmt>(node);
        binds = klass->name == name || any_binds(klass->decorator_list, name) || any_binds(klass->bases, name);
        for (const Keyword* keyword : klass->keywords) binds = binds || expression_binds_name(keyword->value, name);
        break;
      }
      case StmtKind::Return: binds = optional_binds(as<ReturnStmt>(node)->value, name); break;
      case StmtKind::Expr: binds = expression_binds_name(as<ExprStmt>(node)->value, name); break;
      case StmtKind::Delete:
        for (const Expr* target : as<DeleteStmt>(node)->targets) binds = binds || target_binds_name(target, name);
        break;
      case StmtKind::Assign: {
        const auto* assign = as<AssignStmt>(node);
        for (const Expr* target : assign->targets) binds = binds || target_binds_name(target, name);
        binds = binds || expression_binds_name(assign->value, name);
        break;
      }
      case StmtKind::TypeAlias: {
        const auto* alias = as<TypeAliasStmt>(node);
        binds = target_binds_name(alias->name, name) || expression_binds_name(alias->value, name);
        break;
      }
      case StmtKind::AugAssign: {
        const auto* assign = as<AugAssignStmt>(node);
        binds = target_binds_name(assign->target, name) || expression_binds_name(assign->value, name);
        break;
      }
      case StmtKind::AnnAssign: {
        const auto* assign = as<AnnAssignStmt>(node);
        binds = target_binds_name(assign->target, name) || expression_binds_name(assign->annotation, name) ||
                optional_binds(assign->value, name);
        break;
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        const auto* loop = as<ForStmt>(node);
        binds = expression_binds_name(loop->iter, name) || statements_bind_name(loop->body, name) ||
                statements_bind_name(loop->orelse, name);
        break;
      }
      case StmtKind::While: {
        const auto* loop = as<WhileStmt>(node);
        binds = expression_binds_name(loop->test, name) || statements_bind_name(loop->body, name) ||
                statements_bind_name(loop->orelse, name);
        break;
      }
      case StmtKind::If: {
        const auto* branch = as<IfStmt>(node);
        binds = expression_binds_name(branch->test, name) || statements_bind_name(branch->body, name) ||
                statements_bind_name(branch->orelse, name);
        break;
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        const auto* with = as<WithStmt>(node);
        for (const WithItem& item : with->items) {
          binds = binds || expression_binds_name(item.context_expr, name) ||
                  (item.optional_vars && target_binds_name(item.optional_vars, name));
        }
        binds = binds || statements_bind_name(with->body, name);
        break;
      }
      case StmtKind::Match: {
        const auto* match = as<MatchStmt>(node);
        binds = expression_binds_name(match->subject, name);
        for (const MatchCase& match_case : match->cases) {
          binds = binds || pattern_binds_name(match_case.pattern, name) || optional_binds(match_case.guard, name) ||
                  statements_bind_name(match_case.body, name);
        }
        break;
      }
      case StmtKind::Raise: {
        const auto* raise = as<RaiseStmt>(node);
        binds = optional_binds(raise->exc, name) || optional_binds(raise->cause, name);
        break;
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        const auto* block = as<TryStmt>(node);
        binds = statements_bind_name(block->body, name);
        for (const ExceptHandler* handler : block->handlers) {
          binds = binds || optional_binds(handler->type, name) || statements_bind_name(handler->body, name);
        }
        binds = binds || statements_bind_name(block->orelse, name) || statements_bind_name(block->finalbody, name);
        break;
      }
      case StmtKind::Assert: {
        const auto* assertion = as<AssertStmt>(node);
        binds = expression_binds_name(assertion->test, name) || optional_binds(assertion->msg, name);
        break;
      }
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          binds = binds || (alias->asname ? *alias->asname == name : alias->name.substr(0, alias->name.find('.')) == name);
        }
        break;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) {
          binds = binds || (alias->asname ? *alias->asname : alias->name) == name;
        }
        break;
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        break;
    }
    if (binds) return true;
  }
  return false;
}

}  // namespace velmora
