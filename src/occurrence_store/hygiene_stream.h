// The hygiene stream of a materialization plan: the steps that keep names sound
// when templates are put together. In this order: the managed imports the root
// template asks for (after a rename step when one of them collides with a name
// the root binds at module level), a rename step for every block splice whose
// source binds at module level a name that the receiving scope binds too, the
// boundary markers of every live occurrence, and a closing gate with counts of
// the records still unresolved.
//
// Derived from the state's rows and the template packages of the placed
// templates; a template without a package (registered from an inventory
// snapshot) gives no steps, only its records to the gate counts. Texts are
// views into the packages and live as long as the engine's template store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine_state.h"
#include "occurrence_store/assembly_state.h"

namespace velmora {

// Names that a managed import of the root binds and its module scope binds too.
struct RootCollision {
  std::vector<std::string_view> colliding_names;  // byte order, never empty
  std::uint64_t root_occurrence = 0;
};

// One managed import the root template asks for.
struct ManagedImportRequest {
  std::string_view final_local_name;
  const std::vector<std::string_view>* module_path = nullptr;  // segments, never null
  std::optional<std::string_view> original_symbol;
  std::uint64_t root_occurrence = 0;
};

// Names that the source of a block splice binds at module level and the scope
// around the hole binds too.
struct EdgeCollision {
  std::vector<std::string_view> colliding_names;  // byte order, never empty
  std::uint64_t source_occurrence = 0;
};

// A velmora_keep, velmora_export, velmora_import or velmora_pass site.
struct BoundaryMarker {
  std::string_view marker;  // the marker's source name
  std::string_view name;    // its resource name, "" when it has none
  std::uint64_t occurrence = 0;
};

// The closing gate.
struct HygieneGate {
  std::optional<std::uint64_t> root_occurrence;
  std::uint64_t live_record_count = 0;
  std::uint64_t satisfied_record_count = 0;
  std::uint64_t unresolved_capable_record_count = 0;
  std::uint64_t unresolved_live_record_count = 0;
};

using HygieneCaptures = std::variant<RootCollision, ManagedImportRequest, EdgeCollision, BoundaryMarker, HygieneGate>;

struct HygieneEntry {
  std::string_view operation_key;
  std::optional<RecordRef> record;   // an edge collision's target hole
  std::uint64_t target_scope_id = 0;  // 0 when not tied to a scope
  HygieneCaptures captures;
};

struct HygieneStream {
  std::vector<HygieneEntry> entries;
  std::uint64_t boundary_marker_count = 0;  // boundary markers and edge collisions
  std::uint64_t managed_import_count = 0;
};

// Builds the stream for `state` with the plan's root (none: no root steps).
// SchemaError "target record locator is missing" for a block splice whose
// target package lacks the hole's record or locator row; StaleHandleError
// for occurrence and template ids out of range.
HygieneStream build_hygiene_stream(const EngineState& engine, const AssemblyState& state,
                                   std::optional<std::uint64_t> root);

// Whether a record of this inventory kind can stay unresolved: holes, demands
// and external bindings.
bool is_capable_inventory_kind(std::string_view inventory_kind);

}  // namespace velmora
