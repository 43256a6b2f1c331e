#include "occurrence_store/candidate_search.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/open_records.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_vocabulary.h"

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

// The records of occurrence `occurrence` in a list (lists are in ascending
// RecordRef order).
std::span<const RecordRef> records_of_occurrence(const RecordList& list, std::uint64_t occurrence) {
  const auto first = std::lower_bound(list.refs.begin(), list.refs.end(), RecordRef{occurrence, 0});
  const auto last = std::find_if(first, list.refs.end(),
                                 [&](RecordRef ref) { return ref.occurrence != occurrence; });
  return {first, last};
}

// The open records whose resource name may be bound to `name` (not empty):
// those named `name`, and those named by a binding to `name` in their
// occurrence, from the request's bindings or the state's identifier overlays
// (where the request binds a name, the overlays' binding of it does not
// count). Each comes once, with the position of its kind in `kinds`; records
// of other kinds, and those without a kind, are left out. The caller's
// filters decide which are bound to `name` indeed.
std::vector<std::pair<std::size_t, RecordRef>> records_maybe_bound_to(
    const EngineState& engine, const AssemblyState& state, const IdentifierBindings& request_bindings,
    std::string_view name, std::span<const std::string_view> kinds, pyparse::InterruptPoll& poll) {
  std::vector<std::pair<std::string_view, std::size_t>> kind_positions;
  kind_positions.reserve(kinds.size());
  // The kind path reads by_inventory_kind, where records without a kind are
  // not filed: the empty kind finds nothing there.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i].empty()) kind_positions.emplace_back(kinds[i], i);
  }
  std::sort(kind_positions.begin(), kind_positions.end());

  std::vector<std::pair<std::size_t, RecordRef>> found;
  const auto take = [&](RecordRef ref) {
    poll.step();
    const std::string_view kind = resolve_record_ref(engine, state, ref).inventory_kind;
    const auto position = std::lower_bound(kind_positions.begin(), kind_positions.end(),
                                           std::pair<std::string_view, std::size_t>(kind, 0));
    if (position != kind_positions.end() && position->first == kind) found.emplace_back(position->second, ref);
  };
  // The records of `occurrence` named `source`, for a binding of `source` to `name` there.
  const auto take_bound = [&](std::uint64_t occurrence, std::string_view source) {
    if (occurrence >= state.occurrences.size()) return;
    if (source.empty()) {
      // Unnamed records are filed under no name: look at the occurrence's own records.
      const std::vector<TemplateRecord>& records =
          occurrence_template(engine, state.occurrences[occurrence]).records;
      for (std::size_t i = 0; i < records.size(); ++i) {
        poll.step();
        const RecordRef ref{occurrence, i};
        if (records[i].resource_name.empty() && record_is_open(state, ref)) take(ref);
      }
      return;
    }
    if (const RecordList* list = find_list(state.by_resource_name, source)) {
      for (RecordRef ref : records_of_occurrence(*list, occurrence)) {
        if (record_is_open(state, ref)) take(ref);
      }
    }
  };

  const auto request_binds = [&](std::uint64_t occurrence, std::string_view source) {
    const auto names = request_bindings.find(occurrence);
    return names != request_bindings.end() && names->second.contains(source);
  };

  if (const RecordList* list = find_list(state.by_resource_name, name)) for_each_open_record(state, *list, take);
  const auto [first, last] = state.identifier_labels.equal_range(name);
  for (auto binding = first; binding != last; ++binding) {
    // Records named `name` are taken already; where the request binds the
    // name, its binding decides.
    if (binding->source_name == name || request_binds(binding->occurrence, binding->source_name)) continue;
    take_bound(binding->occurrence, binding->source_name);
  }
  for (const auto& [occurrence, names] : request_bindings) {
    for (const auto& [source, target] : names) {
      if (target == name && source != name) take_bound(occurrence, source);
    }
  }
  return found;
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
  pyparse::InterruptPoll poll(256);  // a record's selector matches may each take up to a millisecond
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

  if (request.name && bindings.empty()) {
    if (const RecordList* list = find_list(state.by_resource_name, *request.name)) {
      for_each_open_record(state, *list, consider);
    }
  } else if (request.name && !request.name->empty()) {
    // The records of the kind path that can pass the name filter, in its
    // order: grouped by kind, each group ascending.
    std::vector<std::pair<std::size_t, RecordRef>> found =
        records_maybe_bound_to(engine, state, request.identifier_bindings, *request.name, kinds, poll);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (const auto& [kind, ref] : found) consider(ref);
  } else {
    // Without a name, or with the empty one (which unnamed records may carry
    // unbound, and which names no index key), every record of the kinds.
    for (std::string_view kind : kinds) {
      if (const RecordList* list = find_list(state.by_inventory_kind, kind)) {
        for_each_open_record(state, *list, consider);
      }
    }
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
