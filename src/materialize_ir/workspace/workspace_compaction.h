// A workspace tree's arena only grows: an edit leaves what it replaced there,
// and an edit that fails leaves what it had built (a copied source, say).
// Edited, or refused, again and again, a workspace would keep all of it until
// its engine goes. After each editing call the tree is therefore copied into
// a fresh arena once the arena holds more than twice what the last copy
// needed, plus some slack: the waste stays bounded by the tree's size, and
// the copying costs amortized constant time per byte that edits allocate.
#pragma once

#include <cstdint>

#include "engine/engine_state.h"
#include "materialize_ir/workspace/workspace.h"

namespace velmora {

// Copies the row's tree into a fresh arena when its arena holds too much
// that is no longer part of it. Out of memory, the tree is left as it is.
void compact_workspace(MaterializationWorkspace& row) noexcept;

// Compacts the engine's workspace row `index` (if there is one) when the
// editing call that made it ends, on success and on failure alike.
class CompactWorkspaceAfterEdit {
 public:
  CompactWorkspaceAfterEdit(EngineState& engine, std::uint64_t index) : engine_(engine), index_(index) {}
  CompactWorkspaceAfterEdit(const CompactWorkspaceAfterEdit&) = delete;
  CompactWorkspaceAfterEdit& operator=(const CompactWorkspaceAfterEdit&) = delete;
  ~CompactWorkspaceAfterEdit() {
    if (index_ < engine_.workspaces.size()) compact_workspace(engine_.workspaces[index_]);
  }

 private:
  EngineState& engine_;
  std::uint64_t index_;
};

}  // namespace velmora
