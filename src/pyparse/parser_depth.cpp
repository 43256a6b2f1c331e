// Depth of a parsed tree, measured with an explicit stack so that measuring a
// tree that is too deep cannot itself overflow the native stack.
//
// Most subtrees are skipped: a located node's children lie within its byte
// range and each is shorter by at least one byte, except for a few wrapper
// edges (an expression statement and its value, a value pattern and its
// value, a string group of one text part) and the unlocated records (arguments,
// withitem, match_case, comprehension) between two located nodes. So a
// subtree spanning B bytes is at most 2 * (B + 8) levels deep, and one that
// cannot reach the limit need not be walked. Decorators lie before their
// def or class and count into its span.
#include <algorithm>
#include <vector>

#include "pyparse/parser_internal.h"

namespace pyparse::detail {

namespace {

// Which kind of record an Item points at. The parent that pushes it chooses the tag, and the tag
// selects the cast in short_enough, offset_of and visit.
enum class Tag : std::uint8_t {
  Stmt, Expr, Pattern, Arguments, Arg, Keyword, Alias, WithItem, MatchCase, Handler,
  Comprehension, TypeParam
};

// One pending node on the walk stack: the node itself with its type erased, its Tag, and its
// level. Module-level statements are at level 1, and each child is one more than its parent.
struct Item {
  const void* node;
  Tag tag;
  int depth;
};

// Walks a module depth-first, using a vector as its stack instead of recursion. It keeps the
// deepest level seen in max_ and stops as soon as that passes limit_.
class DepthWalk {
 public:
  explicit DepthWalk(int limit) : limit_(limit) {}

  // Returns the deepest level found, or the first level above limit_. In the second case
  // deep_offset gets the start of the node that reached it, and the rest of the tree is left
  // unwalked. Example: with limit 3, a statement at 1, its expression at 2, an operand at 3 and
  // that operand's child at 4, the walk stops at 4 and reports the child's start.
  int run(const Module& module, std::uint32_t& deep_offset) {
    for (const Stmt* s : module.body) push(s, Tag::Stmt, 1);
    while (!stack_.empty()) {
      Item item = stack_.back();
      stack_.pop_back();
      // A level counts when its item is popped, not when it is pushed. So a node is measured even
      // when its subtree is then skipped.
      if (item.depth > max_) {
        max_ = item.depth;
        if (max_ > limit_) {
          deep_offset = offset_of(item);
          return max_;
        }
      }
      // Children are pushed only when the node's span could still hold a subtree that passes the
      // limit. Otherwise the node's own level is all that is recorded.
      if (!short_enough(item)) visit(item);
    }
    return max_;
  }

 private:
  // Null children, such as an absent return annotation, default or else part, are dropped here.
  // This lets the visit methods push optional fields without checking them.
  void push(const void* node, Tag tag, int depth) {
    if (node) stack_.push_back(Item{node, tag, depth});
  }
  template <class T>
  void push_all(const Seq<T*>& list, Tag tag, int depth) {
    for (const T* n : list) push(n, tag, depth);
  }

  // True when the bound from the file's opening comment proves nothing below this node can pass
  // limit_: level plus 2 * (span + 8). Example: a node at level 10 spanning 5 bytes, with limit
  // 100, gives 10 + 2 * 13 = 36, so it is skipped. The same node spanning 60 bytes gives 146 and
  // is walked.
  bool short_enough(const Item& item) const {
    std::uint32_t start, end;
    switch (item.tag) {
      case Tag::Stmt: {
        auto* s = static_cast<const Stmt*>(item.node);
        start = s->range.start;
        end = s->range.end;
        const Seq<Expr*>* decorators = nullptr;
        if (s->kind == StmtKind::FunctionDef || s->kind == StmtKind::AsyncFunctionDef) {
          decorators = &as<FunctionDefStmt>(s)->decorator_list;
        } else if (s->kind == StmtKind::ClassDef) {
          decorators = &as<ClassDefStmt>(s)->decorator_list;
        }
        // The first decorator starts before the def or class keyword, so the span is widened to
        // begin there. With a decorator at byte 0, the def at byte 20 and its end at 50, the bound
        // uses 50 bytes, not 30.
        if (decorators && !decorators->empty()) start = std::min(start, (*decorators)[0]->range.start);
        break;
      }
      case Tag::Expr:
        start = static_cast<const Expr*>(item.node)->range.start;
        end = static_cast<const Expr*>(item.node)->range.end;
        break;
      case Tag::Pattern:
        start = static_cast<const Pattern*>(item.node)->range.start;
        end = static_cast<const Pattern*>(item.node)->range.end;
        break;
      // Unlocated records and the remaining located ones (arguments, keywords, aliases, handlers,
      // type parameters) are never skipped, since no span is tested for them.
      default:
        return false;
    }
    // An inverted range gives no usable bound, so the node is walked rather than skipped.
    if (end < start) return false;
    // The sum is taken in 64 bits, so a span near the 32-bit maximum cannot wrap around and make a
    // huge subtree look shallow.
    return std::uint64_t(item.depth) + 2 * (std::uint64_t(end - start) + 8) <= std::uint64_t(limit_);
  }

  // Gives the start offset reported for the node that passes the limit. Records without a range
  // (arguments, withitem, match_case, comprehension) report 0.
  static std::uint32_t offset_of(const Item& item) {
    switch (item.tag) {
      case Tag::Stmt: return static_cast<const Stmt*>(item.node)->range.start;
      case Tag::Expr: return static_cast<const Expr*>(item.node)->range.start;
      case Tag::Pattern: return static_cast<const Pattern*>(item.node)->range.start;
      case Tag::Arg: return static_cast<const Arg*>(item.node)->range.start;
      case Tag::Keyword: return static_cast<const Keyword*>(item.node)->range.start;
      case Tag::Alias: return static_cast<const Alias*>(item.node)->range.start;
      case Tag::Handler: return static_cast<const ExceptHandler*>(item.node)->range.start;
      case Tag::TypeParam: return static_cast<const TypeParam*>(item.node)->range.start;
      default: return 0;
    }
  }

  void visit(const Item& item) {
    // Every child sits one level below its parent, including unlocated records such as Arguments
    // or Comprehension. So each record counts as a level of its own.
    const int d = item.depth + 1;
    switch (item.tag) {
      case Tag::Stmt: visit_stmt(static_cast<const Stmt*>(item.node), d); break;
      case Tag::Expr: visit_expr(static_cast<const Expr*>(item.node), d); break;
      case Tag::Pattern: visit_pattern(static_cast<const Pattern*>(item.node), d); break;
      case Tag::Arguments: {
        auto* a = static_cast<const Arguments*>(item.node);
        // Each parameter and its default are pushed at the same level, from the positional-only,
        // ordinary and keyword-only lists in turn. The star and double-star parameters follow.
        for (const auto* list : {&a->posonlyargs, &a->args, &a->kwonlyargs}) {
          for (const ParameterEntry& e : *list) {
            push(e.parameter, Tag::Arg, d);
            push(e.default_value, Tag::Expr, d);
          }
        }
        push(a->vararg, Tag::Arg, d);
        push(a->kwarg, Tag::Arg, d);
        break;
      }
      case Tag::Arg: push(static_cast<const Arg*>(item.node)->annotation, Tag::Expr, d); break;
      case Tag::Keyword: push(static_cast<const Keyword*>(item.node)->value, Tag::Expr, d); break;
      // An alias has no child nodes; its level was already counted when it was popped.
      case Tag::Alias: break;
      case Tag::WithItem: {
        auto* w = static_cast<const WithItem*>(item.node);
        push(w->context_expr, Tag::Expr, d);
        push(w->optional_vars, Tag::Expr, d);
        break;
      }
      case Tag::MatchCase: {
        auto* c = static_cast<const MatchCase*>(item.node);
        push(c->pattern, Tag::Pattern, d);
        push(c->guard, Tag::Expr, d);
        push_all(c->body, Tag::Stmt, d);
        break;
      }
      case Tag::Handler: {
        auto* h = static_cast<const ExceptHandler*>(item.node);
        push(h->type, Tag::Expr, d);
        push_all(h->body, Tag::Stmt, d);
        break;
      }
      case Tag::Comprehension: {
        auto* c = static_cast<const Comprehension*>(item.node);
        push(c->target, Tag::Expr, d);
        push(c->iter, Tag::Expr, d);
        push_all(c->ifs, Tag::Expr, d);
        break;
      }
      case Tag::TypeParam: push(static_cast<const TypeParam*>(item.node)->bound, Tag::Expr, d); break;
    }
  }

  // Pushes every child field of a statement one level down. Push order does not change the depth
  // returned, but when several branches are too deep it decides which over-deep node is reported
  // first.
  void visit_stmt(const Stmt* s, int d) {
    switch (s->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* f = as<FunctionDefStmt>(s);
        push(f->args, Tag::Arguments, d);
        push_all(f->body, Tag::Stmt, d);
        push_all(f->decorator_list, Tag::Expr, d);
        push(f->returns, Tag::Expr, d);
        push_all(f->type_params, Tag::TypeParam, d);
        break;
      }
      case StmtKind::ClassDef: {
        auto* c = as<ClassDefStmt>(s);
        push_all(c->bases, Tag::Expr, d);
        push_all(c->keywords, Tag::Keyword, d);
        push_all(c->body, Tag::Stmt, d);
        push_all(c->decorator_list, Tag::Expr, d);
        push_all(c->type_params, Tag::TypeParam, d);
        break;
      }
      case StmtKind::Return: push(as<ReturnStmt>(s)->value, Tag::Expr, d); break;
      case StmtKind::Delete: push_all(as<DeleteStmt>(s)->targets, Tag::Expr, d); break;
      case StmtKind::Assign:
        push_all(as<AssignStmt>(s)->targets, Tag::Expr, d);
        push(as<AssignStmt>(s)->value, Tag::Expr, d);
        break;
      case StmtKind::TypeAlias:
        push(as<TypeAliasStmt>(s)->name, Tag::Expr, d);
        push_all(as<TypeAliasStmt>(s)->type_params, Tag::TypeParam, d);
        push(as<TypeAliasStmt>(s)->value, Tag::Expr, d);
        break;
      case StmtKind::AugAssign:
        push(as<AugAssignStmt>(s)->target, Tag::Expr, d);
        push(as<AugAssignStmt>(s)->value, Tag::Expr, d);
        break;
      case StmtKind::AnnAssign:
        push(as<AnnAssignStmt>(s)->target, Tag::Expr, d);
        push(as<AnnAssignStmt>(s)->annotation, Tag::Expr, d);
        push(as<AnnAssignStmt>(s)->value, Tag::Expr, d);
        break;
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* f = as<ForStmt>(s);
        push(f->target, Tag::Expr, d);
        push(f->iter, Tag::Expr, d);
        push_all(f->body, Tag::Stmt, d);
        push_all(f->orelse, Tag::Stmt, d);
        break;
      }
      case StmtKind::While:
        push(as<WhileStmt>(s)->test, Tag::Expr, d);
        push_all(as<WhileStmt>(s)->body, Tag::Stmt, d);
        push_all(as<WhileStmt>(s)->orelse, Tag::Stmt, d);
        break;
      case StmtKind::If:
        push(as<IfStmt>(s)->test, Tag::Expr, d);
        push_all(as<IfStmt>(s)->body, Tag::Stmt, d);
        push_all(as<IfStmt>(s)->orelse, Tag::Stmt, d);
        break;
      case StmtKind::With:
      case StmtKind::AsyncWith:
        // With items and match cases are iterated by reference inside their sequences, so the
        // address of each element is what gets pushed.
        for (const WithItem& w : as<WithStmt>(s)->items) push(&w, Tag::WithItem, d);
        push_all(as<WithStmt>(s)->body, Tag::Stmt, d);
        break;
      case StmtKind::Match:
        push(as<MatchStmt>(s)->subject, Tag::Expr, d);
        for (const MatchCase& c : as<MatchStmt>(s)->cases) push(&c, Tag::MatchCase, d);
        break;
      case StmtKind::Raise:
        push(as<RaiseStmt>(s)->exc, Tag::Expr, d);
        push(as<RaiseStmt>(s)->cause, Tag::Expr, d);
        break;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* t = as<TryStmt>(s);
        push_all(t->body, Tag::Stmt, d);
        push_all(t->handlers, Tag::Handler, d);
        push_all(t->orelse, Tag::Stmt, d);
        push_all(t->finalbody, Tag::Stmt, d);
        break;
      }
      case StmtKind::Assert:
        push(as<AssertStmt>(s)->test, Tag::Expr, d);
        push(as<AssertStmt>(s)->msg, Tag::Expr, d);
        break;
      case StmtKind::Import: push_all(as<ImportStmt>(s)->names, Tag::Alias, d); break;
      case StmtKind::ImportFrom: push_all(as<ImportFromStmt>(s)->names, Tag::Alias, d); break;
      case StmtKind::Expr: push(as<ExprStmt>(s)->value, Tag::Expr, d); break;
      // Global and nonlocal hold only names, and pass, break and continue hold nothing, so they
      // add no children.
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue: break;
    }
  }

  void visit_expr(const Expr* e, int d) {
    switch (e->kind) {
      // Each operand of a BoolOp is one level below it, however many operands the run has.
      case ExprKind::BoolOp: push_all(as<BoolOpExpr>(e)->values, Tag::Expr, d); break;
      case ExprKind::NamedExpr:
        push(as<NamedExprExpr>(e)->target, Tag::Expr, d);
        push(as<NamedExprExpr>(e)->value, Tag::Expr, d);
        break;
      case ExprKind::BinOp:
        push(as<BinOpExpr>(e)->left, Tag::Expr, d);
        push(as<BinOpExpr>(e)->right, Tag::Expr, d);
        break;
      case ExprKind::UnaryOp: push(as<UnaryOpExpr>(e)->operand, Tag::Expr, d); break;
      case ExprKind::Lambda:
        push(as<LambdaExpr>(e)->args, Tag::Arguments, d);
        push(as<LambdaExpr>(e)->body, Tag::Expr, d);
        break;
      case ExprKind::IfExp:
        push(as<IfExpExpr>(e)->test, Tag::Expr, d);
        push(as<IfExpExpr>(e)->body, Tag::Expr, d);
        push(as<IfExpExpr>(e)->orelse, Tag::Expr, d);
        break;
      case ExprKind::Dict:
        // A dict key is null for a double-star entry. push drops the null key, and the entry's
        // value is still pushed.
        push_all(as<DictExpr>(e)->keys, Tag::Expr, d);
        push_all(as<DictExpr>(e)->values, Tag::Expr, d);
        break;
      case ExprKind::Set: push_all(as<SetExpr>(e)->elts, Tag::Expr, d); break;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* c = as<ComprehensionExpr>(e);
        push(c->elt, Tag::Expr, d);
        for (const Comprehension& g : c->generators) push(&g, Tag::Comprehension, d);
        break;
      }
      case ExprKind::DictComp: {
        auto* c = as<DictCompExpr>(e);
        push(c->key, Tag::Expr, d);
        push(c->value, Tag::Expr, d);
        for (const Comprehension& g : c->generators) push(&g, Tag::Comprehension, d);
        break;
      }
      case ExprKind::Await:
      // YieldFrom nodes share AwaitExpr's layout, so both read value the same way.
      case ExprKind::YieldFrom: push(as<AwaitExpr>(e)->value, Tag::Expr, d); break;
      case ExprKind::Yield: push(as<YieldExpr>(e)->value, Tag::Expr, d); break;
      case ExprKind::Compare:
        push(as<CompareExpr>(e)->left, Tag::Expr, d);
        push_all(as<CompareExpr>(e)->comparators, Tag::Expr, d);
        break;
      case ExprKind::Call:
        push(as<CallExpr>(e)->func, Tag::Expr, d);
        push_all(as<CallExpr>(e)->args, Tag::Expr, d);
        push_all(as<CallExpr>(e)->keywords, Tag::Keyword, d);
        break;
      case ExprKind::FormattedValue:
        push(as<FormattedValueExpr>(e)->value, Tag::Expr, d);
        push(as<FormattedValueExpr>(e)->format_spec, Tag::Expr, d);
        break;
      case ExprKind::JoinedStr: push_all(as<JoinedStrExpr>(e)->values, Tag::Expr, d); break;
      case ExprKind::Attribute: push(as<AttributeExpr>(e)->value, Tag::Expr, d); break;
      case ExprKind::Subscript:
        push(as<SubscriptExpr>(e)->value, Tag::Expr, d);
        push(as<SubscriptExpr>(e)->slice, Tag::Expr, d);
        break;
      case ExprKind::Starred: push(as<StarredExpr>(e)->value, Tag::Expr, d); break;
      case ExprKind::List:
      case ExprKind::Tuple: push_all(as<SequenceExpr>(e)->elts, Tag::Expr, d); break;
      case ExprKind::Slice:
        push(as<SliceExpr>(e)->lower, Tag::Expr, d);
        push(as<SliceExpr>(e)->upper, Tag::Expr, d);
        push(as<SliceExpr>(e)->step, Tag::Expr, d);
        break;
      // Constants and names are leaves.
      case ExprKind::Constant:
      case ExprKind::Name: break;
    }
  }

  // Sub-patterns are pushed as Pattern and embedded expressions as Expr, each one level down. The
  // embedded expressions are match values, mapping keys and class references.
  void visit_pattern(const Pattern* p, int d) {
    switch (p->kind) {
      case PatternKind::MatchValue: push(as<MatchValuePattern>(p)->value, Tag::Expr, d); break;
      case PatternKind::MatchSingleton:
      case PatternKind::MatchStar: break;
      case PatternKind::MatchSequence:
      case PatternKind::MatchOr:
        // MatchOr is read through MatchSequencePattern's layout; both keep their alternatives or
        // elements in patterns.
        push_all(as<MatchSequencePattern>(p)->patterns, Tag::Pattern, d);
        break;
      case PatternKind::MatchMapping:
        push_all(as<MatchMappingPattern>(p)->keys, Tag::Expr, d);
        push_all(as<MatchMappingPattern>(p)->patterns, Tag::Pattern, d);
        break;
      case PatternKind::MatchClass:
        push(as<MatchClassPattern>(p)->cls, Tag::Expr, d);
        push_all(as<MatchClassPattern>(p)->patterns, Tag::Pattern, d);
        push_all(as<MatchClassPattern>(p)->kwd_patterns, Tag::Pattern, d);
        break;
      case PatternKind::MatchAs: push(as<MatchAsPattern>(p)->pattern, Tag::Pattern, d); break;
    }
  }

  // limit_ is the level that may not be passed, and max_ is the deepest level popped so far.
  // stack_ holds the items still to visit in heap memory instead of native frames.
  int limit_;
  int max_ = 0;
  std::vector<Item> stack_;
};

}  // namespace

// Returns the deepest level, or the first level above limit with deep_offset set to where it was
// reached. parse() compares the result with kMaxTreeDepth and reports "too complex" at that
// offset.
int module_depth(const Module& module, int limit, std::uint32_t& deep_offset) {
  DepthWalk walk(limit);
  return walk.run(module, deep_offset);
}

}  // namespace pyparse::detail
