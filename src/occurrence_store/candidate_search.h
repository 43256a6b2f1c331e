// Candidate searches: which open records of an assembly state a request can
// target, whether a production surface fits a target record, and the choice of
// exactly one candidate for a batch request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.h"
#include "occurrence_store/assembly_state.h"
#include "occurrence_store/identifier_bindings.h"
#include "occurrence_store/path_selector.h"

namespace velmora {

struct CandidateRequest {
  std::optional<std::string> name;          // the bound resource name must equal it
  std::optional<PathSelector> build_match;  // against the occurrence's build path
  std::optional<PathSelector> owner_match;  // against the bound code_owner
  std::vector<std::string> target_inventory_kinds;  // order decides the kind path's order
  IdentifierBindings identifier_bindings;   // over those of the state's overlays
};

// The open records matching `request`, in ascending (occurrence, record) order,
// grouped by the request's kind order when the search goes by kind: it does
// whenever the request has no name or any identifier binding exists (from the
// state's overlays or the request); otherwise it goes by the name. A named
// search under bindings reads the records named by the request or bound to
// its name (the name index, the state's label index, the request's bindings)
// rather than every record of the kinds, and orders them as the kind path.
std::vector<RecordRef> find_demand_candidates(const EngineState& engine, const AssemblyState& state,
                                              const CandidateRequest& request);

// Whether a production of surface `production_surface` fits `target` under the
// bundle's rules: the first rule for the two surfaces whose expectations are
// all `state` = `live` decides; without one, only an expression production
// fits a variadic funcargs hole.
bool surfaces_compatible(std::span<const CompatibilityRule> rules, const TemplateRecord& target,
                         std::string_view production_surface);

// Positions of `source`'s records of a kind starting "production." whose
// surface fits `target`, ascending.
std::vector<std::uint64_t> production_records(std::span<const CompatibilityRule> rules,
                                              const TemplateRecord& target, const NativeTemplate& source);

// Whether two candidates are the same place of equally named occurrences: equal
// build paths, kinds, bound resource names and bound owners.
bool demand_sites_equivalent(const EngineState& engine, const AssemblyState& state,
                             const CandidateRequest& request, RecordRef first, RecordRef second);

// The position of the chosen candidate (always 0): there is one, or the flag
// allows several that are all equivalent to the first. Else SchemaError
// "expected exactly one candidate, found {}".
std::size_t expect_single_candidate(const EngineState& engine, const AssemblyState& state,
                                    const CandidateRequest& request, std::span<const RecordRef> candidates,
                                    bool allow_equivalent_demand_sites);

}  // namespace velmora
