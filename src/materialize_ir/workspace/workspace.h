// One materialization workspace of an engine: an editable copy of one
// template's syntax tree, changed step by step by the workspace functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pyparse/syntax_tree.h"

namespace velmora {

struct MaterializationWorkspace {
  pyparse::Module tree;
  std::uint64_t template_id = 0;  // the template it was copied from
  std::size_t compacted_bytes = 0;  // arena bytes of the tree when last copied whole (workspace_compaction.h)
};

}  // namespace velmora
