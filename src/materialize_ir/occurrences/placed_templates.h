// The templates an assembly places, as the errors that name a place tell
// them apart: by their keys (which snapshots show the caller), where the
// templates placed have more than one. Read only when an error asks.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_state.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

class PlacedTemplates {
 public:
  // The templates of `root` and of every occurrence it reaches through edges.
  PlacedTemplates(const EngineState& engine, const AssemblyState& state, std::uint64_t root)
      : engine_(engine), state_(state), root_(root) {}

  // The key of the template whose source `lines` is the line table of (each
  // registered template keeps its own), where the templates placed have more
  // than one key; empty where they have one, or none of them has that table.
  std::string_view key_naming(const SourceLineIndex* lines) const;

 private:
  void read() const;

  const EngineState& engine_;
  const AssemblyState& state_;
  std::uint64_t root_;
  mutable bool read_ = false;
  // Each template placed, by its line table; empty where they have one key.
  mutable std::vector<std::pair<const SourceLineIndex*, std::string_view>> keys_;
};

}  // namespace velmora
