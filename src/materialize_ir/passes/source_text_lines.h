// Where the statements of a tree parsed from one source text stand: every
// offset in such a tree is into that text (the trees of the tests and
// benchmarks that lower markers on their own).
#pragma once

#include <cstdint>
#include <string_view>

#include "materialize_ir/passes/statement_lines.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

class SourceTextLines final : public StatementLines {
 public:
  explicit SourceTextLines(std::string_view source) : index_(source_line_index_build(source)) {}

  // A statement the passes made starts at offset 0, on line 1.
  std::uint64_t line_of(const pyparse::Stmt& statement) const override {
    return statement_start_line(statement, index_);
  }

 private:
  SourceLineIndex index_;
};

}  // namespace velmora
