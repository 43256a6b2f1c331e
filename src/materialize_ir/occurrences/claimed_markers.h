// Which marker each external overlay targets: its target record's locator,
// read in the template of the occurrence it targets, gives the call of a
// declaration or expression form of the overlay's name, or of the
// `velmora_ref` call whose `external` keyword names it (the locator names
// that call's first positional argument). The call's byte range finds it
// in a tree copied from that template, however edited since.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine_state.h"
#include "materialize_ir/passes/external_binding.h"

namespace velmora {

// The markers the external overlays among `overlays` target, sorted as
// ExternalSetting::claimed wants them, of the names two or more of them
// share (a marker of a name one overlay has is that overlay's anyway). An
// overlay whose target reads as no such marker (a stale row, a record of
// another kind) targets none.
std::vector<ClaimedMarker> claimed_markers(const EngineState& engine, const AssemblyState& state,
                                           std::span<const std::uint64_t> overlays);

}  // namespace velmora
