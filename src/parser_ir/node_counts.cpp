#include "parser_ir/node_counts.h"

#include <algorithm>
#include <cstring>

namespace velmora::parser_ir {

using namespace pyparse;

const std::array<AstClass, kCountedClassCount>& NodeCounts::sorted_classes() {
  static const std::array<AstClass, kCountedClassCount> order = [] {
    std::array<AstClass, kCountedClassCount> classes{};
    for (std::size_t i = 0; i < kCountedClassCount; ++i) classes[i] = AstClass(i);
    std::sort(classes.begin(), classes.end(), [](AstClass a, AstClass b) {
      return std::strcmp(ast_class_name(a), ast_class_name(b)) < 0;
    });
    return classes;
  }();
  return order;
}

std::uint64_t NodeCounts::total() const {
  std::uint64_t sum = 0;
  for (std::uint64_t n : counts_) sum += n;
  return sum;
}

namespace {

void count_exprs(const Seq<Expr*>& exprs, NodeCounts& counts) {
  for (const Expr* e : exprs) count_expr_nodes(*e, counts);
}
void count_optional(const Expr* e, NodeCounts& counts) {
  if (e) count_expr_nodes(*e, counts);
}
void count_stmts(const Seq<Stmt*>& stmts, NodeCounts& counts) {
  for (const Stmt* s : stmts) count_stmt_nodes(*s, counts);
}
void count_patterns(const Seq<Pattern*>& patterns, NodeCounts& counts) {
  for (const Pattern* p : patterns) count_pattern_nodes(*p, counts);
}
void count_keywords(const Seq<Keyword*>& keywords, NodeCounts& counts) {
  for (const Keyword* k : keywords) {
    counts.add(AstClass::keyword);
    count_expr_nodes(*k->value, counts);
  }
}
void count_type_params(const Seq<TypeParam*>& params, NodeCounts& counts) {
  for (const TypeParam* p : params) {
    counts.add(class_of(p->kind));
    if (p->kind == TypeParamKind::TypeVar) count_optional(p->bound, counts);
  }
}
void count_generators(const Seq<Comprehension>& generators, NodeCounts& counts) {
  for (const Comprehension& g : generators) {
    counts.add(AstClass::comprehension);
    count_expr_nodes(*g.target, counts);
    count_expr_nodes(*g.iter, counts);
    count_exprs(g.ifs, counts);
  }
}
void count_arg(const Arg* a, NodeCounts& counts) {
  counts.add(AstClass::arg);
  count_optional(a->annotation, counts);
}
void count_entries(const Seq<ParameterEntry>& entries, NodeCounts& counts) {
  for (const ParameterEntry& e : entries) {
    count_arg(e.parameter, counts);
    count_optional(e.default_value, counts);
  }
}

}  // namespace

void count_arguments_nodes(const Arguments& a, NodeCounts& counts) {
  counts.add(AstClass::arguments);
  count_entries(a.posonlyargs, counts);
  count_entries(a.args, counts);
  count_entries(a.kwonlyargs, counts);
  if (a.vararg) count_arg(a.vararg, counts);
  if (a.kwarg) count_arg(a.kwarg, counts);
}

void count_stmt_nodes(const Stmt& s, NodeCounts& counts) {
  counts.add(class_of(s.kind));
  switch (s.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: {
      auto& n = *as<FunctionDefStmt>(&s);
      count_arguments_nodes(*n.args, counts);
      count_type_params(n.type_params, counts);
      count_exprs(n.decorator_list, counts);
      count_optional(n.returns, counts);
      count_stmts(n.body, counts);
      break;
    }
    case StmtKind::ClassDef: {
      auto& n = *as<ClassDefStmt>(&s);
      count_type_params(n.type_params, counts);
      count_exprs(n.bases, counts);
      count_keywords(n.keywords, counts);
      count_exprs(n.decorator_list, counts);
      count_stmts(n.body, counts);
      break;
    }
    case StmtKind::Return:
      count_optional(as<ReturnStmt>(&s)->value, counts);
      break;
    case StmtKind::Delete:
      count_exprs(as<DeleteStmt>(&s)->targets, counts);
      break;
    case StmtKind::Assign: {
      auto& n = *as<AssignStmt>(&s);
      count_exprs(n.targets, counts);
      count_expr_nodes(*n.value, counts);
      break;
    }
    case StmtKind::TypeAlias: {
      auto& n = *as<TypeAliasStmt>(&s);
      count_expr_nodes(*n.name, counts);
      count_type_params(n.type_params, counts);
      count_expr_nodes(*n.value, counts);
      break;
    }
    case StmtKind::AugAssign: {
      auto& n = *as<AugAssignStmt>(&s);
      count_expr_nodes(*n.target, counts);
      count_expr_nodes(*n.value, counts);
      break;
    }
    case StmtKind::AnnAssign: {
      auto& n = *as<AnnAssignStmt>(&s);
      count_expr_nodes(*n.target, counts);
      count_expr_nodes(*n.annotation, counts);
      count_optional(n.value, counts);
      break;
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      auto& n = *as<ForStmt>(&s);
      count_expr_nodes(*n.target, counts);
      count_expr_nodes(*n.iter, counts);
      count_stmts(n.body, counts);
      count_stmts(n.orelse, counts);
      break;
    }
    case StmtKind::While: {
      auto& n = *as<WhileStmt>(&s);
      count_expr_nodes(*n.test, counts);
      count_stmts(n.body, counts);
      count_stmts(n.orelse, counts);
      break;
    }
    case StmtKind::If: {
      auto& n = *as<IfStmt>(&s);
      count_expr_nodes(*n.test, counts);
      count_stmts(n.body, counts);
      count_stmts(n.orelse, counts);
      break;
    }
    case StmtKind::With:
    case StmtKind::AsyncWith: {
      auto& n = *as<WithStmt>(&s);
      for (const WithItem& item : n.items) {
        counts.add(AstClass::withitem);
        count_expr_nodes(*item.context_expr, counts);
        count_optional(item.optional_vars, counts);
      }
      count_stmts(n.body, counts);
      break;
    }
    case StmtKind::Match: {
      auto& n = *as<MatchStmt>(&s);
      count_expr_nodes(*n.subject, counts);
      for (const MatchCase& c : n.cases) {
        counts.add(AstClass::match_case);
        count_pattern_nodes(*c.pattern, counts);
        count_optional(c.guard, counts);
        count_stmts(c.body, counts);
      }
      break;
    }
    case StmtKind::Raise: {
      auto& n = *as<RaiseStmt>(&s);
      count_optional(n.exc, counts);
      count_optional(n.cause, counts);
      break;
    }
    case StmtKind::Try:
    case StmtKind::TryStar: {
      auto& n = *as<TryStmt>(&s);
      count_stmts(n.body, counts);
      for (const ExceptHandler* h : n.handlers) {
        counts.add(AstClass::ExceptHandler);
        count_optional(h->type, counts);
        count_stmts(h->body, counts);
      }
      count_stmts(n.orelse, counts);
      count_stmts(n.finalbody, counts);
      break;
    }
    case StmtKind::Assert: {
      auto& n = *as<AssertStmt>(&s);
      count_expr_nodes(*n.test, counts);
      count_optional(n.msg, counts);
      break;
    }
    case StmtKind::Import:
      for (std::size_t i = 0; i < as<ImportStmt>(&s)->names.size(); ++i) counts.add(AstClass::alias);
      break;
    case StmtKind::ImportFrom:
      for (std::size_t i = 0; i < as<ImportFromStmt>(&s)->names.size(); ++i)
        counts.add(AstClass::alias);
      break;
    case StmtKind::Expr:
      count_expr_nodes(*as<ExprStmt>(&s)->value, counts);
      break;
    case StmtKind::Global:
    case StmtKind::Nonlocal:
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
      break;
  }
}

void count_expr_nodes(const Expr& e, NodeCounts& counts) {
  counts.add(class_of(e.kind));
  switch (e.kind) {
    case ExprKind::BoolOp:
      count_exprs(as<BoolOpExpr>(&e)->values, counts);
      break;
    case ExprKind::NamedExpr: {
      auto& n = *as<NamedExprExpr>(&e);
      count_expr_nodes(*n.target, counts);
      count_expr_nodes(*n.value, counts);
      break;
    }
    case ExprKind::BinOp: {
      auto& n = *as<BinOpExpr>(&e);
      count_expr_nodes(*n.left, counts);
      count_expr_nodes(*n.right, counts);
      break;
    }
    case ExprKind::UnaryOp:
      count_expr_nodes(*as<UnaryOpExpr>(&e)->operand, counts);
      break;
    case ExprKind::Lambda: {
      auto& n = *as<LambdaExpr>(&e);
      count_arguments_nodes(*n.args, counts);
      count_expr_nodes(*n.body, counts);
      break;
    }
    case ExprKind::IfExp: {
      auto& n = *as<IfExpExpr>(&e);
      count_expr_nodes(*n.test, counts);
      count_expr_nodes(*n.body, counts);
      count_expr_nodes(*n.orelse, counts);
      break;
    }
    case ExprKind::Dict: {
      auto& n = *as<DictExpr>(&e);
      for (const Expr* k : n.keys) count_optional(k, counts);
      count_exprs(n.values, counts);
      break;
    }
    case ExprKind::Set:
      count_exprs(as<SetExpr>(&e)->elts, counts);
      break;
    case ExprKind::List:
    case ExprKind::Tuple:
      count_exprs(as<SequenceExpr>(&e)->elts, counts);
      break;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      auto& n = *as<ComprehensionExpr>(&e);
      count_expr_nodes(*n.elt, counts);
      count_generators(n.generators, counts);
      break;
    }
    case ExprKind::DictComp: {
      auto& n = *as<DictCompExpr>(&e);
      count_expr_nodes(*n.key, counts);
      count_expr_nodes(*n.value, counts);
      count_generators(n.generators, counts);
      break;
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      count_expr_nodes(*as<AwaitExpr>(&e)->value, counts);
      break;
    case ExprKind::Starred:
      count_expr_nodes(*as<StarredExpr>(&e)->value, counts);
      break;
    case ExprKind::Attribute:
      count_expr_nodes(*as<AttributeExpr>(&e)->value, counts);
      break;
    case ExprKind::Yield:
      count_optional(as<YieldExpr>(&e)->value, counts);
      break;
    case ExprKind::Compare: {
      auto& n = *as<CompareExpr>(&e);
      count_expr_nodes(*n.left, counts);
      count_exprs(n.comparators, counts);
      break;
    }
    case ExprKind::Call: {
      auto& n = *as<CallExpr>(&e);
      count_expr_nodes(*n.func, counts);
      count_exprs(n.args, counts);
      count_keywords(n.keywords, counts);
      break;
    }
    case ExprKind::FormattedValue: {
      auto& n = *as<FormattedValueExpr>(&e);
      count_expr_nodes(*n.value, counts);
      count_optional(n.format_spec, counts);
      break;
    }
    case ExprKind::JoinedStr:
      count_exprs(as<JoinedStrExpr>(&e)->values, counts);
      break;
    case ExprKind::Subscript: {
      auto& n = *as<SubscriptExpr>(&e);
      count_expr_nodes(*n.value, counts);
      count_expr_nodes(*n.slice, counts);
      break;
    }
    case ExprKind::Slice: {
      auto& n = *as<SliceExpr>(&e);
      count_optional(n.lower, counts);
      count_optional(n.upper, counts);
      count_optional(n.step, counts);
      break;
    }
    case ExprKind::Constant:
    case ExprKind::Name:
      break;
  }
}

void count_pattern_nodes(const Pattern& p, NodeCounts& counts) {
  counts.add(class_of(p.kind));
  switch (p.kind) {
    case PatternKind::MatchValue:
      count_expr_nodes(*as<MatchValuePattern>(&p)->value, counts);
      break;
    case PatternKind::MatchSequence:
    case PatternKind::MatchOr:
      count_patterns(as<MatchSequencePattern>(&p)->patterns, counts);
      break;
    case PatternKind::MatchMapping: {
      auto& n = *as<MatchMappingPattern>(&p);
      count_exprs(n.keys, counts);
      count_patterns(n.patterns, counts);
      break;
    }
    case PatternKind::MatchClass: {
      auto& n = *as<MatchClassPattern>(&p);
      count_expr_nodes(*n.cls, counts);
      count_patterns(n.patterns, counts);
      count_patterns(n.kwd_patterns, counts);
      break;
    }
    case PatternKind::MatchAs: {
      auto* sub = as<MatchAsPattern>(&p)->pattern;
      if (sub) count_pattern_nodes(*sub, counts);
      break;
    }
    case PatternKind::MatchSingleton:
    case PatternKind::MatchStar:
      break;
  }
}

NodeCounts count_module_nodes(const Module& module) {
  NodeCounts counts;
  counts.add(AstClass::Module);
  count_stmts(module.body, counts);
  for (std::size_t i = 0; i < module.type_ignores.size(); ++i) counts.add(AstClass::TypeIgnore);
  return counts;
}

binding::PyRef node_counts_to_dict(const NodeCounts& counts) {
  binding::PyRef dict = binding::checked(PyDict_New());
  counts.for_each([&](std::string_view name, std::uint64_t n) {
    binding::PyRef value = binding::checked(PyLong_FromUnsignedLongLong(n));
    binding::check_status(PyDict_SetItemString(dict.get(), name.data(), value.get()));
  });
  return dict;
}

}  // namespace velmora::parser_ir
