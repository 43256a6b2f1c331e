// Where the code of a tree parsed from one source text stands: every offset
// in such a tree is into that text (the trees of the tests and benchmarks
// that lower markers on their own, and a workspace's copy of a template).
#pragma once

#include <string_view>

#include "materialize_ir/passes/source_places.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

class SourceTextPlaces final : public SourcePlaces {
 public:
  explicit SourceTextPlaces(std::string_view source) : index_(source_line_index_build(source)) {}

 private:
  // A node the passes made starts at offset 0, on line 1.
  Place locate(const pyparse::Stmt& statement, const pyparse::Expr* node) const override {
    return Place{source_line_index_line_of(index_, node ? node->range.start : statement.range.start), {}};
  }

  SourceLineIndex index_;
};

// The same, by a template's line table (null: none, every place on line 1).
class LineTablePlaces final : public SourcePlaces {
 public:
  explicit LineTablePlaces(const SourceLineIndex* index) : index_(index) {}

 private:
  Place locate(const pyparse::Stmt& statement, const pyparse::Expr* node) const override {
    if (!index_) return Place{};
    return Place{source_line_index_line_of(*index_, node ? node->range.start : statement.range.start), {}};
  }

  const SourceLineIndex* index_;
};

}  // namespace velmora
