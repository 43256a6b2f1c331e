// How many nodes of each kind a tree holds, named as Python's `ast` classes
// would be: the parser counts them while it builds the tree, and the walk
// below counts any tree (one cloned or edited later included). Contexts,
// operators, identifiers and ParameterEntry as such are never counted; a
// tuple constant is one Constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pyparse/syntax_tree.h"

namespace pyparse {

// The counted kinds in one dense order: statement, expression, pattern and
// type-parameter kinds in their enumeration order, then the module and the
// records.
namespace tally_slots {
inline constexpr std::size_t kStmt = 0;
inline constexpr std::size_t kExpr = kStmt + kStmtKindCount;
inline constexpr std::size_t kPattern = kExpr + kExprKindCount;
inline constexpr std::size_t kTypeParam = kPattern + 8;
enum Record : std::size_t {
  kModule = kTypeParam + 3, kTypeIgnore, kAlias, kWithItem, kMatchCase, kExceptHandler, kArguments,
  kArg, kKeyword, kComprehension, kCount
};
}  // namespace tally_slots

constexpr std::size_t tally_slot(StmtKind kind) { return tally_slots::kStmt + std::size_t(kind); }
constexpr std::size_t tally_slot(ExprKind kind) { return tally_slots::kExpr + std::size_t(kind); }
constexpr std::size_t tally_slot(PatternKind kind) { return tally_slots::kPattern + std::size_t(kind); }
constexpr std::size_t tally_slot(TypeParamKind kind) {
  return tally_slots::kTypeParam + std::size_t(kind);
}

struct NodeTally {
  std::array<std::uint64_t, tally_slots::kCount> slots{};

  void add(std::size_t slot, std::uint64_t n = 1) { slots[slot] += n; }
  friend bool operator==(const NodeTally&, const NodeTally&) = default;
};

// Counted without native recursion: any tree the parser produces can be
// counted on any thread.
NodeTally tally_module(const Module& module);
void tally_stmt(const Stmt& stmt, NodeTally& tally);
void tally_expr(const Expr& expr, NodeTally& tally);
void tally_pattern(const Pattern& pattern, NodeTally& tally);
void tally_arguments(const Arguments& arguments, NodeTally& tally);

}  // namespace pyparse
