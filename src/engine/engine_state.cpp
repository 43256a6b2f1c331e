/*
 * Issues process-wide owner ids, makes new engine states and checks a state before its rows are
 * used: first that it is open, then that an index lies inside the requested row list. Every row
 * resolver goes through resolve_row, so each throws the closed-engine StaleHandleError ahead of
 * its own unknown-handle one.
 */
#include "engine/engine_state.h"

#include <atomic>

#include "binding/errors.h"

namespace velmora {
namespace {

// Starts at 1, so the EngineState default owner_id of 0 is not issued until the counter wraps.
std::atomic<std::uint64_t> g_next_owner_id{1};

template <class Rows>
auto& resolve_row(Rows& rows, const EngineState& engine, std::uint64_t index, const char* unknown) {
  // Checked before the range, so a closed engine reports closed even for an index that is out of
  // range.
  require_open(engine);
  if (index >= rows.size()) throw StaleHandleError(unknown);
  return rows[index];
}

}  // namespace

// Relaxed order is enough: fetch_add still gives each caller a distinct value, and no other memory
// is published with it.
std::uint64_t next_engine_owner_id() { return g_next_owner_id.fetch_add(1, std::memory_order_relaxed); }

EngineState new_engine_state() {
  EngineState state;
  state.owner_id = next_engine_owner_id();
  return state;
}

void require_open(const EngineState& engine) {
  if (engine.closed) throw StaleHandleError("engine handle is already closed");
}

void require_same_owner(const EngineState& engine, std::uint64_t owner_id) {
  if (engine.owner_id != owner_id) throw StaleHandleError("handle belongs to another native engine");
}

const NativeTemplate& resolve_template_row(const EngineState& engine, std::uint64_t index) {
  return resolve_row(engine.templates, engine, index, "unknown native template handle");
}

AssemblyState& resolve_assembly_state_row(EngineState& engine, std::uint64_t index) {
  return resolve_row(engine.assembly_states, engine, index, "unknown native assembly state handle");
}

const AssemblyState& resolve_assembly_state_row(const EngineState& engine, std::uint64_t index) {
  return resolve_row(engine.assembly_states, engine, index, "unknown native assembly state handle");
}

MaterializationWorkspace& resolve_workspace_row(EngineState& engine, std::uint64_t index) {
  return resolve_row(engine.workspaces, engine, index, "unknown native materialization workspace handle");
}

const MaterializationWorkspace& resolve_workspace_row(const EngineState& engine, std::uint64_t index) {
  return resolve_row(engine.workspaces, engine, index, "unknown native materialization workspace handle");
}

}  // namespace velmora
