/*
 * Counts a syntax tree's nodes per kind into a NodeTally by means of an explicit worklist. Each
 * visit function adds its node's own slot. It also counts at once the records hanging on that node
 * (arguments, args, keywords, comprehensions, with items, match cases, handlers, aliases). It then
 * pushes the node's Stmt, Expr and Pattern children onto the Walk's pending vector, and Walk::run
 * pops and dispatches them until nothing is left. The entry points seed the worklist, run it, and
 * add to whatever the tally already holds; only tally_module starts from a zeroed tally.
 */
#include "pyparse/node_tally.h"

#include <vector>

namespace pyparse {

namespace {

// Children wait on a stack of their own, not on the native one: a tree as
// deep as the parser allows must be countable on a thread with a small stack.
// The counts do not depend on the order of the visits.
struct Walk {
  // run casts `node` back according to this tag, so each push helper pairs a pointer with its own
  // family's tag.
  enum class Tag : std::uint8_t { Stmt, Expr, Pattern };
  struct Item {
    const void* node;
    Tag tag;
  };

  // Room for 64 pending items up front; the vector grows on the heap as wider or deeper trees
  // need.
  explicit Walk(NodeTally& t) : tally(t) { pending.reserve(64); }

  void stmt(const Stmt* s) { pending.push_back({s, Tag::Stmt}); }
  void expr(const Expr* e) { pending.push_back({e, Tag::Expr}); }
  void pattern(const Pattern* p) { pending.push_back({p, Tag::Pattern}); }
  // For children that may be absent, such as the value of a bare return; a null is skipped rather
  // than pushed.
  void optional(const Expr* e) {
    if (e) expr(e);
  }
  void run();

  // Every visit adds straight into the caller's tally, not into a copy.
  NodeTally& tally;
  std::vector<Item> pending;
};

// These sequence helpers only push; the children are counted when run pops them.
void count_exprs(const Seq<Expr*>& exprs, Walk& w) {
  for (const Expr* e : exprs) w.expr(e);
}
void count_stmts(const Seq<Stmt*>& stmts, Walk& w) {
  for (const Stmt* s : stmts) w.stmt(s);
}
void count_patterns(const Seq<Pattern*>& patterns, Walk& w) {
  for (const Pattern* p : patterns) w.pattern(p);
}
void count_keywords(const Seq<Keyword*>& keywords, Walk& w) {
  // Keywords are records, not pushable nodes, so each is counted here at once and only its value
  // expression is pushed.
  for (const Keyword* k : keywords) {
    w.tally.add(tally_slots::kKeyword);
    w.expr(k->value);
  }
}
void count_type_params(const Seq<TypeParam*>& params, Walk& w) {
  for (const TypeParam* p : params) {
    // Each type parameter counts in its own kind's slot; only a TypeVar's bound is walked, and a
    // missing bound is skipped.
    w.tally.add(tally_slot(p->kind));
    if (p->kind == TypeParamKind::TypeVar) w.optional(p->bound);
  }
}
void count_generators(const Seq<Comprehension>& generators, Walk& w) {
  // Comprehension clauses are held by value; each counts once and pushes its target, its iterable
  // and each of its if conditions.
  for (const Comprehension& g : generators) {
    w.tally.add(tally_slots::kComprehension);
    w.expr(g.target);
    w.expr(g.iter);
    count_exprs(g.ifs, w);
  }
}
void count_arg(const Arg* a, Walk& w) {
  w.tally.add(tally_slots::kArg);
  w.optional(a->annotation);
}
void count_entries(const Seq<ParameterEntry>& entries, Walk& w) {
  // A ParameterEntry is not counted itself: its parameter counts as one Arg with an optional
  // annotation, and its default is pushed when present.
  for (const ParameterEntry& e : entries) {
    count_arg(e.parameter, w);
    w.optional(e.default_value);
  }
}

// Counts one Arguments record and its Args directly, with vararg and kwarg only when set; it is
// called rather than pushed, from function defs, lambdas and tally_arguments.
void visit_arguments(const Arguments& a, Walk& w) {
  w.tally.add(tally_slots::kArguments);
  count_entries(a.posonlyargs, w);
  count_entries(a.args, w);
  count_entries(a.kwonlyargs, w);
  if (a.vararg) count_arg(a.vararg, w);
  if (a.kwarg) count_arg(a.kwarg, w);
}

void visit_stmt(const Stmt& s, Walk& w) {
  // Each statement counts in its kind's slot before its children are scheduled; kinds with no node
  // children fall to the empty cases at the end.
  w.tally.add(tally_slot(s.kind));
  switch (s.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: {
      // Both def kinds share the FunctionDefStmt layout; `args` is dereferenced without a check,
      // so it must be set.
      auto& n = *as<FunctionDefStmt>(&s);
      visit_arguments(*n.args, w);
      count_type_params(n.type_params, w);
      count_exprs(n.decorator_list, w);
      w.optional(n.returns);
      count_stmts(n.body, w);
      break;
    }
    case StmtKind::ClassDef: {
      auto& n = *as<ClassDefStmt>(&s);
      count_type_params(n.type_params, w);
      count_exprs(n.bases, w);
      count_keywords(n.keywords, w);
      count_exprs(n.decorator_list, w);
      count_stmts(n.body, w);
      break;
    }
    case StmtKind::Return:
      w.optional(as<ReturnStmt>(&s)->value);
      break;
    case StmtKind::Delete:
      count_exprs(as<DeleteStmt>(&s)->targets, w);
      break;
    case StmtKind::Assign: {
      auto& n = *as<AssignStmt>(&s);
      count_exprs(n.targets, w);
      w.expr(n.value);
      break;
    }
    case StmtKind::TypeAlias: {
      auto& n = *as<TypeAliasStmt>(&s);
      w.expr(n.name);
      count_type_params(n.type_params, w);
      w.expr(n.value);
      break;
    }
    case StmtKind::AugAssign: {
      auto& n = *as<AugAssignStmt>(&s);
      w.expr(n.target);
      w.expr(n.value);
      break;
    }
    case StmtKind::AnnAssign: {
      auto& n = *as<AnnAssignStmt>(&s);
      w.expr(n.target);
      w.expr(n.annotation);
      w.optional(n.value);
      break;
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      auto& n = *as<ForStmt>(&s);
      w.expr(n.target);
      w.expr(n.iter);
      count_stmts(n.body, w);
      count_stmts(n.orelse, w);
      break;
    }
    case StmtKind::While: {
      auto& n = *as<WhileStmt>(&s);
      w.expr(n.test);
      count_stmts(n.body, w);
      count_stmts(n.orelse, w);
      break;
    }
    case StmtKind::If: {
      auto& n = *as<IfStmt>(&s);
      w.expr(n.test);
      count_stmts(n.body, w);
      count_stmts(n.orelse, w);
      break;
    }
    case StmtKind::With:
    case StmtKind::AsyncWith: {
      auto& n = *as<WithStmt>(&s);
      // With items are counted here as records; their context expressions, and any targets, are
      // pushed.
      for (const WithItem& item : n.items) {
        w.tally.add(tally_slots::kWithItem);
        w.expr(item.context_expr);
        w.optional(item.optional_vars);
      }
      count_stmts(n.body, w);
      break;
    }
    case StmtKind::Match: {
      auto& n = *as<MatchStmt>(&s);
      w.expr(n.subject);
      // Match cases are records too: each counts once, then its pattern, optional guard and body
      // are pushed.
      for (const MatchCase& c : n.cases) {
        w.tally.add(tally_slots::kMatchCase);
        w.pattern(c.pattern);
        w.optional(c.guard);
        count_stmts(c.body, w);
      }
      break;
    }
    case StmtKind::Raise: {
      auto& n = *as<RaiseStmt>(&s);
      w.optional(n.exc);
      w.optional(n.cause);
      break;
    }
    case StmtKind::Try:
    case StmtKind::TryStar: {
      auto& n = *as<TryStmt>(&s);
      count_stmts(n.body, w);
      // Handlers are reached by pointer; each counts once, then its optional type and its body
      // statements are pushed.
      for (const ExceptHandler* h : n.handlers) {
        w.tally.add(tally_slots::kExceptHandler);
        w.optional(h->type);
        count_stmts(h->body, w);
      }
      count_stmts(n.orelse, w);
      count_stmts(n.finalbody, w);
      break;
    }
    case StmtKind::Assert: {
      auto& n = *as<AssertStmt>(&s);
      w.expr(n.test);
      w.optional(n.msg);
      break;
    }
    case StmtKind::Import:
      // Import names are counted by number alone as Alias records, since they hold nothing to
      // walk; ImportFrom below does the same.
      for (std::size_t i = 0; i < as<ImportStmt>(&s)->names.size(); ++i) w.tally.add(tally_slots::kAlias);
      break;
    case StmtKind::ImportFrom:
      for (std::size_t i = 0; i < as<ImportFromStmt>(&s)->names.size(); ++i)
        w.tally.add(tally_slots::kAlias);
      break;
    case StmtKind::Expr:
      w.expr(as<ExprStmt>(&s)->value);
      break;
    // Global and nonlocal names are identifiers, which are not counted; the other kinds here have
    // no children.
    case StmtKind::Global:
    case StmtKind::Nonlocal:
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
      break;
  }
}

void visit_expr(const Expr& e, Walk& w) {
  // Same shape as visit_stmt: the kind's slot first, then a push for each child expression, while
  // the records of lambdas, calls and comprehensions are counted directly.
  w.tally.add(tally_slot(e.kind));
  switch (e.kind) {
    case ExprKind::BoolOp:
      count_exprs(as<BoolOpExpr>(&e)->values, w);
      break;
    case ExprKind::NamedExpr: {
      auto& n = *as<NamedExprExpr>(&e);
      w.expr(n.target);
      w.expr(n.value);
      break;
    }
    case ExprKind::BinOp: {
      auto& n = *as<BinOpExpr>(&e);
      w.expr(n.left);
      w.expr(n.right);
      break;
    }
    case ExprKind::UnaryOp:
      w.expr(as<UnaryOpExpr>(&e)->operand);
      break;
    case ExprKind::Lambda: {
      auto& n = *as<LambdaExpr>(&e);
      visit_arguments(*n.args, w);
      w.expr(n.body);
      break;
    }
    case ExprKind::IfExp: {
      auto& n = *as<IfExpExpr>(&e);
      w.expr(n.test);
      w.expr(n.body);
      w.expr(n.orelse);
      break;
    }
    case ExprKind::Dict: {
      auto& n = *as<DictExpr>(&e);
      // Keys may be null; such an entry counts only its value.
      for (const Expr* k : n.keys) w.optional(k);
      count_exprs(n.values, w);
      break;
    }
    case ExprKind::Set:
      count_exprs(as<SetExpr>(&e)->elts, w);
      break;
    case ExprKind::List:
    // List and Tuple share the SequenceExpr layout, as Await and YieldFrom below share AwaitExpr.
    case ExprKind::Tuple:
      count_exprs(as<SequenceExpr>(&e)->elts, w);
      break;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      auto& n = *as<ComprehensionExpr>(&e);
      w.expr(n.elt);
      count_generators(n.generators, w);
      break;
    }
    case ExprKind::DictComp: {
      auto& n = *as<DictCompExpr>(&e);
      w.expr(n.key);
      w.expr(n.value);
      count_generators(n.generators, w);
      break;
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      w.expr(as<AwaitExpr>(&e)->value);
      break;
    case ExprKind::Starred:
      w.expr(as<StarredExpr>(&e)->value);
      break;
    case ExprKind::Attribute:
      w.expr(as<AttributeExpr>(&e)->value);
      break;
    case ExprKind::Yield:
      w.optional(as<YieldExpr>(&e)->value);
      break;
    case ExprKind::Compare: {
      auto& n = *as<CompareExpr>(&e);
      w.expr(n.left);
      count_exprs(n.comparators, w);
      break;
    }
    case ExprKind::Call: {
      auto& n = *as<CallExpr>(&e);
      w.expr(n.func);
      count_exprs(n.args, w);
      count_keywords(n.keywords, w);
      break;
    }
    case ExprKind::FormattedValue: {
      auto& n = *as<FormattedValueExpr>(&e);
      w.expr(n.value);
      w.optional(n.format_spec);
      break;
    }
    case ExprKind::JoinedStr:
      count_exprs(as<JoinedStrExpr>(&e)->values, w);
      break;
    case ExprKind::Subscript: {
      auto& n = *as<SubscriptExpr>(&e);
      w.expr(n.value);
      w.expr(n.slice);
      break;
    }
    case ExprKind::Slice: {
      auto& n = *as<SliceExpr>(&e);
      w.optional(n.lower);
      w.optional(n.upper);
      w.optional(n.step);
      break;
    }
    // Constants and names are leaves; a tuple constant still counts as one Constant.
    case ExprKind::Constant:
    case ExprKind::Name:
      break;
  }
}

void visit_pattern(const Pattern& p, Walk& w) {
  // Patterns count in their kind's slot; value and class expressions inside patterns are pushed as
  // expressions and count in expression slots.
  w.tally.add(tally_slot(p.kind));
  switch (p.kind) {
    case PatternKind::MatchValue:
      w.expr(as<MatchValuePattern>(&p)->value);
      break;
    case PatternKind::MatchSequence:
    // MatchOr is read through the MatchSequencePattern layout, so its alternatives are pushed like
    // sequence items.
    case PatternKind::MatchOr:
      count_patterns(as<MatchSequencePattern>(&p)->patterns, w);
      break;
    case PatternKind::MatchMapping: {
      auto& n = *as<MatchMappingPattern>(&p);
      count_exprs(n.keys, w);
      count_patterns(n.patterns, w);
      break;
    }
    case PatternKind::MatchClass: {
      auto& n = *as<MatchClassPattern>(&p);
      w.expr(n.cls);
      count_patterns(n.patterns, w);
      count_patterns(n.kwd_patterns, w);
      break;
    }
    case PatternKind::MatchAs: {
      auto* sub = as<MatchAsPattern>(&p)->pattern;
      // A MatchAs without a subpattern pushes nothing.
      if (sub) w.pattern(sub);
      break;
    }
    case PatternKind::MatchSingleton:
    case PatternKind::MatchStar:
      break;
  }
}

// Pops from the back until nothing is pending; because the counts do not depend on order, this
// depth-first order gives the same tally as any other.
void Walk::run() {
  while (!pending.empty()) {
    // Copied out, since pop_back removes the item and the visit then pushes into the same vector.
    const Item item = pending.back();
    pending.pop_back();
    switch (item.tag) {
      case Tag::Stmt: visit_stmt(*static_cast<const Stmt*>(item.node), *this); break;
      case Tag::Expr: visit_expr(*static_cast<const Expr*>(item.node), *this); break;
      case Tag::Pattern: visit_pattern(*static_cast<const Pattern*>(item.node), *this); break;
    }
  }
}

}  // namespace

// Adds to `tally` rather than resetting it, as tally_stmt, tally_expr and tally_pattern also do,
// so several parts can be summed into one tally.
void tally_arguments(const Arguments& arguments, NodeTally& tally) {
  Walk w(tally);
  visit_arguments(arguments, w);
  w.run();
}

void tally_stmt(const Stmt& stmt, NodeTally& tally) {
  Walk w(tally);
  w.stmt(&stmt);
  w.run();
}

void tally_expr(const Expr& expr, NodeTally& tally) {
  Walk w(tally);
  w.expr(&expr);
  w.run();
}

void tally_pattern(const Pattern& pattern, NodeTally& tally) {
  Walk w(tally);
  w.pattern(&pattern);
  w.run();
}

// Starts from a zeroed tally, counts the module once, walks every top-level statement, and counts
// type_ignores by number alone. Example: a module of two pass statements with no ignores ends with
// Module 1 and Pass 2.
NodeTally tally_module(const Module& module) {
  NodeTally tally;
  tally.add(tally_slots::kModule);
  Walk w(tally);
  count_stmts(module.body, w);
  w.run();
  tally.add(tally_slots::kTypeIgnore, module.type_ignores.size());
  return tally;
}

}  // namespace pyparse
