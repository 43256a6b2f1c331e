// The state one EngineHandle owns: its rows (append-only lists; a row's id is
// its position), its optional surface bundle and its identity.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "materialize_ir/workspace/workspace.h"
#include "occurrence_store/assembly_state.h"
#include "surface_registry/surface_bundle.h"
#include "template_extract/template_store.h"

namespace velmora {

struct EngineState {
  TemplateStore templates;
  std::vector<AssemblyState> assembly_states;
  std::vector<MaterializationWorkspace> workspaces;
  std::optional<SurfaceBundle> surface_bundle;  // set at most once
  std::uint64_t engine_epoch = 1;
  std::uint64_t owner_id = 0;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;  // raised by 1 when closed
  bool closed = false;
};

// Takes the next owner id of the process (first 1) with one atomic step.
std::uint64_t next_engine_owner_id();

// A fresh open state with the next owner id.
EngineState new_engine_state();

// StaleHandleError "engine handle is already closed".
void require_open(const EngineState& engine);
// StaleHandleError "handle belongs to another native engine".
void require_same_owner(const EngineState& engine, std::uint64_t owner_id);

// Row resolvers: closed engine first, then the index range.
const NativeTemplate& resolve_template_row(const EngineState& engine, std::uint64_t index);
AssemblyState& resolve_assembly_state_row(EngineState& engine, std::uint64_t index);
const AssemblyState& resolve_assembly_state_row(const EngineState& engine, std::uint64_t index);
MaterializationWorkspace& resolve_workspace_row(EngineState& engine, std::uint64_t index);
const MaterializationWorkspace& resolve_workspace_row(const EngineState& engine, std::uint64_t index);

}  // namespace velmora
