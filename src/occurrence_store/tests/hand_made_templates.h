// Templates made by hand for the assembly-state tests: records with only what
// the indexes and searches read, stored in the engine without a source.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_state.h"

namespace velmora::test {

inline TemplateRecord record(std::string kind, std::string name, std::string surface = "s",
                             std::vector<std::string> owner = {}) {
  TemplateRecord r;
  r.inventory_kind = std::move(kind);
  r.resource_name = std::move(name);
  r.surface_key = std::move(surface);
  r.code_owner = std::move(owner);
  return r;
}

inline std::uint64_t add_template(EngineState& engine, std::vector<TemplateRecord> records) {
  NativeTemplate stored;
  stored.records = std::move(records);
  engine.templates.push_back(std::move(stored));
  return engine.templates.size() - 1;
}

}  // namespace velmora::test
