/*
 * Renames one identifier in place throughout a parsed Python tree and counts the replacements.
 * Each public function at the end builds a short-lived IdentifierRename holding the arena, the old
 * name and the new name's arena text, then starts it at a statement list, a statement or an
 * expression. statement, expression and pattern switch on node kind and recurse into children,
 * adding up what slot and dotted report; only those two write text. A call to the import or pass
 * marker whose first argument names the old identifier also has its keywords rewritten, after its
 * own slots are renamed. rename_identifier_overlay checks both names before it touches the tree.
 */
#include "materialize_ir/identifier_rename.h"

#include <string>

#include "materialize_ir/marker_names.h"
#include "materialize_ir/new_nodes.h"
#include "materialize_ir/schema_fail.h"
#include "pyparse/identifiers.h"
#include "template_extract/marker_vocabulary.h"
#include "template_extract/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

class IdentifierRename {
 public:
  // old_ stays a view because it is only compared and the object lives for one call; new_ holds
  // the arena's Text, the type the tree's slots are assigned from.
  IdentifierRename(Arena& arena, std::string_view old_name, std::string_view new_name)
      : arena_(arena), old_(old_name), new_(arena.copy_text(new_name)) {}

  std::uint64_t statements(Seq<Stmt*>& list) {
    std::uint64_t count = 0;
    for (Stmt* statement : list) count += this->statement(statement);
    return count;
  }

  std::uint64_t statement(Stmt* node) {
    // Runs once per statement level of the recursion, as expression and pattern do at theirs.
    stack_guard_check();
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(node);
        // The terms touch disjoint slots, so the unspecified order in which C++ evaluates the
        // operands of + cannot change the result. A function named with the old name is renamed
        // too, along with its parameters, defaults and annotations.
        std::uint64_t count = slot(function->name) + arguments(*function->args);
        count += expressions(function->decorator_list) + optional(function->returns);
        return count + statements(function->body);
      }
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        std::uint64_t count = slot(klass->name) + expressions(klass->decorator_list) + expressions(klass->bases);
        // Only the keyword values are visited, so a class keyword such as `metaclass=` keeps its
        // name, unlike call keywords.
        for (Keyword* keyword : klass->keywords) count += expression(keyword->value);
        return count + statements(klass->body);
      }
      case StmtKind::Return: return optional(as<ReturnStmt>(node)->value);
      case StmtKind::Delete: return expressions(as<DeleteStmt>(node)->targets);
      case StmtKind::Assign: {
        auto* assign = as<AssignStmt>(node);
        return expressions(assign->targets) + expression(assign->value);
      }
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        // The alias name is an expression node, so a Name there goes through the Name case.
        return expression(alias->name) + expression(alias->value);
      }
      case StmtKind::AugAssign: {
        auto* assign = as<AugAssignStmt>(node);
        return expression(assign->target) + expression(assign->value);
      }
      case StmtKind::AnnAssign: {
        auto* assign = as<AnnAssignStmt>(node);
        return expression(assign->target) + expression(assign->annotation) + optional(assign->value);
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        std::uint64_t count = expression(loop->target) + expression(loop->iter);
        return count + statements(loop->body) + statements(loop->orelse);
      }
      case StmtKind::While: {
        auto* loop = as<WhileStmt>(node);
        return expression(loop->test) + statements(loop->body) + statements(loop->orelse);
      }
      case StmtKind::If: {
        auto* branch = as<IfStmt>(node);
        return expression(branch->test) + statements(branch->body) + statements(branch->orelse);
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        std::uint64_t count = 0;
        // optional_vars is the `as` target, absent when the item has none.
        for (WithItem& item : with->items) count += expression(item.context_expr) + optional(item.optional_vars);
        return count + statements(with->body);
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        std::uint64_t count = expression(match->subject);
        for (MatchCase& match_case : match->cases) {
          count += pattern(match_case.pattern) + optional(match_case.guard) + statements(match_case.body);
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
        std::uint64_t count = statements(block->body);
        for (ExceptHandler* handler : block->handlers) {
          // handler->name is the `except ... as name` binding; an absent name adds 0.
          count += optional(handler->type) + slot(handler->name) + statements(handler->body);
        }
        return count + statements(block->orelse) + statements(block->finalbody);
      }
      case StmtKind::Assert: {
        auto* assertion = as<AssertStmt>(node);
        return expression(assertion->test) + optional(assertion->msg);
      }
      case StmtKind::Import: {
        std::uint64_t count = 0;
        // The module path goes piece by piece, so `import pkg.old.sub` renames only the middle
        // piece, while the `as` name is matched whole.
        for (Alias* alias : as<ImportStmt>(node)->names) count += dotted(alias->name) + slot(alias->asname);
        return count;
      }
      case StmtKind::ImportFrom: {
        auto* import = as<ImportFromStmt>(node);
        std::uint64_t count = 0;
        // module is absent for a relative `from . import x`; then only the imported names are
        // visited.
        if (import->module) count += dotted(*import->module);
        // An imported name is matched whole, never split on dots.
        for (Alias* alias : import->names) count += slot(alias->name) + slot(alias->asname);
        return count;
      }
      case StmtKind::Expr: return expression(as<ExprStmt>(node)->value);
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        return 0;
    }
    return 0;
  }

  std::uint64_t expression(Expr* node) {
    stack_guard_check();
    switch (node->kind) {
      // The only expression case that writes text directly; every other case just recurses.
      case ExprKind::Name: return slot(as<NameExpr>(node)->id);
      // Only the value side is visited, so the attribute name after a dot is kept: with old `cfg`
      // and new `conf`, `cfg.cfg` becomes `conf.cfg`.
      case ExprKind::Attribute: return expression(as<AttributeExpr>(node)->value);
      // Calls go through call so marker calls can be rebound.
      case ExprKind::Call: return call(as<CallExpr>(node));
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(node);
        return arguments(*lambda->args) + expression(lambda->body);
      }
      case ExprKind::BoolOp: return expressions(as<BoolOpExpr>(node)->values);
      case ExprKind::Set: return expressions(as<SetExpr>(node)->elts);
      case ExprKind::List:
      case ExprKind::Tuple: return expressions(as<SequenceExpr>(node)->elts);
      case ExprKind::JoinedStr: return expressions(as<JoinedStrExpr>(node)->values);
      case ExprKind::NamedExpr: {
        auto* named = as<NamedExprExpr>(node);
        return expression(named->target) + expression(named->value);
      }
      case ExprKind::BinOp: {
        auto* binary = as<BinOpExpr>(node);
        return expression(binary->left) + expression(binary->right);
      }
      case ExprKind::Subscript: {
        auto* subscript = as<SubscriptExpr>(node);
        return expression(subscript->value) + expression(subscript->slice);
      }
      case ExprKind::UnaryOp: return expression(as<UnaryOpExpr>(node)->operand);
      case ExprKind::Await:
      // A YieldFrom node is read through AwaitExpr's value field, which both kinds share here.
      case ExprKind::YieldFrom: return expression(as<AwaitExpr>(node)->value);
      case ExprKind::Starred: return expression(as<StarredExpr>(node)->value);
      case ExprKind::IfExp: {
        auto* conditional = as<IfExpExpr>(node);
        return expression(conditional->test) + expression(conditional->body) + expression(conditional->orelse);
      }
      case ExprKind::Dict: {
        auto* dict = as<DictExpr>(node);
        std::uint64_t count = 0;
        // A null key stands for a `**mapping` entry; optional skips it, while that entry's value
        // is still visited in values.
        for (Expr* key : dict->keys) count += optional(key);
        return count + expressions(dict->values);
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(node);
        return expression(comprehension->elt) + generators(comprehension->generators);
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(node);
        return expression(comprehension->key) + expression(comprehension->value) +
               generators(comprehension->generators);
      }
      case ExprKind::Yield: return optional(as<YieldExpr>(node)->value);
      case ExprKind::Compare: {
        auto* compare = as<CompareExpr>(node);
        return expression(compare->left) + expressions(compare->comparators);
      }
      case ExprKind::FormattedValue: {
        auto* formatted = as<FormattedValueExpr>(node);
        return expression(formatted->value) + optional(formatted->format_spec);
      }
      case ExprKind::Slice: {
        auto* slice = as<SliceExpr>(node);
        return optional(slice->lower) + optional(slice->upper) + optional(slice->step);
      }
      // String constants are never looked into, so the old name inside a literal stays.
      case ExprKind::Constant: return 0;
    }
    return 0;
  }

 private:
  // Two shapes match: the exact old name, or the old name with marker::kArgSuffix appended. The
  // length test picks which comparison to run, so `cfgs` fails both when the old name is `cfg`.
  bool matches(std::string_view text) const {
    if (text.size() == old_.size()) return text == old_;
    return text.size() == old_.size() + marker::kArgSuffix.size() && text.starts_with(old_) && text.ends_with(marker::kArgSuffix);
  }

  std::uint64_t slot(Text& text) {
    // A match replaces the whole text, suffix included: with old `cfg` and new `conf`, both `cfg`
    // and `cfg` plus the suffix become plain `conf`.
    if (!matches(text)) return 0;
    text = new_;
    return 1;
  }
  std::uint64_t slot(OptText& text) { return text ? slot(*text) : 0; }

  // A dotted module path, piece by piece.
  std::uint64_t dotted(Text& text) {
    // The first pass only counts, so a path with no matching piece is neither rebuilt nor
    // reallocated.
    std::uint64_t count = 0;
    for (std::size_t start = 0;;) {
      std::size_t dot = text.find('.', start);
      // For the last piece dot is npos, and substr with npos runs to the end of the text.
      if (matches(text.substr(start, dot == Text::npos ? Text::npos : dot - start))) ++count;
      if (dot == Text::npos) break;
      start = dot + 1;
    }
    if (count == 0) return 0;
    std::string joined;
    for (std::size_t start = 0;;) {
      std::size_t dot = text.find('.', start);
      std::string_view piece = text.substr(start, dot == Text::npos ? Text::npos : dot - start);
      // Example: `pkg.cfg.sub` with old `cfg` and new `conf` gives count 1 and `pkg.conf.sub`, and
      // the dots are put back between pieces.
      joined += matches(piece) ? new_ : piece;
      if (dot == Text::npos) break;
      joined += '.';
      start = dot + 1;
    }
    // joined is a local string that is destroyed on return, so the slot is given
    // arena_.copy_text's result rather than a view of joined.
    text = arena_.copy_text(joined);
    return count;
  }

  std::uint64_t optional(Expr* node) { return node ? expression(node) : 0; }

  std::uint64_t expressions(Seq<Expr*>& list) {
    std::uint64_t count = 0;
    for (Expr* element : list) count += expression(element);
    return count;
  }

  std::uint64_t arguments(Arguments& parameters) {
    std::uint64_t count = 0;
    // The three parameter lists share the ParameterEntry shape, so one loop covers the name,
    // annotation and default of each entry.
    for (const auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (const ParameterEntry& entry : *list) {
        count += slot(entry.parameter->arg) + optional(entry.parameter->annotation) + optional(entry.default_value);
      }
    }
    // vararg and kwarg are single nullable parameters without defaults.
    for (Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) count += slot(single->arg) + optional(single->annotation);
    }
    return count;
  }

  std::uint64_t generators(Seq<Comprehension>& list) {
    std::uint64_t count = 0;
    for (Comprehension& generator : list) {
      // Each `for` clause adds its target, its iterable and every `if` condition.
      count += expression(generator.target) + expression(generator.iter) + expressions(generator.ifs);
    }
    return count;
  }

  std::uint64_t pattern(Pattern* node) {
    stack_guard_check();
    switch (node->kind) {
      case PatternKind::MatchValue: {
        Expr* value = as<MatchValuePattern>(node)->value;
        // A value pattern is renamed only when it is a bare Name; an attribute value such as
        // `old.RED` is not descended into, so its base name stays.
        return value->kind == ExprKind::Name ? slot(as<NameExpr>(value)->id) : 0;
      }
      case PatternKind::MatchSingleton: return 0;
      case PatternKind::MatchSequence:
      // An or-pattern is read through MatchSequencePattern's patterns field, which both kinds
      // share here.
      case PatternKind::MatchOr: return patterns(as<MatchSequencePattern>(node)->patterns);
      case PatternKind::MatchMapping: {
        auto* mapping = as<MatchMappingPattern>(node);
        // rest is the `**rest` capture, absent when the mapping pattern has none.
        return slot(mapping->rest) + patterns(mapping->patterns);
      }
      case PatternKind::MatchClass: {
        auto* klass = as<MatchClassPattern>(node);
        // The class in `case Old(...)` is renamed only when it is a bare Name. Keyword
        // sub-patterns are visited, but the attribute names before their `=` are not.
        std::uint64_t count = klass->cls->kind == ExprKind::Name ? slot(as<NameExpr>(klass->cls)->id) : 0;
        return count + patterns(klass->patterns) + patterns(klass->kwd_patterns);
      }
      case PatternKind::MatchStar: return slot(as<MatchStarPattern>(node)->name);
      case PatternKind::MatchAs: {
        auto* capture = as<MatchAsPattern>(node);
        // The inner pattern is null for a bare capture such as `case old:`, which still renames
        // its name.
        std::uint64_t count = capture->pattern ? pattern(capture->pattern) : 0;
        return count + slot(capture->name);
      }
    }
    return 0;
  }

  std::uint64_t patterns(Seq<Pattern*>& list) {
    std::uint64_t count = 0;
    for (Pattern* element : list) count += pattern(element);
    return count;
  }

  std::uint64_t call(CallExpr* node) {
    // velmora_import(old, ...) and velmora_pass(old, ...) bind the renamed name.
    bool rebind = callee_is_one_of(node, {marker::kImport, marker::kPass}) && !node->args.empty() &&
                  node->args[0]->kind == ExprKind::Name && matches(as<NameExpr>(node->args[0])->id);
    std::uint64_t count = expression(node->func) + expressions(node->args);
    // A call's keyword names are slots, so `f(old=1)` becomes `f(new=1)`.
    for (Keyword* keyword : node->keywords) count += slot(keyword->arg) + expression(keyword->value);
    // Example: `velmora_import(cfg, outer_bind=x)` renamed from `cfg` to `conf` gives
    // `velmora_import(conf, bound=True)` and a count of 1; the keyword rewrite adds nothing to the
    // count.
    if (rebind) rebind_marker_call_keywords(node->keywords);
    return count;
  }

  // Drops `outer_bind`, sets every `bound` to True, appends `bound=True` when
  // there was none.
  void rebind_marker_call_keywords(Seq<Keyword*>& keywords) {
    // Compacts the list in place: kept trails the read position, so each write lands at or before
    // the read, and the remaining keywords keep their order.
    bool bound = false;
    std::uint32_t kept = 0;
    for (Keyword* keyword : keywords) {
      if (keyword->arg == "outer_bind") continue;
      if (keyword->arg == "bound") {
        keyword->value = make_true_constant(arena_);
        bound = true;
      }
      keywords[kept++] = keyword;
    }
    // Shrinking count is enough to drop the tail; the arena owns the keyword nodes.
    keywords.count = kept;
    if (!bound) {
      auto* keyword = arena_.make<Keyword>();
      keyword->arg = arena_.copy_text("bound");
      keyword->value = make_true_constant(arena_);
      // The new keyword and any growth of the list come from the arena, like the rest of the tree.
      keywords.push_back(arena_, keyword);
    }
  }

  Arena& arena_;
  std::string_view old_;
  Text new_;
};

}  // namespace

std::uint64_t rename_identifier_in_statements(Seq<Stmt*>& statements, Arena& arena, std::string_view old_name,
                                              std::string_view new_name) {
  // The temporary lives only for this call, so the views it holds must outlive the call and no
  // longer. A result of 0 means nothing matched and the tree is unchanged.
  return IdentifierRename(arena, old_name, new_name).statements(statements);
}

std::uint64_t rename_identifier_in_statement(Stmt* statement, Arena& arena, std::string_view old_name,
                                             std::string_view new_name) {
  return IdentifierRename(arena, old_name, new_name).statement(statement);
}

std::uint64_t rename_identifier_in_expression(Expr* expression, Arena& arena, std::string_view old_name,
                                              std::string_view new_name) {
  return IdentifierRename(arena, old_name, new_name).expression(expression);
}

void check_identifier_overlay_names(std::string_view old_name, std::string_view new_name) {
  // The old name is checked first, so when both are invalid the old one is reported.
  for (std::string_view name : {old_name, new_name}) {
    if (!is_name_text(name)) schema_fail("native identifier overlay name `{}` is not a valid identifier", name);
  }
}

std::uint64_t rename_identifier_overlay(Seq<Stmt*>& statements, Arena& arena, std::string_view old_name,
                                        std::string_view new_name) {
  // schema_fail raises before the rename starts, so a bad name leaves the tree untouched.
  check_identifier_overlay_names(old_name, new_name);
  return rename_identifier_in_statements(statements, arena, old_name, new_name);
}

}  // namespace velmora
