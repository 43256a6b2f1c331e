/*
 * Resolves a name for one occurrence by checking the request's bindings first, then the state's
 * identifier overlays (name to overlay index, whose source_label is the bound name), and otherwise
 * returning the name unchanged. MergedBindings::of finds both maps for an occurrence and passes
 * pointers to them to OccurrenceBindings, so the result must not outlive the state or the request.
 */
#include "occurrence_store/identifier_bindings.h"

namespace velmora {

std::string_view OccurrenceBindings::bound_name(std::string_view name) const {
  if (request_) {
    if (auto found = request_->find(name); found != request_->end()) return found->second;
  }
  if (overlays_) {
    if (auto found = overlays_->find(name); found != overlays_->end()) {
      return state_->overlays[found->second].source_label;
    }
  }
  return name;
}

std::vector<std::string_view> OccurrenceBindings::bound_names(std::span<const std::string> names) const {
  std::vector<std::string_view> bound;
  bound.reserve(names.size());
  for (const std::string& name : names) bound.push_back(bound_name(name));
  return bound;
}

OccurrenceBindings MergedBindings::of(std::uint64_t occurrence) const {
  const NameBindings* request = nullptr;
  if (auto found = request_.find(occurrence); found != request_.end()) request = &found->second;
  const std::map<std::string, std::uint64_t, std::less<>>* overlays = nullptr;
  if (auto found = state_.identifier_overlays.find(occurrence); found != state_.identifier_overlays.end()) {
    overlays = &found->second;
  }
  return OccurrenceBindings(&state_, request, overlays);
}

}  // namespace velmora
