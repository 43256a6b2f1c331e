/*
 * Implements NodeCounts, a fixed array of per-class totals filled from the parser's NodeTally,
 * summed, merged and turned into a Python dict. The static_asserts tie the tally's slot order to
 * the AstClass order, and that is what lets the constructor copy slots by index. Each
 * count_*_nodes helper takes one tally of a subtree and adds it into an existing NodeCounts, while
 * count_module_nodes builds a fresh one. Dict keys follow the name order that sorted_classes
 * computes once.
 */
#include "parser_ir/node_counts.h"

#include <algorithm>
#include <cstring>

namespace velmora::parser_ir {

using namespace pyparse;

const std::array<AstClass, kCountedClassCount>& NodeCounts::sorted_classes() {
  // Computed once in a static initializer. strcmp compares bytes, so capitalised names such as
  // "Module" sort before lower-case ones such as "alias" or "withitem".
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

// The tally's slots are the counted classes, in the same order.
static_assert(pyparse::tally_slots::kCount == kCountedClassCount);
static_assert(pyparse::tally_slot(StmtKind::FunctionDef) == std::size_t(AstClass::FunctionDef));
static_assert(pyparse::tally_slot(ExprKind::BoolOp) == std::size_t(AstClass::BoolOp));
static_assert(pyparse::tally_slot(PatternKind::MatchValue) == std::size_t(AstClass::MatchValue));
static_assert(pyparse::tally_slot(TypeParamKind::TypeVar) == std::size_t(AstClass::TypeVar));
static_assert(pyparse::tally_slots::kModule == std::size_t(AstClass::Module));
static_assert(pyparse::tally_slots::kTypeIgnore == std::size_t(AstClass::TypeIgnore));
static_assert(pyparse::tally_slots::kAlias == std::size_t(AstClass::alias));
static_assert(pyparse::tally_slots::kWithItem == std::size_t(AstClass::withitem));
static_assert(pyparse::tally_slots::kMatchCase == std::size_t(AstClass::match_case));
static_assert(pyparse::tally_slots::kExceptHandler == std::size_t(AstClass::ExceptHandler));
static_assert(pyparse::tally_slots::kArguments == std::size_t(AstClass::arguments));
static_assert(pyparse::tally_slots::kArg == std::size_t(AstClass::arg));
static_assert(pyparse::tally_slots::kKeyword == std::size_t(AstClass::keyword));
static_assert(pyparse::tally_slots::kComprehension == std::size_t(AstClass::comprehension));

NodeCounts::NodeCounts(const pyparse::NodeTally& tally) {
  // Copying by index is correct only because the static_asserts above pin each tally slot to the
  // AstClass with the same number.
  for (std::size_t i = 0; i < kCountedClassCount; ++i) counts_[i] = tally.slots[i];
}

namespace {

// Adds the tally of one subtree to `counts`.
template <class Node>
void add_tally(const Node& node, void (*walk)(const Node&, pyparse::NodeTally&), NodeCounts& counts) {
  // A new tally per call, so it holds only this subtree's nodes before operator+ merges it into
  // the running counts.
  pyparse::NodeTally tally;
  walk(node, tally);
  counts = counts + NodeCounts(tally);
}

}  // namespace

void count_arguments_nodes(const Arguments& arguments, NodeCounts& counts) {
  add_tally(arguments, &pyparse::tally_arguments, counts);
}

void count_stmt_nodes(const Stmt& stmt, NodeCounts& counts) { add_tally(stmt, &pyparse::tally_stmt, counts); }

void count_expr_nodes(const Expr& expr, NodeCounts& counts) { add_tally(expr, &pyparse::tally_expr, counts); }

void count_pattern_nodes(const Pattern& pattern, NodeCounts& counts) {
  add_tally(pattern, &pyparse::tally_pattern, counts);
}

// Returns a fresh NodeCounts for the whole module instead of adding to an existing one.
NodeCounts count_module_nodes(const Module& module) { return NodeCounts(pyparse::tally_module(module)); }

binding::PyRef node_counts_to_dict(const NodeCounts& counts) {
  binding::PyRef dict = binding::checked(PyDict_New());
  counts.for_each([&](std::string_view name, std::uint64_t n) {
    binding::PyRef value = binding::checked(PyLong_FromUnsignedLongLong(n));
    // name comes from a C string returned by ast_class_name, so name.data() is NUL-terminated, as
    // PyDict_SetItemString requires.
    binding::check_status(PyDict_SetItemString(dict.get(), name.data(), value.get()));
  });
  return dict;
}

}  // namespace velmora::parser_ir
