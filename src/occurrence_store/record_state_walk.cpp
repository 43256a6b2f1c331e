#include "occurrence_store/record_state_walk.h"

#include <iterator>

#include "binding/errors.h"

namespace velmora {

RecordStateWalk::RecordStateWalk(const AssemblyState& state)
    : state_(state), dead_(state.dead_records), satisfied_(state.satisfied_records) {}

std::string_view RecordStateWalk::state(RecordRef ref) {
  if (ref.occurrence >= state_.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  if (!state_.occurrences[ref.occurrence].live || dead_.contains(ref)) return "dead";
  if (satisfied_.contains(ref)) return "satisfied";
  return kLive;
}

bool RecordStateWalk::Cursor::contains(RecordRef ref) {
  // Everything before `at_` lies below the records asked so far: a few steps
  // forward serve a walk in ascending order; anything else is a lookup.
  constexpr int kSteps = 4;
  const bool behind = at_ != set_.begin() && !(*std::prev(at_) < ref);
  int steps = 0;
  while (!behind && at_ != set_.end() && *at_ < ref && steps < kSteps) {
    ++at_;
    ++steps;
  }
  if (behind || (at_ != set_.end() && *at_ < ref)) at_ = set_.lower_bound(ref);
  return at_ != set_.end() && *at_ == ref;
}

}  // namespace velmora
