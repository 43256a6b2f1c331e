// Every Python `ast` class the conversion builds, as one dense enumeration.
//
// The order puts the classes that node counts report first (statements,
// expressions, patterns, type parameters in the syntax tree's kind order, then
// the record kinds), followed by the field-less context and operator classes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

#define VELMORA_AST_COUNTED_CLASSES(X)                                                        \
  X(FunctionDef) X(AsyncFunctionDef) X(ClassDef) X(Return) X(Delete) X(Assign) X(TypeAlias)   \
  X(AugAssign) X(AnnAssign) X(For) X(AsyncFor) X(While) X(If) X(With) X(AsyncWith) X(Match)   \
  X(Raise) X(Try) X(TryStar) X(Assert) X(Import) X(ImportFrom) X(Global) X(Nonlocal) X(Expr)  \
  X(Pass) X(Break) X(Continue)                                                                \
  X(BoolOp) X(NamedExpr) X(BinOp) X(UnaryOp) X(Lambda) X(IfExp) X(Dict) X(Set) X(ListComp)    \
  X(SetComp) X(DictComp) X(GeneratorExp) X(Await) X(Yield) X(YieldFrom) X(Compare) X(Call)    \
  X(FormattedValue) X(JoinedStr) X(Constant) X(Attribute) X(Subscript) X(Starred) X(Name)     \
  X(List) X(Tuple) X(Slice)                                                                   \
  X(MatchValue) X(MatchSingleton) X(MatchSequence) X(MatchMapping) X(MatchClass) X(MatchStar) \
  X(MatchAs) X(MatchOr)                                                                       \
  X(TypeVar) X(ParamSpec) X(TypeVarTuple)                                                     \
  X(Module) X(TypeIgnore) X(alias) X(withitem) X(match_case) X(ExceptHandler) X(arguments)    \
  X(arg) X(keyword) X(comprehension)

#define VELMORA_AST_SINGLETON_CLASSES(X)                                                   \
  X(Load) X(Store) X(Del)                                                                  \
  X(And) X(Or)                                                                             \
  X(Add) X(Sub) X(Mult) X(MatMult) X(Div) X(Mod) X(Pow) X(LShift) X(RShift) X(BitOr)       \
  X(BitXor) X(BitAnd) X(FloorDiv)                                                          \
  X(Invert) X(Not) X(UAdd) X(USub)                                                         \
  X(Eq) X(NotEq) X(Lt) X(LtE) X(Gt) X(GtE) X(Is) X(IsNot) X(In) X(NotIn)

enum class AstClass : std::uint8_t {
#define VELMORA_X(name) name,
  VELMORA_AST_COUNTED_CLASSES(VELMORA_X) VELMORA_AST_SINGLETON_CLASSES(VELMORA_X)
#undef VELMORA_X
};

inline constexpr std::size_t kCountedClassCount = std::size_t(AstClass::comprehension) + 1;
inline constexpr std::size_t kAstClassCount = std::size_t(AstClass::NotIn) + 1;

// The class's name on the `ast` module.
const char* ast_class_name(AstClass cls);

// Classes of the syntax tree's enumerations; the enumerations keep Python's
// order, so a kind's class lies that many places after the first of its group.
template <class Kind>
constexpr AstClass class_after(AstClass first, Kind kind) {
  return AstClass(std::size_t(first) + std::size_t(kind));
}
inline AstClass class_of(pyparse::StmtKind kind) { return class_after(AstClass::FunctionDef, kind); }
inline AstClass class_of(pyparse::ExprKind kind) { return class_after(AstClass::BoolOp, kind); }
inline AstClass class_of(pyparse::PatternKind kind) { return class_after(AstClass::MatchValue, kind); }
inline AstClass class_of(pyparse::TypeParamKind kind) { return class_after(AstClass::TypeVar, kind); }
inline AstClass class_of(pyparse::ExprContext ctx) { return class_after(AstClass::Load, ctx); }
inline AstClass class_of(pyparse::BoolOperator op) { return class_after(AstClass::And, op); }
inline AstClass class_of(pyparse::BinaryOperator op) { return class_after(AstClass::Add, op); }
inline AstClass class_of(pyparse::UnaryOperator op) { return class_after(AstClass::Invert, op); }
inline AstClass class_of(pyparse::CompareOperator op) { return class_after(AstClass::Eq, op); }

}  // namespace velmora::parser_ir
