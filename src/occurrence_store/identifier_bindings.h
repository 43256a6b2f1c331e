// Identifier bindings: per occurrence, a name as the template wrote it and the
// name it is bound to. A search sees the bindings of the state's identifier
// overlays (each binds its target record's resource name to its label, the
// latest overlay winning) with the request's own bindings over them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "occurrence_store/assembly_state.h"

namespace velmora {

// Source name -> target name; text keys in byte order.
using NameBindings = std::map<std::string, std::string, std::less<>>;
// Occurrence index (need not name an occurrence) -> its bindings.
using IdentifierBindings = std::map<std::uint64_t, NameBindings>;

// The bindings of one occurrence, as the search sees them.
class OccurrenceBindings {
 public:
  OccurrenceBindings() = default;
  OccurrenceBindings(const AssemblyState* state, const NameBindings* request,
                     const std::map<std::string, std::uint64_t, std::less<>>* overlays)
      : state_(state), request_(request), overlays_(overlays) {}

  // The name `name` is bound to, or `name` itself (a view of either).
  std::string_view bound_name(std::string_view name) const;
  std::vector<std::string_view> bound_names(std::span<const std::string> names) const;

 private:
  const AssemblyState* state_ = nullptr;
  const NameBindings* request_ = nullptr;
  const std::map<std::string, std::uint64_t, std::less<>>* overlays_ = nullptr;
};

// The merged bindings of one request: `request` over the state's identifier
// overlays. Made once per request; holds references to both.
class MergedBindings {
 public:
  MergedBindings(const AssemblyState& state, const IdentifierBindings& request)
      : state_(state), request_(request) {}

  // No binding at all, from either side.
  bool empty() const { return request_.empty() && state_.identifier_overlays.empty(); }
  OccurrenceBindings of(std::uint64_t occurrence) const;

 private:
  const AssemblyState& state_;
  const IdentifierBindings& request_;
};

}  // namespace velmora
