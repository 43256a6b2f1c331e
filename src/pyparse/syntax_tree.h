// The syntax tree of one Python 3.12 module.
//
// Node kinds, fields and field order follow Python 3.12's `ast` module, with two
// differences: each positional-only, positional and keyword-only parameter is a
// ParameterEntry carrying its own optional default (no `defaults`/`kw_defaults`
// lists), and constants are ConstantValue. Every statement, expression, pattern,
// Arg, Keyword, Alias, ExceptHandler and TypeParam carries a ByteRange into the
// UTF-8 source text.
//
// All nodes live in the Module's arena and are trivially destructible. Optional
// children are null pointers; optional texts are std::nullopt. Texts (identifiers,
// string constants) are views into the arena, never into the source text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pyparse/arena.h"
#include "pyparse/interrupt_check.h"

namespace pyparse {

using Text = std::string_view;
using OptText = std::optional<std::string_view>;

struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // one past the last byte
};

// ---------------------------------------------------------------- enumerations

enum class ExprContext : std::uint8_t { Load, Store, Del };
enum class BoolOperator : std::uint8_t { And, Or };
enum class BinaryOperator : std::uint8_t {
  Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv
};
enum class UnaryOperator : std::uint8_t { Invert, Not, UAdd, USub };
enum class CompareOperator : std::uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

enum class StmtKind : std::uint8_t {
  FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, TypeAlias, AugAssign,
  AnnAssign, For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert,
  Import, ImportFrom, Global, Nonlocal, Expr, Pass, Break, Continue
};
inline constexpr int kStmtKindCount = 28;

enum class ExprKind : std::uint8_t {
  BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp, DictComp,
  GeneratorExp, Await, Yield, YieldFrom, Compare, Call, FormattedValue, JoinedStr, Constant,
  Attribute, Subscript, Starred, Name, List, Tuple, Slice
};
inline constexpr int kExprKindCount = 27;

enum class PatternKind : std::uint8_t {
  MatchValue, MatchSingleton, MatchSequence, MatchMapping, MatchClass, MatchStar, MatchAs, MatchOr
};

enum class TypeParamKind : std::uint8_t { TypeVar, ParamSpec, TypeVarTuple };

// Python `ast` class names, indexed by the enumerations above.
const char* stmt_kind_name(StmtKind kind);
const char* expr_kind_name(ExprKind kind);
const char* pattern_kind_name(PatternKind kind);
const char* type_param_kind_name(TypeParamKind kind);
const char* bool_operator_name(BoolOperator op);
const char* binary_operator_name(BinaryOperator op);
const char* unary_operator_name(UnaryOperator op);
const char* compare_operator_name(CompareOperator op);
const char* expr_context_name(ExprContext ctx);

// ---------------------------------------------------------------- constants

enum class ConstantKind : std::uint8_t { None, Bool, Str, Bytes, Int, Tuple, Float, Complex, Ellipsis };

struct ConstantValue {
  ConstantKind kind = ConstantKind::None;
  bool bool_value = false;
  // Str: the value in extended UTF-8 (lone surrogates encoded as three-byte
  //      sequences; decode with "surrogatepass").
  // Bytes: the raw bytes.
  // Int: the magnitude's digits in `int_base`, lower case, no prefix, no underscores.
  Text text;
  std::uint8_t int_base = 10;  // 2, 8, 10 or 16
  bool int_negative = false;   // never set by the parser (-5 is UnaryOp(USub, 5))
  double real = 0.0;           // Float value, or Complex real part
  double imag = 0.0;           // Complex imaginary part
  Seq<ConstantValue*> tuple;   // Tuple elements
};

// ---------------------------------------------------------------- base nodes

struct Expr {
  ExprKind kind;
  ByteRange range;
};

struct Stmt {
  StmtKind kind;
  ByteRange range;
};

struct Pattern {
  PatternKind kind;
  ByteRange range;
};

template <class T, class B>
T* as(B* node) { return static_cast<T*>(node); }
template <class T, class B>
const T* as(const B* node) { return static_cast<const T*>(node); }

// ---------------------------------------------------------------- records

struct Arg {
  ByteRange range;
  Text arg;
  Expr* annotation = nullptr;
  OptText type_comment;
};

struct ParameterEntry {
  Arg* parameter = nullptr;
  Expr* default_value = nullptr;
};

struct Arguments {
  Seq<ParameterEntry> posonlyargs;
  Seq<ParameterEntry> args;
  Arg* vararg = nullptr;
  Seq<ParameterEntry> kwonlyargs;
  Arg* kwarg = nullptr;
};

struct Keyword {
  ByteRange range;
  OptText arg;  // absent for **mapping
  Expr* value = nullptr;
};

struct Alias {
  ByteRange range;
  Text name;  // dotted for `import a.b`
  OptText asname;
};

struct WithItem {
  Expr* context_expr = nullptr;
  Expr* optional_vars = nullptr;
};

struct MatchCase {
  Pattern* pattern = nullptr;
  Expr* guard = nullptr;
  Seq<Stmt*> body;
};

struct ExceptHandler {
  ByteRange range;
  Expr* type = nullptr;
  OptText name;
  Seq<Stmt*> body;
};

struct Comprehension {
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Expr*> ifs;
  bool is_async = false;
};

struct TypeParam {
  TypeParamKind kind;
  ByteRange range;
  Text name;
  Expr* bound = nullptr;  // TypeVar only
};

struct TypeIgnore {
  std::uint32_t lineno = 0;
  Text tag;
};

// ---------------------------------------------------------------- statements

struct FunctionDefStmt : Stmt {  // FunctionDef and AsyncFunctionDef
  Text name;
  Arguments* args = nullptr;
  Seq<Stmt*> body;
  Seq<Expr*> decorator_list;
  Expr* returns = nullptr;
  OptText type_comment;
  Seq<TypeParam*> type_params;
};
struct ClassDefStmt : Stmt {
  Text name;
  Seq<Expr*> bases;
  Seq<Keyword*> keywords;
  Seq<Stmt*> body;
  Seq<Expr*> decorator_list;
  Seq<TypeParam*> type_params;
};
struct ReturnStmt : Stmt { Expr* value = nullptr; };
struct DeleteStmt : Stmt { Seq<Expr*> targets; };
struct AssignStmt : Stmt {
  Seq<Expr*> targets;
  Expr* value = nullptr;
  OptText type_comment;
};
struct TypeAliasStmt : Stmt {
  Expr* name = nullptr;
  Seq<TypeParam*> type_params;
  Expr* value = nullptr;
};
struct AugAssignStmt : Stmt {
  Expr* target = nullptr;
  BinaryOperator op;
  Expr* value = nullptr;
};
struct AnnAssignStmt : Stmt {
  Expr* target = nullptr;
  Expr* annotation = nullptr;
  Expr* value = nullptr;
  bool simple = false;
};
struct ForStmt : Stmt {  // For and AsyncFor
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;
  OptText type_comment;
};
struct WhileStmt : Stmt {
  Expr* test = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;
};
struct IfStmt : Stmt {
  Expr* test = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;
};
struct WithStmt : Stmt {  // With and AsyncWith
  Seq<WithItem> items;
  Seq<Stmt*> body;
  OptText type_comment;
};
struct MatchStmt : Stmt {
  Expr* subject = nullptr;
  Seq<MatchCase> cases;
};
struct RaiseStmt : Stmt {
  Expr* exc = nullptr;
  Expr* cause = nullptr;
};
struct TryStmt : Stmt {  // Try and TryStar
  Seq<Stmt*> body;
  Seq<ExceptHandler*> handlers;
  Seq<Stmt*> orelse;
  Seq<Stmt*> finalbody;
};
struct AssertStmt : Stmt {
  Expr* test = nullptr;
  Expr* msg = nullptr;
};
struct ImportStmt : Stmt { Seq<Alias*> names; };
struct ImportFromStmt : Stmt {
  OptText module;
  Seq<Alias*> names;
  std::optional<std::uint32_t> level;  // the parser always sets it (0 for absolute imports)
};
struct GlobalStmt : Stmt { Seq<Text> names; };  // Global and Nonlocal
struct ExprStmt : Stmt { Expr* value = nullptr; };
struct SimpleStmt : Stmt {};  // Pass, Break, Continue

// ---------------------------------------------------------------- expressions

struct BoolOpExpr : Expr {
  BoolOperator op;
  Seq<Expr*> values;
};
struct NamedExprExpr : Expr {
  Expr* target = nullptr;
  Expr* value = nullptr;
};
struct BinOpExpr : Expr {
  Expr* left = nullptr;
  BinaryOperator op;
  Expr* right = nullptr;
};
struct UnaryOpExpr : Expr {
  UnaryOperator op;
  Expr* operand = nullptr;
};
struct LambdaExpr : Expr {
  Arguments* args = nullptr;
  Expr* body = nullptr;
};
struct IfExpExpr : Expr {
  Expr* test = nullptr;
  Expr* body = nullptr;
  Expr* orelse = nullptr;
};
struct DictExpr : Expr {
  Seq<Expr*> keys;  // null for a **mapping entry; same length as values
  Seq<Expr*> values;
};
struct SetExpr : Expr { Seq<Expr*> elts; };
struct ComprehensionExpr : Expr {  // ListComp, SetComp, GeneratorExp
  Expr* elt = nullptr;
  Seq<Comprehension> generators;
};
struct DictCompExpr : Expr {
  Expr* key = nullptr;
  Expr* value = nullptr;
  Seq<Comprehension> generators;
};
struct AwaitExpr : Expr { Expr* value = nullptr; };      // Await, YieldFrom
struct YieldExpr : Expr { Expr* value = nullptr; };      // Yield (value optional)
struct CompareExpr : Expr {
  Expr* left = nullptr;
  Seq<CompareOperator> ops;
  Seq<Expr*> comparators;
};
struct CallExpr : Expr {
  Expr* func = nullptr;
  Seq<Expr*> args;
  Seq<Keyword*> keywords;
};
struct FormattedValueExpr : Expr {
  Expr* value = nullptr;
  std::int8_t conversion = -1;  // -1, or 's' 'r' 'a'
  Expr* format_spec = nullptr;
};
struct JoinedStrExpr : Expr { Seq<Expr*> values; };
struct ConstantExpr : Expr {
  ConstantValue value;
  OptText kind;  // "u" for u-prefixed strings
};
struct AttributeExpr : Expr {
  Expr* value = nullptr;
  Text attr;
  ExprContext ctx = ExprContext::Load;
};
struct SubscriptExpr : Expr {
  Expr* value = nullptr;
  Expr* slice = nullptr;
  ExprContext ctx = ExprContext::Load;
};
struct StarredExpr : Expr {
  Expr* value = nullptr;
  ExprContext ctx = ExprContext::Load;
};
struct NameExpr : Expr {
  Text id;
  ExprContext ctx = ExprContext::Load;
};
struct SequenceExpr : Expr {  // List and Tuple
  Seq<Expr*> elts;
  ExprContext ctx = ExprContext::Load;
};
struct SliceExpr : Expr {
  Expr* lower = nullptr;
  Expr* upper = nullptr;
  Expr* step = nullptr;
};

// ---------------------------------------------------------------- patterns

struct MatchValuePattern : Pattern { Expr* value = nullptr; };
struct MatchSingletonPattern : Pattern { ConstantValue value; };
struct MatchSequencePattern : Pattern { Seq<Pattern*> patterns; };  // MatchSequence, MatchOr
struct MatchMappingPattern : Pattern {
  Seq<Expr*> keys;
  Seq<Pattern*> patterns;
  OptText rest;
};
struct MatchClassPattern : Pattern {
  Expr* cls = nullptr;
  Seq<Pattern*> patterns;
  Seq<Text> kwd_attrs;
  Seq<Pattern*> kwd_patterns;
};
struct MatchStarPattern : Pattern { OptText name; };
struct MatchAsPattern : Pattern {
  Pattern* pattern = nullptr;
  OptText name;
};

// ---------------------------------------------------------------- module

struct Module {
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
  Seq<Stmt*> body;
  Seq<TypeIgnore> type_ignores;

  Module() = default;
  Module(Module&&) noexcept = default;
  Module& operator=(Module&&) noexcept = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Deep copy into a fresh arena; byte ranges are kept.
  Module clone() const;
  // The same, the copy's arena taking its memory from `memory` (see Arena).
  Module clone(Arena& memory) const;
  // The same, stepping `poll` at each node copied: a copy takes as long as
  // the tree is large, and a caller that holds the interpreter lock asks
  // whether to stop as it goes (a copy that stops is dropped whole).
  Module clone(Arena& memory, InterruptPoll& poll) const;
  Module clone(InterruptPoll& poll) const;
};

// Deep copies into `arena` (which may belong to another tree). Byte ranges are kept.
Stmt* clone_stmt(const Stmt* node, Arena& arena);
Expr* clone_expr(const Expr* node, Arena& arena);
Pattern* clone_pattern(const Pattern* node, Arena& arena);
Arguments* clone_arguments(const Arguments* node, Arena& arena);
Keyword* clone_keyword(const Keyword* node, Arena& arena);
Seq<Stmt*> clone_stmt_list(const Seq<Stmt*>& list, Arena& arena);
Seq<Expr*> clone_expr_list(const Seq<Expr*>& list, Arena& arena);

// The parser refuses trees deeper than this ("too complex"), as CPython 3.12
// refuses to build ast objects more than 2996 levels deep, the module
// included. A level is one node on the path from the module down (statements,
// expressions, patterns, records alike); the module itself is not counted.
// Recursive walks over such trees must still check the thread's stack.
inline constexpr int kMaxTreeDepth = 2995;

}  // namespace pyparse
