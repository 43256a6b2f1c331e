// Line numbers of a template source: the syntax tree carries byte offsets only,
// so every reported line comes from this table of line starts. Extraction reads
// it while the source is at hand; a registered template keeps it, since its
// source is not kept, for the errors of materialization that name a line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

// Byte offsets of the line starts of one UTF-8 text: 0, then one past every LF.
// Only LF ends a line; never empty, strictly increasing.
struct SourceLineIndex {
  std::vector<std::uint64_t> line_starts;
};

SourceLineIndex source_line_index_build(std::string_view source);

// 1-based line holding `offset`: the number of line starts <= offset. Offsets
// past the end map to the last line; never fails.
std::uint64_t source_line_index_line_of(const SourceLineIndex& index, std::uint32_t offset);

// 1-based line on which `statement` starts, whatever its kind.
std::uint64_t statement_start_line(const pyparse::Stmt& statement, const SourceLineIndex& index);

}  // namespace velmora
