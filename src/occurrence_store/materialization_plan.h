// The checks of a materialization plan that come before anything is built:
// the root occurrence, and the operation keys the plan needs against the
// registered bundle. The plan itself is a Python dict made by
// materialization_plan_api.cpp from the rows and the hygiene stream.
#pragma once

#include <cstdint>
#include <optional>

#include "occurrence_store/assembly_state.h"
#include "surface_registry/surface_bundle.h"

namespace velmora {

// `requested` when given (StaleHandleError "unknown native occurrence handle"
// when out of range; a child occurrence is accepted too); otherwise the first
// live occurrence without a parent, none when there is no such occurrence.
std::optional<std::uint64_t> select_plan_root(const AssemblyState& state, std::optional<std::uint64_t> requested);

// SchemaError "unregistered materialization operation keys: [..]" listing, in
// byte order and once each, every key that `bundle` does not register among
// those the plan needs: each edge's, each overlay's and the five hygiene keys.
void require_plan_operation_keys(const SurfaceBundle& bundle, const AssemblyState& state);

}  // namespace velmora
