/*
 * Gives printable names for the tree's node kinds and operators, and deep-copies syntax trees into
 * an arena. A name is an index into a table of strings, with "?" for any value past its end. Each
 * clone entry point builds a Cloner, hands it the root node or list (schedule, stmts, exprs), and
 * then calls run, which empties the work list. A copy is valid only after run returns. Each task
 * duplicates one node bitwise and then, field by field, either copies texts and plain arrays on
 * the spot or pushes tasks that will later overwrite the node's child slots with fresh copies. The
 * Module::clone overloads differ only in which arena receives the copy and whether an interrupt
 * poll is stepped during it.
 */
#include "pyparse/syntax_tree.h"

#include <cstring>
#include <vector>

namespace pyparse {

// ---------------------------------------------------------------- names

namespace {

// Entry i names the kind whose enumerator has value i, so the order here must follow StmtKind
// exactly; the static_assert below checks only the count, not the order.
constexpr const char* kStmtNames[] = {
    "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "TypeAlias",
    "AugAssign", "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match",
    "Raise", "Try", "TryStar", "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr",
    "Pass", "Break", "Continue"};
constexpr const char* kExprNames[] = {
    "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict", "Set", "ListComp",
    "SetComp", "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom", "Compare", "Call",
    "FormattedValue", "JoinedStr", "Constant", "Attribute", "Subscript", "Starred", "Name",
    "List", "Tuple", "Slice"};
constexpr const char* kPatternNames[] = {"MatchValue", "MatchSingleton", "MatchSequence",
                                         "MatchMapping", "MatchClass", "MatchStar", "MatchAs",
                                         "MatchOr"};
constexpr const char* kTypeParamNames[] = {"TypeVar", "ParamSpec", "TypeVarTuple"};
constexpr const char* kBoolOpNames[] = {"And", "Or"};
constexpr const char* kBinOpNames[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",
                                       "Mod",    "Pow",    "LShift", "RShift", "BitOr",
                                       "BitXor", "BitAnd", "FloorDiv"};
constexpr const char* kUnaryOpNames[] = {"Invert", "Not", "UAdd", "USub"};
constexpr const char* kCompareOpNames[] = {"Eq", "NotEq", "Lt", "LtE", "Gt",
                                           "GtE", "Is", "IsNot", "In", "NotIn"};
constexpr const char* kContextNames[] = {"Load", "Store", "Del"};

// Only the statement and expression tables are checked against their enum's count; for the others
// a value past the table's end still yields "?" through lookup.
static_assert(std::size(kStmtNames) == kStmtKindCount);
static_assert(std::size(kExprNames) == kExprKindCount);

// Bounds check by table length: kUnaryOpNames has 4 entries, so index 3 gives "USub" and index 4
// gives "?".
template <std::size_t N>
const char* lookup(const char* const (&table)[N], std::size_t index) {
  return index < N ? table[index] : "?";
}

}  // namespace

const char* stmt_kind_name(StmtKind kind) { return lookup(kStmtNames, std::size_t(kind)); }
const char* expr_kind_name(ExprKind kind) { return lookup(kExprNames, std::size_t(kind)); }
const char* pattern_kind_name(PatternKind kind) { return lookup(kPatternNames, std::size_t(kind)); }
const char* type_param_kind_name(TypeParamKind kind) {
  return lookup(kTypeParamNames, std::size_t(kind));
}
const char* bool_operator_name(BoolOperator op) { return lookup(kBoolOpNames, std::size_t(op)); }
const char* binary_operator_name(BinaryOperator op) { return lookup(kBinOpNames, std::size_t(op)); }
const char* unary_operator_name(UnaryOperator op) { return lookup(kUnaryOpNames, std::size_t(op)); }
const char* compare_operator_name(CompareOperator op) {
  return lookup(kCompareOpNames, std::size_t(op));
}
const char* expr_context_name(ExprContext ctx) { return lookup(kContextNames, std::size_t(ctx)); }

// ---------------------------------------------------------------- cloning

namespace {

// Copies a tree breadth-first with an explicit work list, so the depth of the
// tree never touches the native stack (edited trees may exceed the parse
// limit). Each node is copied bitwise, then every pointer, list and text it
// holds is redirected to a fresh copy in the target arena. A list of nodes is
// one task that copies its items one at a time: the work list stays as short
// as the tree is deep, and a list of millions of statements is no one long
// step before the copy can ask whether to stop.
class Cloner {
 public:
  // With no poll, run never calls step; only the Module::clone overloads that take an
  // InterruptPoll pass one.
  explicit Cloner(Arena& arena, InterruptPoll* poll = nullptr) : arena_(arena), poll_(poll) {}

  // Tasks hold untyped pointers, so this tag is what tells copy which struct to duplicate and
  // which fields to redirect.
  enum class Kind : std::uint8_t {
    Stmt, Expr, Pattern, Arg, Arguments, Keyword, Alias, Handler, TypeParam, Constant
  };

  // The destination is nulled first: it is usually a field of a node just duplicated, which still
  // holds the source pointer. The slot then stays null for a null source and holds null until run
  // fills it. `src` is taken by value before the write, so expr(e), which passes e both as source
  // and as destination, still schedules the old child.
  template <class T>
  void schedule(Kind kind, const T* src, T** dst) {
    *dst = nullptr;
    if (src) work_.push_back({kind, src, reinterpret_cast<void**>(dst)});
  }

  // Tasks are taken from the back, so the children a copy pushes are handled before the remaining
  // items of the list it came from. That keeps the work list about as long as the tree is deep.
  void run() {
    while (!work_.empty()) {
      Task& top = work_.back();
      // The task is copied out because `top` is advanced or popped in place, and because copy
      // pushes new tasks, which may reallocate work_ and leave `top` dangling. `top` is not used
      // after this block.
      const Task t = top;
      // For a list of 3 items, rest goes 3 → 2 → 1. Each step copies the item at the old src into
      // the old dst. At rest 1 the task is popped, and its last item is copied.
      if (t.rest > 1) {
        // A list: its next item, the rest left where they are.
        top.src = static_cast<const void* const*>(t.src) + 1;
        ++top.dst;
        --top.rest;
      } else {
        work_.pop_back();
      }
      // Stepped once per node or list slot, before the copy, whether or not the slot is null.
      if (poll_) poll_->step();
      // A list task's src points into an array of item pointers, so it is read through once. A
      // null item, such as a dict key left empty, is stored as null rather than copied.
      const void* src = t.rest ? *static_cast<const void* const*>(t.src) : t.src;
      *t.dst = src ? copy(t.kind, src) : nullptr;
    }
  }

  // Every text is copied into the target arena so the copy holds no reference into the source
  // tree's memory. An absent OptText stays absent.
  Text text(Text t) { return arena_.copy_text(t); }
  OptText text(OptText t) {
    if (!t) return std::nullopt;
    return arena_.copy_text(*t);
  }

  // Its items are filled in as the list's task copies them.
  template <class T>
  Seq<T*> list(const Seq<T*>& s, Kind kind) {
    Seq<T*> out;
    if (s.count == 0) return out;
    out.items = arena_.allocate_array<T*>(s.count);
    out.count = out.capacity = s.count;
    work_.push_back({kind, s.items, reinterpret_cast<void**>(out.items), s.count});
    return out;
  }
  Seq<Stmt*> stmts(const Seq<Stmt*>& s) { return list(s, Kind::Stmt); }
  Seq<Expr*> exprs(const Seq<Expr*>& s) { return list(s, Kind::Expr); }
  Seq<Pattern*> patterns(const Seq<Pattern*>& s) { return list(s, Kind::Pattern); }

  // Texts need no task: the array is built in the target arena from the source items, and then
  // each entry is replaced by its own copy.
  Seq<Text> texts(const Seq<Text>& s) {
    Seq<Text> out = Seq<Text>::from(arena_, s.items, s.count);
    for (auto& t : out) t = text(t);
    return out;
  }

  void expr(Expr*& e) { schedule(Kind::Expr, e, &e); }

  // Tuple members are themselves ConstantValue nodes, so nested tuples are copied through the work
  // list as Constant tasks, not by recursion.
  void constant(ConstantValue& c) {
    c.text = text(c.text);
    c.tuple = list(c.tuple, Kind::Constant);
  }

  // The entries are copied into the new array first, so the slots that schedule writes to lie in
  // arena memory. They stay valid while work_ grows.
  Seq<ParameterEntry> params(const Seq<ParameterEntry>& s) {
    Seq<ParameterEntry> out = Seq<ParameterEntry>::from(arena_, s.items, s.count);
    for (auto& p : out) {
      schedule(Kind::Arg, p.parameter, &p.parameter);
      expr(p.default_value);
    }
    return out;
  }

  Seq<Comprehension> generators(const Seq<Comprehension>& s) {
    Seq<Comprehension> out = Seq<Comprehension>::from(arena_, s.items, s.count);
    for (auto& c : out) {
      expr(c.target);
      expr(c.iter);
      c.ifs = exprs(c.ifs);
    }
    return out;
  }

  Seq<TypeIgnore> type_ignores(const Seq<TypeIgnore>& s) {
    Seq<TypeIgnore> out = Seq<TypeIgnore>::from(arena_, s.items, s.count);
    for (auto& t : out) t.tag = text(t.tag);
    return out;
  }

 private:
  // dst always points into memory allocated from the target arena (a node's field or a list's
  // array), never into work_. That is why tasks can outlive the reallocations that pushes cause.
  struct Task {
    Kind kind;
    const void* src;  // the node; for a list, where its items not yet copied start
    void** dst;       // where the copy goes; for a list, the slot of the first of them
    std::uint32_t rest = 0;  // a list's items not yet copied (0: one node)
  };

  // The bitwise copy carries every field over, including pointers, lists and texts that still
  // refer to the source tree. Each case below must redirect every such field of its struct, or the
  // copy shares it with the source.
  template <class T>
  T* dup(const void* src) {
    void* p = arena_.allocate(sizeof(T), alignof(T));
    std::memcpy(p, src, sizeof(T));
    return static_cast<T*>(p);
  }

  // Statements, expressions and patterns are dispatched on their own kind field. The helper kinds
  // below are duplicated inline, each redirecting every field it copies.
  void* copy(Kind kind, const void* src) {
    switch (kind) {
      case Kind::Stmt: return copy_stmt(static_cast<const Stmt*>(src));
      case Kind::Expr: return copy_expr(static_cast<const Expr*>(src));
      case Kind::Pattern: return copy_pattern(static_cast<const Pattern*>(src));
      case Kind::Arg: {
        auto* n = dup<Arg>(src);
        n->arg = text(n->arg);
        expr(n->annotation);
        n->type_comment = text(n->type_comment);
        return n;
      }
      case Kind::Arguments: {
        auto* n = dup<Arguments>(src);
        n->posonlyargs = params(n->posonlyargs);
        n->args = params(n->args);
        schedule(Kind::Arg, n->vararg, &n->vararg);
        n->kwonlyargs = params(n->kwonlyargs);
        schedule(Kind::Arg, n->kwarg, &n->kwarg);
        return n;
      }
      case Kind::Keyword: {
        auto* n = dup<Keyword>(src);
        n->arg = text(n->arg);
        expr(n->value);
        return n;
      }
      case Kind::Alias: {
        auto* n = dup<Alias>(src);
        n->name = text(n->name);
        n->asname = text(n->asname);
        return n;
      }
      case Kind::Handler: {
        auto* n = dup<ExceptHandler>(src);
        expr(n->type);
        n->name = text(n->name);
        n->body = stmts(n->body);
        return n;
      }
      case Kind::TypeParam: {
        auto* n = dup<TypeParam>(src);
        n->name = text(n->name);
        expr(n->bound);
        return n;
      }
      case Kind::Constant: {
        auto* n = dup<ConstantValue>(src);
        constant(*n);
        return n;
      }
    }
    // A Kind outside the enum yields null, which run stores in the slot.
    return nullptr;
  }

  // The node's own kind picks the concrete struct, and kinds sharing one struct share its code.
  // Because the kind field is copied bitwise, an AsyncFor copy stays AsyncFor.
  Stmt* copy_stmt(const Stmt* src) {
    switch (src->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* n = dup<FunctionDefStmt>(src);
        n->name = text(n->name);
        // args is a single Arguments node, scheduled rather than listed, and it may be null.
        schedule(Kind::Arguments, n->args, &n->args);
        n->body = stmts(n->body);
        n->decorator_list = exprs(n->decorator_list);
        expr(n->returns);
        n->type_comment = text(n->type_comment);
        n->type_params = list(n->type_params, Kind::TypeParam);
        return n;
      }
      case StmtKind::ClassDef: {
        auto* n = dup<ClassDefStmt>(src);
        n->name = text(n->name);
        n->bases = exprs(n->bases);
        n->keywords = list(n->keywords, Kind::Keyword);
        n->body = stmts(n->body);
        n->decorator_list = exprs(n->decorator_list);
        n->type_params = list(n->type_params, Kind::TypeParam);
        return n;
      }
      case StmtKind::Return: {
        auto* n = dup<ReturnStmt>(src);
        expr(n->value);
        return n;
      }
      case StmtKind::Delete: {
        auto* n = dup<DeleteStmt>(src);
        n->targets = exprs(n->targets);
        return n;
      }
      case StmtKind::Assign: {
        auto* n = dup<AssignStmt>(src);
        n->targets = exprs(n->targets);
        expr(n->value);
        n->type_comment = text(n->type_comment);
        return n;
      }
      case StmtKind::TypeAlias: {
        auto* n = dup<TypeAliasStmt>(src);
        expr(n->name);
        n->type_params = list(n->type_params, Kind::TypeParam);
        expr(n->value);
        return n;
      }
      case StmtKind::AugAssign: {
        auto* n = dup<AugAssignStmt>(src);
        expr(n->target);
        expr(n->value);
        return n;
      }
      case StmtKind::AnnAssign: {
        auto* n = dup<AnnAssignStmt>(src);
        expr(n->target);
        expr(n->annotation);
        expr(n->value);
        return n;
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* n = dup<ForStmt>(src);
        expr(n->target);
        expr(n->iter);
        n->body = stmts(n->body);
        n->orelse = stmts(n->orelse);
        n->type_comment = text(n->type_comment);
        return n;
      }
      case StmtKind::While: {
        auto* n = dup<WhileStmt>(src);
        expr(n->test);
        n->body = stmts(n->body);
        n->orelse = stmts(n->orelse);
        return n;
      }
      case StmtKind::If: {
        auto* n = dup<IfStmt>(src);
        expr(n->test);
        n->body = stmts(n->body);
        n->orelse = stmts(n->orelse);
        return n;
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* n = dup<WithStmt>(src);
        // With items are held by value. The array is copied first, so the expression slots
        // scheduled next belong to the new node, not to the source.
        n->items = Seq<WithItem>::from(arena_, n->items.items, n->items.count);
        for (auto& item : n->items) {
          expr(item.context_expr);
          expr(item.optional_vars);
        }
        n->body = stmts(n->body);
        n->type_comment = text(n->type_comment);
        return n;
      }
      case StmtKind::Match: {
        auto* n = dup<MatchStmt>(src);
        expr(n->subject);
        // Cases are held by value like with items, so each case's pattern, guard and body are
        // redirected inside the new array.
        n->cases = Seq<MatchCase>::from(arena_, n->cases.items, n->cases.count);
        for (auto& c : n->cases) {
          schedule(Kind::Pattern, c.pattern, &c.pattern);
          expr(c.guard);
          c.body = stmts(c.body);
        }
        return n;
      }
      case StmtKind::Raise: {
        auto* n = dup<RaiseStmt>(src);
        expr(n->exc);
        expr(n->cause);
        return n;
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* n = dup<TryStmt>(src);
        n->body = stmts(n->body);
        n->handlers = list(n->handlers, Kind::Handler);
        n->orelse = stmts(n->orelse);
        n->finalbody = stmts(n->finalbody);
        return n;
      }
      case StmtKind::Assert: {
        auto* n = dup<AssertStmt>(src);
        expr(n->test);
        expr(n->msg);
        return n;
      }
      case StmtKind::Import: {
        auto* n = dup<ImportStmt>(src);
        n->names = list(n->names, Kind::Alias);
        return n;
      }
      case StmtKind::ImportFrom: {
        auto* n = dup<ImportFromStmt>(src);
        n->module = text(n->module);
        n->names = list(n->names, Kind::Alias);
        return n;
      }
      case StmtKind::Global:
      case StmtKind::Nonlocal: {
        auto* n = dup<GlobalStmt>(src);
        n->names = texts(n->names);
        return n;
      }
      case StmtKind::Expr: {
        auto* n = dup<ExprStmt>(src);
        expr(n->value);
        return n;
      }
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        return dup<SimpleStmt>(src);
    }
    // An unrecognised statement kind yields null in the destination slot.
    return nullptr;
  }

  Expr* copy_expr(const Expr* src) {
    switch (src->kind) {
      case ExprKind::BoolOp: {
        auto* n = dup<BoolOpExpr>(src);
        n->values = exprs(n->values);
        return n;
      }
      case ExprKind::NamedExpr: {
        auto* n = dup<NamedExprExpr>(src);
        expr(n->target);
        expr(n->value);
        return n;
      }
      case ExprKind::BinOp: {
        auto* n = dup<BinOpExpr>(src);
        expr(n->left);
        expr(n->right);
        return n;
      }
      case ExprKind::UnaryOp: {
        auto* n = dup<UnaryOpExpr>(src);
        expr(n->operand);
        return n;
      }
      case ExprKind::Lambda: {
        auto* n = dup<LambdaExpr>(src);
        schedule(Kind::Arguments, n->args, &n->args);
        expr(n->body);
        return n;
      }
      case ExprKind::IfExp: {
        auto* n = dup<IfExpExpr>(src);
        expr(n->test);
        expr(n->body);
        expr(n->orelse);
        return n;
      }
      case ExprKind::Dict: {
        auto* n = dup<DictExpr>(src);
        n->keys = exprs(n->keys);
        n->values = exprs(n->values);
        return n;
      }
      case ExprKind::Set: {
        auto* n = dup<SetExpr>(src);
        n->elts = exprs(n->elts);
        return n;
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* n = dup<ComprehensionExpr>(src);
        expr(n->elt);
        n->generators = generators(n->generators);
        return n;
      }
      case ExprKind::DictComp: {
        auto* n = dup<DictCompExpr>(src);
        expr(n->key);
        expr(n->value);
        n->generators = generators(n->generators);
        return n;
      }
      case ExprKind::Await:
      case ExprKind::YieldFrom: {
        auto* n = dup<AwaitExpr>(src);
        expr(n->value);
        return n;
      }
      case ExprKind::Yield: {
        auto* n = dup<YieldExpr>(src);
        expr(n->value);
        return n;
      }
      case ExprKind::Compare: {
        auto* n = dup<CompareExpr>(src);
        expr(n->left);
        // Operators are plain values, so copying the array is enough; nothing inside needs
        // redirecting.
        n->ops = Seq<CompareOperator>::from(arena_, n->ops.items, n->ops.count);
        n->comparators = exprs(n->comparators);
        return n;
      }
      case ExprKind::Call: {
        auto* n = dup<CallExpr>(src);
        expr(n->func);
        n->args = exprs(n->args);
        n->keywords = list(n->keywords, Kind::Keyword);
        return n;
      }
      case ExprKind::FormattedValue: {
        auto* n = dup<FormattedValueExpr>(src);
        expr(n->value);
        expr(n->format_spec);
        return n;
      }
      case ExprKind::JoinedStr: {
        auto* n = dup<JoinedStrExpr>(src);
        n->values = exprs(n->values);
        return n;
      }
      // The ConstantValue is stored inside the node, so its text and tuple are redirected in place
      // rather than scheduled as a separate Constant task.
      case ExprKind::Constant: {
        auto* n = dup<ConstantExpr>(src);
        constant(n->value);
        n->kind = text(n->kind);
        return n;
      }
      case ExprKind::Attribute: {
        auto* n = dup<AttributeExpr>(src);
        expr(n->value);
        n->attr = text(n->attr);
        return n;
      }
      case ExprKind::Subscript: {
        auto* n = dup<SubscriptExpr>(src);
        expr(n->value);
        expr(n->slice);
        return n;
      }
      case ExprKind::Starred: {
        auto* n = dup<StarredExpr>(src);
        expr(n->value);
        return n;
      }
      case ExprKind::Name: {
        auto* n = dup<NameExpr>(src);
        n->id = text(n->id);
        return n;
      }
      case ExprKind::List:
      case ExprKind::Tuple: {
        auto* n = dup<SequenceExpr>(src);
        n->elts = exprs(n->elts);
        return n;
      }
      case ExprKind::Slice: {
        auto* n = dup<SliceExpr>(src);
        expr(n->lower);
        expr(n->upper);
        expr(n->step);
        return n;
      }
    }
    return nullptr;
  }

  Pattern* copy_pattern(const Pattern* src) {
    switch (src->kind) {
      case PatternKind::MatchValue: {
        auto* n = dup<MatchValuePattern>(src);
        expr(n->value);
        return n;
      }
      case PatternKind::MatchSingleton: {
        auto* n = dup<MatchSingletonPattern>(src);
        constant(n->value);
        return n;
      }
      case PatternKind::MatchSequence:
      case PatternKind::MatchOr: {
        // MatchOr is laid out as MatchSequencePattern, so one case copies both.
        auto* n = dup<MatchSequencePattern>(src);
        n->patterns = patterns(n->patterns);
        return n;
      }
      case PatternKind::MatchMapping: {
        auto* n = dup<MatchMappingPattern>(src);
        n->keys = exprs(n->keys);
        n->patterns = patterns(n->patterns);
        n->rest = text(n->rest);
        return n;
      }
      case PatternKind::MatchClass: {
        auto* n = dup<MatchClassPattern>(src);
        expr(n->cls);
        n->patterns = patterns(n->patterns);
        n->kwd_attrs = texts(n->kwd_attrs);
        n->kwd_patterns = patterns(n->kwd_patterns);
        return n;
      }
      case PatternKind::MatchStar: {
        auto* n = dup<MatchStarPattern>(src);
        n->name = text(n->name);
        return n;
      }
      case PatternKind::MatchAs: {
        auto* n = dup<MatchAsPattern>(src);
        // The sub-pattern may be null, as for a bare capture name; schedule then leaves the slot
        // null.
        schedule(Kind::Pattern, n->pattern, &n->pattern);
        n->name = text(n->name);
        return n;
      }
    }
    return nullptr;
  }

  Arena& arena_;
  InterruptPoll* poll_;
  std::vector<Task> work_;
};

// A null node pushes nothing, so run returns at once and the result is null. No poll is given, so
// the copy cannot be interrupted.
template <class T>
T* clone_one(Cloner::Kind kind, const T* node, Arena& arena) {
  Cloner c(arena);
  T* out = nullptr;
  c.schedule(kind, node, &out);
  c.run();
  return out;
}

}  // namespace

Stmt* clone_stmt(const Stmt* node, Arena& arena) {
  return clone_one(Cloner::Kind::Stmt, node, arena);
}
Expr* clone_expr(const Expr* node, Arena& arena) {
  return clone_one(Cloner::Kind::Expr, node, arena);
}
Pattern* clone_pattern(const Pattern* node, Arena& arena) {
  return clone_one(Cloner::Kind::Pattern, node, arena);
}
Arguments* clone_arguments(const Arguments* node, Arena& arena) {
  return clone_one(Cloner::Kind::Arguments, node, arena);
}
Keyword* clone_keyword(const Keyword* node, Arena& arena) {
  return clone_one(Cloner::Kind::Keyword, node, arena);
}

// The returned Seq's slots are filled only by the run that follows; returning before it would
// leave them unset.
Seq<Stmt*> clone_stmt_list(const Seq<Stmt*>& list, Arena& arena) {
  Cloner c(arena);
  Seq<Stmt*> out = c.stmts(list);
  c.run();
  return out;
}

Seq<Expr*> clone_expr_list(const Seq<Expr*>& list, Arena& arena) {
  Cloner c(arena);
  Seq<Expr*> out = c.exprs(list);
  c.run();
  return out;
}

namespace {

// `to` is empty; its arena receives the copy.
void copy_module(const Module& from, Module& to, InterruptPoll* poll) {
  Cloner c(*to.arena, poll);
  to.body = c.stmts(from.body);
  to.type_ignores = c.type_ignores(from.type_ignores);
  c.run();
}

}  // namespace

// The copy goes into the arena a default-constructed Module holds, since copy_module dereferences
// to.arena.
Module Module::clone() const {
  Module m;
  copy_module(*this, m, nullptr);
  return m;
}

Module Module::clone(InterruptPoll& poll) const {
  Module m;
  copy_module(*this, m, &poll);
  return m;
}

// Before any node is copied, a new Arena constructed from `memory` replaces the module's own, so
// the whole copy is allocated through it.
Module Module::clone(Arena& memory) const {
  Module m;
  m.arena = std::make_unique<Arena>(memory);
  copy_module(*this, m, nullptr);
  return m;
}

Module Module::clone(Arena& memory, InterruptPoll& poll) const {
  Module m;
  m.arena = std::make_unique<Arena>(memory);
  copy_module(*this, m, &poll);
  return m;
}

}  // namespace pyparse
