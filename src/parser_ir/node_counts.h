// Per-class node counts of a syntax tree, as `NativeModule` and the benchmark
// report them. Contexts, operators, identifiers and `ParameterEntry` as such are
// never counted; a tuple constant is one "Constant".
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "binding/py_ref.h"
#include "parser_ir/ast_class.h"
#include "pyparse/node_tally.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

class NodeCounts {
 public:
  NodeCounts() = default;
  // The counts of a tally the parser or the tree walk took.
  explicit NodeCounts(const pyparse::NodeTally& tally);

  void add(AstClass cls) { ++counts_[std::size_t(cls)]; }
  std::uint64_t count(AstClass cls) const { return counts_[std::size_t(cls)]; }
  // Sum over all classes.
  std::uint64_t total() const;

  // Calls fn(name, count) for every class counted at least once, in byte order
  // of the names.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (AstClass cls : sorted_classes()) {
      std::uint64_t n = counts_[std::size_t(cls)];
      if (n) fn(std::string_view(ast_class_name(cls)), n);
    }
  }

  friend bool operator==(const NodeCounts&, const NodeCounts&) = default;
  friend NodeCounts operator+(NodeCounts a, const NodeCounts& b) {
    for (std::size_t i = 0; i < kCountedClassCount; ++i) a.counts_[i] += b.counts_[i];
    return a;
  }

 private:
  static const std::array<AstClass, kCountedClassCount>& sorted_classes();
  std::array<std::uint64_t, kCountedClassCount> counts_{};
};

// Counted without native recursion by the tree walk (pyparse/node_tally.h):
// any tree the parser produces can be counted on any thread.
NodeCounts count_module_nodes(const pyparse::Module& module);
void count_stmt_nodes(const pyparse::Stmt& stmt, NodeCounts& counts);
void count_expr_nodes(const pyparse::Expr& expr, NodeCounts& counts);
void count_pattern_nodes(const pyparse::Pattern& pattern, NodeCounts& counts);
void count_arguments_nodes(const pyparse::Arguments& arguments, NodeCounts& counts);

// A new dict {class name: count} in key order. Needs the interpreter lock;
// throws PythonError.
binding::PyRef node_counts_to_dict(const NodeCounts& counts);

}  // namespace velmora::parser_ir
