/*
 * Replaces one external name by a literal expression across a statement tree and counts the
 * replacements. ExternalBinding walks statements and expressions recursively. Each loaded use of
 * the name, and each bind marker call wrapping it, gets its own clone of the literal. A ref marker
 * call whose `external` keyword names it instead receives the literal as an extra positional
 * argument. Scopes that bind the name are passed as shadowed and left untouched, as decided by the
 * free *_binds_name functions; parse_external_literal builds the literal from the caller's text.
 */
#include "materialize_ir/external_binding.h"

#include <string>

#include "materialize_ir/empty_suite.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/marker_names.h"
#include "materialize_ir/schema_fail.h"
#include "template_extract/marker_vocabulary.h"
#include "template_extract/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

// Every direct child expression slot of a node, for the kinds whose children
// all count alike: not Lambda, the comprehensions, Name and Constant.
template <class Visit>
void for_each_child(Expr* node, Visit visit) {
  // `all` visits every element of a list in place; `present` skips null optional slots, so the
  // visitor never receives a null pointer.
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
      // A null key, which stands for a `**mapping` entry in Python's AST, is skipped; its value is
      // still visited through `values`.
      for (Expr*& key : as<DictExpr>(node)->keys) present(key);
      all(as<DictExpr>(node)->values);
      break;
    case ExprKind::Set: all(as<SetExpr>(node)->elts); break;
    case ExprKind::Await:
    // Await and YieldFrom are both read through AwaitExpr's `value` field.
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
      // Only keyword values are expression slots; the keyword names are not visited.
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
    // No children are visited for these kinds. Name and Constant are leaves; Lambda and the
    // comprehensions introduce bindings of their own, so ExternalBinding::expression handles them
    // itself and expression_binds_name does not look inside them.
    case ExprKind::Lambda:
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::DictComp:
    case ExprKind::GeneratorExp:
    case ExprKind::Name:
    case ExprKind::Constant:
      break;
  }
}

// Only a Load context counts as a use, so a stored or deleted Name with the same id is never
// replaced.
bool is_loaded_name(const Expr* expression, std::string_view name) {
  return expression->kind == ExprKind::Name && as<NameExpr>(expression)->id == name &&
         as<NameExpr>(expression)->ctx == ExprContext::Load;
}

// velmora_bind_external(name): one positional argument, the loaded name, no keywords.
bool is_bind_marker_call(const Expr* expression, std::string_view name) {
  // Matches only the marker called with exactly one positional argument that is a loaded Name
  // equal to `name` and no keywords; a marker wrapping another name returns false.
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

class ExternalBinding {
 public:
  ExternalBinding(Arena& arena, std::string_view name, const Expr& literal)
      : arena_(arena), name_(name), literal_(literal) {}

  // A shadowed list is left alone: nothing in it refers to the external name.
  std::uint64_t statements(Seq<Stmt*>& list, bool shadowed, bool required = false) {
    if (shadowed) return 0;
    // A list made of a single marker statement keeps it, so statement() turns it into the literal
    // as an expression statement: [marker] becomes [literal] with count 1. In any longer list,
    // marker statements are dropped and counted: [marker, x = 1] becomes [x = 1] with count 1.
    bool one_marker = list.size() == 1 && is_bind_marker_statement(list[0], name_);
    std::uint64_t count = 0;
    std::uint32_t kept = 0;
    for (Stmt* statement : list) {
      if (!one_marker && is_bind_marker_statement(statement, name_)) {
        ++count;
        continue;
      }
      count += this->statement(statement);
      // Compaction happens in place; kept never passes the loop's own index, so no statement that
      // has not been visited yet is overwritten.
      list[kept++] = statement;
    }
    // Because a single marker is kept, a list can only be emptied here when it held two or more
    // statements and all of them were markers. A required suite then gets `pass`, while the
    // module's own list may stay empty.
    bool emptied = kept == 0 && list.count > 0;
    list.count = kept;
    if (emptied && required) keep_suite_non_empty(list, arena_);
    return count;
  }

  std::uint64_t expression(Expr*& slot, bool shadowed) {
    if (shadowed) return 0;
    stack_guard_check();
    // The ref keyword case is tried first; a matching ref call returns 1 at once, and its other
    // children are not visited.
    if (slot->kind == ExprKind::Call && fill_external_keyword(as<CallExpr>(slot))) return 1;
    // Each occurrence gets a fresh clone in arena_, so no two slots share one node.
    if (is_bind_marker_call(slot, name_) || is_loaded_name(slot, name_)) {
      slot = clone_expr(&literal_, arena_);
      return 1;
    }
    switch (slot->kind) {
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(slot);
        // Defaults (and any annotations) are visited unshadowed, as they sit outside the lambda;
        // the body is shadowed when a lambda parameter has the name.
        return parameter_annotations(*lambda->args) + expression(lambda->body, arguments_bind_name(*lambda->args, name_));
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        bool bound = false;
        // generators reports in `bound` whether any generator target binds the name; the element
        // is then visited under that flag.
        std::uint64_t count = generators(comprehension->generators, bound);
        return count + expression(comprehension->elt, bound);
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        bool bound = false;
        std::uint64_t count = generators(comprehension->generators, bound);
        return count + expression(comprehension->key, bound) + expression(comprehension->value, bound);
      }
      default: {
        std::uint64_t count = 0;
        for_each_child(slot, [&](Expr*& child) { count += expression(child, false); });
        return count;
      }
    }
  }

  std::uint64_t statement(Stmt* node) {
    stack_guard_check();
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(node);
        std::uint64_t count = expressions(function->decorator_list) + parameter_annotations(*function->args) +
                              optional(function->returns) + type_param_bounds(function->type_params);
        // Decorators, annotations, defaults, the return annotation and type-parameter bounds are
        // visited unshadowed, as they sit outside the body. The body is skipped whole when a
        // parameter or any of its statements binds the name; a body emptied of marker statements
        // gets `pass`.
        bool shadowed = arguments_bind_name(*function->args, name_) || statements_bind_name(function->body, name_);
        return count + statements(function->body, shadowed, true);
      }
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        std::uint64_t count = expressions(klass->decorator_list) + expressions(klass->bases);
        for (Keyword* keyword : klass->keywords) count += expression(keyword->value, false);
        count += type_param_bounds(klass->type_params);
        // A class body is shadowed only by its own statements binding the name; bases, keywords
        // and decorators are always visited.
        return count + statements(klass->body, statements_bind_name(klass->body, name_), true);
      }
      case StmtKind::Return: return optional(as<ReturnStmt>(node)->value);
      case StmtKind::Delete: return expressions(as<DeleteStmt>(node)->targets);
      case StmtKind::Assign: {
        auto* assign = as<AssignStmt>(node);
        // Targets are visited as well: a stored Name is not replaced because only loaded names
        // qualify, but a loaded name inside a target, as in `a[name] = ...`, is.
        return expressions(assign->targets) + expression(assign->value, false);
      }
      case StmtKind::AugAssign: {
        auto* assign = as<AugAssignStmt>(node);
        return expression(assign->target, false) + expression(assign->value, false);
      }
      case StmtKind::AnnAssign: {
        auto* assign = as<AnnAssignStmt>(node);
        return expression(assign->target, false) + expression(assign->annotation, false) + optional(assign->value);
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        std::uint64_t count = expression(loop->target, false) + expression(loop->iter, false);
        // A target that binds the name leaves both the body and the else list untouched; the
        // target and the iterable are still visited. The else list is passed as not required,
        // because an empty orelse stands for no else clause.
        bool shadowed = target_binds_name(loop->target, name_);
        return count + statements(loop->body, shadowed, true) + statements(loop->orelse, shadowed);
      }
      case StmtKind::While: {
        auto* loop = as<WhileStmt>(node);
        return expression(loop->test, false) + statements(loop->body, false, true) + statements(loop->orelse, false);
      }
      case StmtKind::If: {
        auto* branch = as<IfStmt>(node);
        return expression(branch->test, false) + statements(branch->body, false, true) +
               statements(branch->orelse, false);
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        std::uint64_t count = 0;
        for (WithItem& item : with->items) count += expression(item.context_expr, false) + optional(item.optional_vars);
        return count + statements(with->body, false, true);
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        std::uint64_t count = expression(match->subject, false);
        for (MatchCase& match_case : match->cases) {
          // Each case's pattern decides shadowing for its own guard and body only; the subject is
          // visited unshadowed.
          bool shadowed = pattern_binds_name(match_case.pattern, name_);
          if (match_case.guard) count += expression(match_case.guard, shadowed);
          count += statements(match_case.body, shadowed, true);
        }
        return count;
      }
      case StmtKind::Raise: {
        auto* raise = as<RaiseStmt>(node);
        return optional(raise->exc) + optional(raise->cause);
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        std::uint64_t count = statements(block->body, false, true);
        for (ExceptHandler* handler : block->handlers) {
          count += optional(handler->type);
          // A handler whose `as` name equals the name leaves its body alone; its exception type is
          // still visited.
          count += statements(handler->body, handler->name == name_, true);
        }
        // orelse may become empty and gets no `pass`; finalbody is passed as required, so it is
        // refilled when emptied.
        return count + statements(block->orelse, false) + statements(block->finalbody, false, true);
      }
      case StmtKind::Assert: {
        auto* assertion = as<AssertStmt>(node);
        return expression(assertion->test, false) + optional(assertion->msg);
      }
      case StmtKind::Expr: return expression(as<ExprStmt>(node)->value, false);
      case StmtKind::TypeAlias:
      case StmtKind::Import:
      case StmtKind::ImportFrom:
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        // These kinds have no expression visited here, so they contribute nothing to the count.
        return 0;
    }
    // Reached only for a kind value outside the listed enumerators.
    return 0;
  }

 private:
  // velmora_ref(..., external=name) takes the literal as its last positional argument.
  bool fill_external_keyword(CallExpr* call) {
    // Only ref marker calls that have at least one keyword are considered.
    if (call->keywords.empty() || !callee_is(call, marker::kRef)) return false;
    for (std::uint32_t i = 0; i < call->keywords.count; ++i) {
      Keyword* keyword = call->keywords[i];
      if (keyword->arg != "external") continue;
      const Expr* subject = keyword->value;
      // The keyword value may be the bind marker wrapping a Name; that Name is taken as the
      // subject. Any other marker shape makes the whole call not match.
      if (subject->kind == ExprKind::Call) {
        const auto* marker = as<CallExpr>(subject);
        if (!callee_is(marker, marker::kBindExternal) || marker->args.size() != 1 || !marker->keywords.empty() ||
            marker->args[0]->kind != ExprKind::Name) {
          return false;
        }
        subject = marker->args[0];
      }
      // The first `external` keyword settles the result: if it does not name this loaded name,
      // false is returned without looking at later keywords.
      if (!is_loaded_name(subject, name_)) return false;
      // Example: ref(a, external=x) bound for x becomes ref(a, <literal>); the keyword is removed
      // and the literal is appended after the existing positional arguments.
      call->keywords.erase(i);
      call->args.push_back(arena_, clone_expr(&literal_, arena_));
      return true;
    }
    return false;
  }

  std::uint64_t optional(Expr*& slot) { return slot ? expression(slot, false) : 0; }

  std::uint64_t expressions(Seq<Expr*>& list) {
    std::uint64_t count = 0;
    for (Expr*& element : list) count += expression(element, false);
    return count;
  }

  // Annotations and defaults, each annotation before its default.
  std::uint64_t parameter_annotations(Arguments& parameters) {
    std::uint64_t count = 0;
    // Lists are visited in posonly, args, kwonly order, with each annotation before its default;
    // vararg and kwarg have annotations only.
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (ParameterEntry& entry : *list) count += optional(entry.parameter->annotation) + optional(entry.default_value);
    }
    for (Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) count += optional(single->annotation);
    }
    return count;
  }

  std::uint64_t type_param_bounds(Seq<TypeParam*>& params) {
    std::uint64_t count = 0;
    for (TypeParam* param : params) {
      // Only TypeVar parameters have their bound visited; other type-parameter kinds contribute
      // nothing.
      if (param->kind == TypeParamKind::TypeVar) count += optional(param->bound);
    }
    return count;
  }

  // Generators in order; a target binding the name shadows the later parts.
  std::uint64_t generators(Seq<Comprehension>& list, bool& bound) {
    std::uint64_t count = 0;
    bool earlier = false;
    for (Comprehension& generator : list) {
      // A generator's iterable and target are visited under `earlier`, so the first iterable is
      // never shadowed. Example, name x in [x for y in x for x in y if x]: only the `x` after the
      // first `in` is replaced. The second target binds x, which shadows its `if x` and the
      // element, giving a count of 1.
      count += expression(generator.iter, earlier) + expression(generator.target, earlier);
      bool target_bound = earlier || target_binds_name(generator.target, name_);
      for (Expr*& condition : generator.ifs) count += expression(condition, target_bound);
      earlier = target_bound;
    }
    bound = earlier;
    return count;
  }

  Arena& arena_;
  std::string_view name_;
  const Expr& literal_;
};

}  // namespace

ExternalLiteral parse_external_literal(std::string_view text) {
  ExternalLiteral literal;
  // A trailing newline is added when missing so the parser sees a terminated line; the parsed
  // module stays in `literal.source`, where `literal.expression` points.
  if (!text.empty() && text.back() == '\n') {
    literal.source = parse_engine_text(text, kExternalSourcePath);
  } else {
    std::string terminated(text);
    terminated += '\n';
    literal.source = parse_engine_text(terminated, kExternalSourcePath);
  }
  // Empty or blank text parses to no statements, and text like "1; 2" to two; both are refused
  // here.
  if (literal.source.body.size() != 1) schema_fail("external literal source must contain exactly one expression");
  const Stmt* statement = literal.source.body[0];
  // A single statement that is not an expression, such as an assignment, is refused.
  if (statement->kind != StmtKind::Expr) schema_fail("external literal source must be an expression");
  literal.expression = as<ExprStmt>(statement)->value;
  return literal;
}

std::uint64_t bind_external_in_statements(Seq<Stmt*>& statements, Arena& arena, std::string_view name,
                                          const Expr& literal, bool shadowed) {
  // The top-level list is walked as not required, so it may be left empty when all of its
  // statements were markers.
  return ExternalBinding(arena, name, literal).statements(statements, shadowed);
}

// Starred wrappers are stripped, a Name binds when its context is not Load, and List and Tuple
// targets are searched element by element. Attribute and subscript targets never bind. Example:
// (a, *name) = ... binds `name`.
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

// Every parameter kind counts, including the vararg and kwarg names.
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
    // MatchOr is read through MatchSequencePattern's `patterns` field, so either alternative
    // binding the name counts.
    case PatternKind::MatchOr: return any(as<MatchSequencePattern>(pattern)->patterns);
    case PatternKind::MatchMapping: {
      const auto* mapping = as<MatchMappingPattern>(pattern);
      // A mapping binds through its `**rest` name or through any value pattern; keys are not
      // checked.
      return mapping->rest == name || any(mapping->patterns);
    }
    case PatternKind::MatchClass: {
      const auto* klass = as<MatchClassPattern>(pattern);
      // Only the sub-patterns of a class pattern are searched; the keyword attribute names
      // themselves are not compared.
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
  // A walrus whose target binds the name counts; otherwise every child is searched. Lambda and
  // comprehension children are not searched, because for_each_child skips them.
  if (expression->kind == ExprKind::NamedExpr && target_binds_name(as<NamedExprExpr>(expression)->target, name)) {
    return true;
  }
  bool found = false;
  // for_each_child hands out mutable slots, hence the const_cast; the visitor only reads. Once
  // `found` is set, later children are skipped by the short-circuit.
  for_each_child(const_cast<Expr*>(expression), [&](Expr*& child) {
    found = found || expression_binds_name(child, name);
  });
  return found;
}

// Tells whether any statement of the list binds the name at this scope level. A def or class
// counts through its own name, decorators and other outer expressions, but its body is not
// searched.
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
          // A plain import binds its alias, or else the first dotted component: `import os.path`
          // binds `os`.
          binds = binds || (alias->asname ? *alias->asname == name : alias->name.substr(0, alias->name.find('.')) == name);
        }
        break;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) {
          // A from-import binds its alias or else the imported name as written.
          binds = binds || (alias->asname ? *alias->asname : alias->name) == name;
        }
        break;
      // Global and Nonlocal declarations are not counted as bindings, and neither are the
      // statements with nothing to bind.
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
