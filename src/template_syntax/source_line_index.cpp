/*
 * Builds a table of line starts for a source and maps byte offsets to 1-based lines by binary
 * search over it; statement_start_line applies that lookup to a statement's start offset.
 */
#include "template_syntax/source_line_index.h"

#include <algorithm>
#include <cstring>

namespace velmora {

SourceLineIndex source_line_index_build(std::string_view source) {
  SourceLineIndex index;
  auto& starts = index.line_starts;
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  // Counting LFs first sizes the table exactly, so the pushes below never reallocate.
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(begin, end, '\n'));
  starts.reserve(lines);
  starts.push_back(0);
  for (const char* p = begin; p != end;) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!hit) break;
    p = static_cast<const char*>(hit) + 1;
    starts.push_back(static_cast<std::uint64_t>(p - begin));
  }
  return index;
}

std::uint64_t source_line_index_line_of(const SourceLineIndex& index, std::uint32_t offset) {
  const auto& starts = index.line_starts;
  // upper_bound passes every start <= offset, so the distance is their count; starts[0] is 0, so
  // the result is at least 1.
  auto it = std::upper_bound(starts.begin(), starts.end(), std::uint64_t{offset});
  return static_cast<std::uint64_t>(it - starts.begin());
}

std::uint64_t statement_start_line(const pyparse::Stmt& statement, const SourceLineIndex& index) {
  return source_line_index_line_of(index, statement.range.start);
}

}  // namespace velmora
