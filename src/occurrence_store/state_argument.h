// The assembly state that a `state` handle argument names, after the checks
// that the functions taking one begin with.
#pragma once

#include "engine/engine_state.h"
#include "engine/handles.h"

namespace velmora {

// StaleHandleError, in this order: "engine handle is already closed",
// "handle belongs to another native engine", "unknown native assembly state handle".
inline const AssemblyState& checked_state(const EngineState& engine, const RowIdentity& state) {
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  return resolve_assembly_state_row(engine, state.index);
}

}  // namespace velmora
