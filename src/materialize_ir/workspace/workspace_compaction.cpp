#include "materialize_ir/workspace/workspace_compaction.h"

#include <new>

namespace velmora {
namespace {

constexpr std::size_t kSlackBytes = 256 * 1024;

}  // namespace

void compact_workspace(MaterializationWorkspace& row) noexcept {
  const std::size_t used = row.tree.arena->bytes_used();
  if (used <= 2 * row.compacted_bytes + kSlackBytes) return;
  try {
    row.tree = row.tree.clone();
  } catch (const std::bad_alloc&) {
    return;  // the old arena stays; the next edit tries again
  }
  row.compacted_bytes = row.tree.arena->bytes_used();
}

}  // namespace velmora
