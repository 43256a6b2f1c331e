#include "occurrence_store/candidate_search.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/interrupt_check.h"
#include "occurrence_store/open_records.h"
#include "template_extract/marker_vocabulary.h"

namespace velmora {
namespace {

constexpr std::string_view kProductionKindPrefix = "production.";

// A repeated kind adds nothing to the candidates: keep each kind's first place.
std::vector<std::string_view> kinds_in_order(const std::vector<std::string>& kinds) {
  constexpr std::size_t kShortList = 16;  // a batch request's six kinds: no set needed
  std::vector<std::string_view> unique;
  if (kinds.size() <= kShortList) {
    for (const std::string& kind : kinds) {
      if (std::find(unique.begin(), unique.end(), kind) == unique.end()) unique.push_back(kind);
    }
    return unique;
  }
  std::set<std::string_view> seen;
  for (const std::string& kind : kinds) {
    if (seen.insert(kind).second) unique.push_back(kind);
  }
  return unique;
}

const RecordList* find_list(const RecordIndex<std::string>& index, std::string_view key) {
  auto found = index.find(key);
  return found == index.end() ? nullptr : &found->second;
}

bool expectations_all_live_state(const std::vector<FieldExpectation>& expectations) {
  return std::all_of(expectations.begin(), expectations.end(), [](const FieldExpectation& e) {
    return e.field_name == "state" && e.expected_value == "live";
  });
}

}  // namespace

std::vector<RecordRef> find_demand_candidates(const EngineState& engine, const AssemblyState& state,
                                              const CandidateRequest& request) {
  const MergedBindings bindings(state, request.identifier_bindings);
  const std::vector<std::string_view> kinds = kinds_in_order(request.target_inventory_kinds);
  std::vector<std::string_view> kind_set = kinds;
  std::sort(kind_set.begin(), kind_set.end());

  std::optional<PathSelectorMatcher> build_match;
  if (request.build_match) build_match.emplace(*request.build_match);
  std::optional<PathSelectorMatcher> owner_match;
  if (request.owner_match) owner_match.emplace(*request.owner_match);
  // Candidates of one occurrence share its build path: match each path once
  // in a row (a failing match ends the search, so nothing is skipped).
  std::optional<std::uint64_t> last_build_path;
  bool last_build_match = false;

  std::vector<RecordRef> kept;
  InterruptPoll poll(256);  // a record's selector matches may each take up to a millisecond
  const auto consider = [&](RecordRef ref) {
    poll.step();
    const TemplateRecord& record = resolve_record_ref(engine, state, ref);
    if (!std::binary_search(kind_set.begin(), kind_set.end(), std::string_view(record.inventory_kind))) return;
    const OccurrenceBindings names = bindings.of(ref.occurrence);
    if (request.name && names.bound_name(record.resource_name) != *request.name) return;
    if (build_match) {
      const std::uint64_t path = state.occurrences[ref.occurrence].build_path;
      if (path != last_build_path) {
        last_build_match = build_match->matches(build_path_segments(state.by_build_path, path));
        last_build_path = path;
      }
      if (!last_build_match) return;
    }
    if (owner_match && !owner_match->matches(names.bound_names(record.code_owner))) return;
    kept.push_back(ref);
  };

  if (!request.name || !bindings.empty()) {
    for (std::string_view kind : kinds) {
      if (const RecordList* list = find_list(state.by_inventory_kind, kind)) {
        for_each_open_record(state, *list, consider);
      }
    }
  } else if (const RecordList* list = find_list(state.by_resource_name, *request.name)) {
    for_each_open_record(state, *list, consider);
  }
  return kept;
}

bool surfaces_compatible(std::span<const CompatibilityRule> rules, const TemplateRecord& target,
                         std::string_view production_surface) {
  for (const CompatibilityRule& rule : rules) {
    if (rule.target_surface_key == target.surface_key && rule.production_surface_key == production_surface &&
        expectations_all_live_state(rule.target_expectations) &&
        expectations_all_live_state(rule.production_expectations)) {
      return true;
    }
  }
  return target.surface_key == surface::kFuncargsHole &&
         (target.inventory_kind == kind::kHolePositionalVariadic || target.inventory_kind == kind::kHoleNamedVariadic) &&
         production_surface == surface::kExpressionProduction;
}

std::vector<std::uint64_t> production_records(std::span<const CompatibilityRule> rules,
                                              const TemplateRecord& target, const NativeTemplate& source) {
  std::vector<std::uint64_t> positions;
  for (std::size_t i = 0; i < source.records.size(); ++i) {
    const TemplateRecord& record = source.records[i];
    if (record.inventory_kind.starts_with(kProductionKindPrefix) &&
        surfaces_compatible(rules, target, record.surface_key)) {
      positions.push_back(i);
    }
  }
  return positions;
}

bool demand_sites_equivalent(const EngineState& engine, const AssemblyState& state,
                             const CandidateRequest& request, RecordRef first, RecordRef second) {
  const MergedBindings bindings(state, request.identifier_bindings);
  for (RecordRef ref : {first, second}) {
    if (ref.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  }
  // Build paths are interned: equal paths are one node.
  if (state.occurrences[first.occurrence].build_path != state.occurrences[second.occurrence].build_path) {
    return false;
  }
  const TemplateRecord& a = resolve_record_ref(engine, state, first);
  const TemplateRecord& b = resolve_record_ref(engine, state, second);
  if (a.inventory_kind != b.inventory_kind) return false;
  const OccurrenceBindings a_names = bindings.of(first.occurrence);
  const OccurrenceBindings b_names = bindings.of(second.occurrence);
  if (a_names.bound_name(a.resource_name) != b_names.bound_name(b.resource_name)) return false;
  return a_names.bound_names(a.code_owner) == b_names.bound_names(b.code_owner);
}

std::size_t expect_single_candidate(const EngineState& engine, const AssemblyState& state,
                                    const CandidateRequest& request, std::span<const RecordRef> candidates,
                                    bool allow_equivalent_demand_sites) {
  const std::size_t n = candidates.size();
  if (n == 1) return 0;
  if (allow_equivalent_demand_sites && n >= 2) {
    bool all_equivalent = true;
    for (std::size_t k = 1; k < n && all_equivalent; ++k) {
      try {
        all_equivalent = demand_sites_equivalent(engine, state, request, candidates[0], candidates[k]);
      } catch (const SchemaError&) {
        all_equivalent = false;  // a failing test counts as not equivalent
      } catch (const StaleHandleError&) {
        all_equivalent = false;
      }
    }
    if (all_equivalent) return 0;
  }
  throw SchemaError(fmt::format("expected exactly one candidate, found {}", n));
}

}  // namespace velmora
