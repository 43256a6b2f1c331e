/*
 * Both checks run before a plan is built: one picks the root occurrence, and the other raises if
 * any operation key the plan would use is missing from the bundle.
 */
#include "occurrence_store/materialization_plan.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "binding/errors.h"
#include "binding/quoted.h"
#include "occurrence_store/operation_keys.h"

namespace velmora {

std::optional<std::uint64_t> select_plan_root(const AssemblyState& state, std::optional<std::uint64_t> requested) {
  if (requested) {
    if (*requested >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    return requested;
  }
  for (std::uint64_t o = 0; o < state.occurrences.size(); ++o) {
    const OccurrenceRow& occurrence = state.occurrences[o];
    // The first match in index order wins; if occurrence 0 is a dead root and occurrence 2 a live
    // root, 2 is chosen.
    if (!occurrence.parent_occurrence && occurrence.live) return o;
  }
  return std::nullopt;
}

void require_plan_operation_keys(const SurfaceBundle& bundle, const AssemblyState& state) {
  std::unordered_set<std::string_view> registered;
  for (const OperationEntry& operation : bundle.operations) registered.insert(operation.operation_key);
  std::set<std::string, std::less<>> missing;
  std::string last_checked;  // neighbouring rows mostly share their key
  bool checked_any = false;
  const auto require = [&](std::string_view key) {
    // Only the key just checked is skipped; checked_any makes sure the very first key is checked
    // even when it is empty.
    if (checked_any && key == last_checked) return;
    // The std::set removes repeats and sorts missing keys in byte order for the message.
    if (!registered.contains(key) && !missing.contains(key)) missing.emplace(key);
    last_checked.assign(key);
    checked_any = true;
  };
  for (const EdgeRow& edge : state.edges) require(edge.operation_key);
  std::string overlay_key;
  // overlay_key is a buffer lent to for_overlay and reused for each overlay; require copies the
  // key into last_checked before the buffer is reused.
  for (const OverlayRow& overlay : state.overlays) require(operation_key::for_overlay(overlay.kind, overlay_key));
  for (const std::string_view key : operation_key::kHygieneKeys) require(key);
  if (missing.empty()) return;
  const std::vector<std::string> listed(missing.begin(), missing.end());
  // The missing keys are quoted as a list in byte order.
  throw SchemaError(fmt::format("unregistered materialization operation keys: {}", binding::quoted_list(listed)));
}

}  // namespace velmora
