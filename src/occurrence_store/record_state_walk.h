// record_state for many records in one pass (the plan asks it for every
// record and every edge and overlay target of a state). While the records
// come in ascending order it steps through the satisfied and dead sets
// alongside them; a record far ahead or below the previous one is looked up
// afresh. Either way a record costs at most a few steps and one lookup.
#pragma once

#include <set>
#include <string_view>

#include "occurrence_store/assembly_state.h"

namespace velmora {

class RecordStateWalk {
 public:
  explicit RecordStateWalk(const AssemblyState& state);

  // As record_state: "live", "satisfied" or "dead"; StaleHandleError
  // "unknown native occurrence handle".
  std::string_view state(RecordRef ref);
  // As record_is_open.
  bool is_open(RecordRef ref) { return state(ref) == kLive; }

  static constexpr std::string_view kLive = "live";

 private:
  // A position in one set, kept just past the records asked so far.
  class Cursor {
   public:
    explicit Cursor(const std::set<RecordRef>& set) : set_(set), at_(set.begin()) {}
    bool contains(RecordRef ref);

   private:
    const std::set<RecordRef>& set_;
    std::set<RecordRef>::const_iterator at_;
  };

  const AssemblyState& state_;
  Cursor dead_;
  Cursor satisfied_;
};

}  // namespace velmora
