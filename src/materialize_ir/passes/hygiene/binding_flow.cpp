#include "materialize_ir/passes/hygiene/binding_flow.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "pyparse/interrupt_check.h"

namespace velmora::hygiene {

namespace {

constexpr Sources kReached = 1;  // the reach of code the walk started at

void or_into(std::basic_string<Sources>& into, const std::basic_string<Sources>& from) {
  const std::size_t count = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < count; ++i) into[i] |= from[i];
}

void grow(std::basic_string<Sources>& lanes, std::size_t size) {
  if (lanes.size() < size) lanes.resize(size, 0);
}

// Lane (or tracker) `at` of `lanes`; none past its end.
Sources at(const std::basic_string<Sources>& lanes, std::size_t index) {
  return index < lanes.size() ? lanes[index] : Sources(0);
}

void or_into_growing(std::basic_string<Sources>& into, const std::basic_string<Sources>& from) {
  grow(into, from.size());
  or_into(into, from);
}

}  // namespace

BindingFlow::BindingFlow(std::span<const Sources> initial, std::span<const std::uint32_t> trackers)
    : lanes_(initial.size()), replaying_(!trackers.empty()), tracker_lane_(trackers.begin(), trackers.end()) {
  state_.may.assign(initial.begin(), initial.end());
  state_.sticky.assign(initial.size(), 0);
  state_.reach = kReached;
  root_lanes_ = initial.size();
  lane_trackers_.resize(initial.size());
  for (std::uint32_t tracker = 0; tracker < tracker_lane_.size(); ++tracker) {
    lane_trackers_[tracker_lane_[tracker]].push_back(tracker);
  }
  state_.made.held.assign(tracker_lane_.size(), 0);
  state_.made.entry.assign(tracker_lane_.size(), 0);
  deleted_.assign(initial.size(), 0);
  namespaces_.push_back(Namespace{0, {}});
  exits_.push_back(no_exits());
}

// ---------------------------------------------------------------- namespaces

std::size_t BindingFlow::open_lanes(std::span<const Sources> initial) {
  spend();
  const std::size_t first = lanes_;
  lanes_ += initial.size();
  state_.may.resize(first);
  state_.may.append(initial.begin(), initial.end());
  state_.sticky.resize(first);
  state_.sticky.resize(lanes_, 0);
  deleted_.resize(first);
  deleted_.resize(lanes_, 0);
  namespaces_.push_back(Namespace{first, {}});
  exits_.push_back(no_exits());
  return first;
}

void BindingFlow::close_lanes(std::size_t first) {
  spend();
  const Namespace space = std::move(namespaces_.back());
  namespaces_.pop_back();
  Exits exits = std::move(exits_.back());
  exits_.pop_back();
  // The class body's code stops where it ends and where an exception leaves it.
  stop_point(state_, first);
  stop_point(exits.raises, first);
  settle_later_reads(space);
  innermost_stops().truncate(first);
  lanes_ = first;
  state_.may.resize(first);
  state_.sticky.resize(first);
  deleted_.resize(first);
  if (!live()) {
    // The code around runs later: the class ran when that code was called,
    // which goes on from where it was made; code that never runs stays so.
    state_ = saved_.back();
    state_.reach = later_.back().evaluated ? later_.back().saved_reach : Sources(0);
    return;
  }
  // An exception out of the body goes on out of the class statement.
  if (exits.raises.reach) {
    exits.raises.may.resize(first);
    exits.raises.sticky.resize(first);
    merge(exits_.back().raises, exits.raises);
  }
}

// ---------------------------------------------------------------- events

void BindingFlow::bind(std::size_t lane, Sources source) {
  if (!state_.reach) return;
  if (!runs_now(lane)) {
    Later& later = later_.back();
    if (later.evaluated && lane < later.effects.size()) later.effects[lane] |= source;
    return;
  }
  assign(state_, lane, source);
  if (!collecting_.empty() && lane < collecting_.back().bound.size()) collecting_.back().bound[lane] |= source;
  note_made(lane);
}

void BindingFlow::note_made(std::size_t lane) {
  if (collecting_.empty() || lane >= lane_trackers_.size()) return;
  Made& made = collecting_.back().made;
  for (const std::uint32_t tracker : lane_trackers_[lane]) note_tracker(made, tracker);
}

void BindingFlow::note_tracker(Made& made, std::uint32_t tracker) const {
  for (auto field : {&Made::held, &Made::entry}) {
    const Sources held = at(state_.made.*field, tracker);
    if (!held) continue;
    grow(made.*field, tracker + 1);
    (made.*field)[tracker] |= held;
  }
}

void BindingFlow::unbind(std::size_t lane, Sources unbound) {
  if (!state_.reach) return;
  bind(lane, unbound);
  deleted_[lane] |= unbound;
}

void BindingFlow::read(ReadId id, std::size_t lane, bool deletes) {
  const auto index = std::uint32_t(reads_.size());
  if (runs_now(lane)) {
    const Read read{id, std::uint32_t(lane), state_.reach ? state_.may[lane] : Sources(0), state_.reach, false, deletes};
    if (((read.sources | read.reach) & kFromEntry) && !regions_.empty()) regions_.back().reads.push_back(index);
    reads_.push_back(read);
    return;
  }
  Later& later = later_.back();
  const Read read{id, std::uint32_t(lane), 0, later.evaluated ? state_.reach : Sources(0), true, deletes};
  if ((read.reach & kFromEntry) && !regions_.empty()) regions_.back().reads.push_back(index);
  reads_.push_back(read);
  if (!read.reach) return;
  // What it finds is told once the lane's namespace has ended; from here
  // on the namespace's stops are places it may run from.
  const auto after = std::upper_bound(namespaces_.begin(), namespaces_.end(), lane,
                                      [](std::size_t at, const Namespace& space) { return at < space.first_lane; });
  std::prev(after)->later_reads.push_back(index);
  later.reads.push_back(index);
}

// ---------------------------------------------------------------- states

void BindingFlow::spend() {
  spent_ += lanes_ + tracker_lane_.size() + 1;
  if (spent_ < kLanesPerInterruptCheck) return;
  spent_ = 0;
  pyparse::check_interrupt();
}

void BindingFlow::merge(State& into, const State& from) {
  if (!from.reach) return;
  if (!into.reach) {
    into = from;
    return;
  }
  or_into(into.may, from.may);
  or_into(into.sticky, from.sticky);
  or_into_growing(into.made.held, from.made.held);
  or_into_growing(into.made.entry, from.made.entry);
  into.reach |= from.reach;
}

BindingFlow::State BindingFlow::settle(const State& state, const State& entry) const {
  State settled;
  settled.reach = settle(state.reach, entry.reach);
  if (!settled.reach) return settled;
  settled.may = state.may;
  settled.sticky = state.sticky;
  for (std::size_t lane = 0; lane < settled.may.size(); ++lane) {
    const bool known = lane < entry.may.size();
    settled.may[lane] = settle(settled.may[lane], known ? entry.may[lane] : Sources(0));
    if (known) settled.sticky[lane] |= entry.sticky[lane];
    settled.may[lane] |= settled.sticky[lane];
  }
  settled.made = settle_made(state.made, entry);
  for (std::size_t tracker = 0; tracker < settled.made.held.size(); ++tracker) {
    const Sources sticky = as_made(at(settled.sticky, tracker_lane_[tracker]));
    for (auto field : {&Made::held, &Made::entry}) {
      Sources& held = (settled.made.*field)[tracker];
      if (held) held |= sticky;
    }
  }
  return settled;
}

BindingFlow::Made BindingFlow::settle_made(const Made& made, const State& entry) const {
  const std::size_t trackers = tracker_lane_.size();
  Made settled{std::basic_string<Sources>(trackers, 0), std::basic_string<Sources>(trackers, 0)};
  for (std::size_t tracker = 0; tracker < trackers; ++tracker) {
    const std::uint32_t lane = tracker_lane_[tracker];
    const Sources at_entry = at(entry.may, lane);
    const Sources since = at(made.held, tracker);
    const Sources started = at(made.entry, tracker);
    settled.held[tracker] = settle_certain(since, at_entry) | settle_started(started, at(entry.made.held, tracker));
    settled.entry[tracker] = settle_started(started, at(entry.made.entry, tracker));
  }
  return settled;
}

BindingFlow::State BindingFlow::unreachable() const {
  State none;
  none.may.assign(lanes_, 0);
  none.sticky.assign(lanes_, 0);
  none.made.held.assign(tracker_lane_.size(), 0);
  none.made.entry.assign(tracker_lane_.size(), 0);
  return none;
}

void BindingFlow::assign(State& state, std::size_t lane, Sources source) const {
  const Sources held = source | state.sticky[lane];
  state.may[lane] = held;
  if (lane >= lane_trackers_.size()) return;
  for (const std::uint32_t tracker : lane_trackers_[lane]) {
    for (auto field : {&Made::held, &Made::entry}) {
      std::basic_string<Sources>& made = state.made.*field;
      if (tracker < made.size() && made[tracker]) made[tracker] = as_made(held);
    }
  }
}

void BindingFlow::Stops::truncate(std::size_t lanes) { anywhere.resize(std::min(anywhere.size(), lanes)); }

BindingFlow::Exits BindingFlow::no_exits() const {
  return Exits{unreachable(), unreachable(), unreachable(), unreachable()};
}

BindingFlow::State BindingFlow::anywhere_within(State start, const Bindings& made) const {
  if (!start.reach) return start;
  or_into(start.may, made.bound);
  or_into(start.may, made.any_time);
  or_into(start.sticky, made.any_time);
  // The paths that had made later code at its start may hold anything the
  // stretch bound; and so may those on which the stretch made it, from
  // there on.
  for (std::size_t tracker = 0; tracker < start.made.held.size() || tracker < start.made.entry.size(); ++tracker) {
    const std::uint32_t lane = tracker_lane_[tracker];
    const Sources bound = as_made(at(made.bound, lane) | at(made.any_time, lane));
    for (auto field : {&Made::held, &Made::entry}) {
      std::basic_string<Sources>& held = start.made.*field;
      if (tracker < held.size() && held[tracker]) held[tracker] |= bound;
    }
  }
  or_into_growing(start.made.held, made.made.held);
  or_into_growing(start.made.entry, made.made.entry);
  return start;
}

void BindingFlow::open_region(const State& sticky_from, bool keeps_sticky) {
  regions_.push_back(Region{{}, reads_.size(), {}});
  state_.may.resize(lanes_);
  state_.sticky = keeps_sticky ? sticky_from.sticky : std::basic_string<Sources>();
  state_.sticky.resize(lanes_, 0);
  for (std::size_t lane = 0; lane < lanes_; ++lane) state_.may[lane] = kFromEntry | state_.sticky[lane];
  // The paths where later code was made are those of the start.
  state_.made.held.assign(tracker_lane_.size(), 0);
  state_.made.entry.assign(tracker_lane_.size(), kFromEntry);
  // What the region's code makes on the paths of later reading code is told
  // by where it starts: gathered apart, and settled when it closes.
  collect_bindings();
  // Code no path reaches stays so inside: what it makes (later code, any
  // time bindings) is never made.
  state_.reach = sticky_from.reach ? kFromEntry : 0;
}

void BindingFlow::close_region(const State& entry, const std::basic_string<Sources>* carried) {
  Region region = std::move(regions_.back());
  regions_.pop_back();
  settle_collected(entry);
  for (const std::uint32_t index : region.reads) {
    Read& read = reads_[index];
    // A read that runs later is told by its namespace's stops, not by where it stands.
    if (!read.later) read.sources = settle(read.sources, read.lane < entry.may.size() ? entry.may[read.lane] : Sources(0));
    read.reach = settle(read.reach, entry.reach);
    if (((read.sources | read.reach) & kFromEntry) && !regions_.empty()) regions_.back().reads.push_back(index);
  }
  Stops& stops = region.stops;
  stops.reach = settle(stops.reach, entry.reach);
  const bool any_carried =
      carried && std::any_of(carried->begin(), carried->end(), [](Sources sticky) { return sticky != 0; });
  if (stops.reach) {
    for (std::size_t lane = 0; lane < stops.anywhere.size(); ++lane) {
      stops.anywhere[lane] = settle(stops.anywhere[lane], at(entry.may, lane));
    }
    stops.made = settle_made(stops.made, entry);
    if (any_carried) {
      for (std::size_t lane = 0; lane < stops.anywhere.size(); ++lane) {
        if (stops.anywhere[lane]) stops.anywhere[lane] |= at(*carried, lane);
      }
      for (std::size_t tracker = 0; tracker < stops.made.held.size(); ++tracker) {
        const Sources again = as_made(at(*carried, tracker_lane_[tracker]));
        for (auto field : {&Made::held, &Made::entry}) {
          Sources& held = (stops.made.*field)[tracker];
          if (held) held |= again;
        }
      }
    }
    Stops& outer = innermost_stops();
    grow(outer.anywhere, stops.anywhere.size());
    or_into(outer.anywhere, stops.anywhere);
    or_into_growing(outer.made.held, stops.made.held);
    or_into_growing(outer.made.entry, stops.made.entry);
    outer.reach |= stops.reach;
  }
  if (any_carried) {
    for (std::size_t index = region.first_read; index < reads_.size(); ++index) {
      Read& read = reads_[index];
      if (!read.later && read.lane < carried->size()) read.sources |= (*carried)[read.lane];
    }
  }
}

void BindingFlow::stop_point(const State& state, std::size_t first) {
  if (!state.reach) return;
  Stops& stops = innermost_stops();
  grow(stops.anywhere, state.may.size());
  stops.reach |= state.reach;
  for (std::size_t lane = first; lane < state.may.size(); ++lane) stops.anywhere[lane] |= state.may[lane];
  // The trackers follow the root's lanes, which a class body's stops leave alone.
  if (first != 0) return;
  or_into_growing(stops.made.held, state.made.held);
  or_into_growing(stops.made.entry, state.made.entry);
}

void BindingFlow::settle_later_reads(const Namespace& space) {
  const Stops& stops = innermost_stops();
  for (const std::uint32_t index : space.later_reads) {
    Read& read = reads_[index];
    // A read of a class body's lane finds what the lane holds at any of its
    // stops; one of the root's, what the paths that made its code hold.
    const Sources stopped =
        read.tracker == kNoTracker ? at(stops.anywhere, read.lane) : at(stops.made.held, read.tracker);
    read.sources = Sources(stopped & kCallerBits) | deleted_[read.lane];
  }
}

void BindingFlow::close_root() {
  stop_point(state_, 0);
  stop_point(exits_.front().raises, 0);
  stop_point(exits_.front().returns, 0);
  settle_later_reads(namespaces_.front());
}

void BindingFlow::collect_bindings() {
  Bindings none;
  for (std::basic_string<Sources>* held : {&none.bound, &none.any_time, &none.held_inside}) held->assign(lanes_, 0);
  collecting_.push_back(std::move(none));
}

void BindingFlow::settle_collected(const State& entry) {
  Bindings inside = std::move(collecting_.back());
  collecting_.pop_back();
  if (collecting_.empty()) return;
  Bindings& outer = collecting_.back();
  or_into(outer.bound, inside.bound);
  or_into(outer.any_time, inside.any_time);
  or_into(outer.held_inside, inside.held_inside);
  const Made made = settle_made(inside.made, entry);
  or_into_growing(outer.made.held, made.held);
  or_into_growing(outer.made.entry, made.entry);
}

BindingFlow::Bindings BindingFlow::end_collecting() {
  Bindings made = std::move(collecting_.back());
  collecting_.pop_back();
  if (!collecting_.empty()) {
    or_into(collecting_.back().bound, made.bound);
    or_into(collecting_.back().any_time, made.any_time);
    or_into(collecting_.back().held_inside, made.held_inside);
    or_into_growing(collecting_.back().made.held, made.made.held);
    or_into_growing(collecting_.back().made.entry, made.made.entry);
  }
  return made;
}

template <class Through>
void BindingFlow::pass_exits(Through through) {
  Exits exits = std::move(exits_.back());
  exits_.pop_back();
  Exits& outer = exits_.back();
  for (const auto way : kWaysOut) {
    if ((exits.*way).reach) merge(outer.*way, through(exits.*way));
  }
}

// ---------------------------------------------------------------- branches

BindingFlow::Fork BindingFlow::fork() {
  if (!row()) return {};
  return Fork{state_, unreachable()};
}

void BindingFlow::next_arm(Fork& fork) {
  if (!row()) return;
  merge(fork.ends, state_);
  state_ = fork.start;
}

void BindingFlow::join(Fork& fork) {
  if (!row()) return;
  merge(state_, fork.ends);
}

BindingFlow::Maybe BindingFlow::maybe() {
  if (!row()) return {};
  return Maybe{state_};
}

void BindingFlow::may_stop_here(Maybe& maybe) {
  if (!row()) return;
  merge(maybe.start, state_);
}

void BindingFlow::end_maybe(Maybe& maybe) {
  if (!row()) return;
  merge(state_, maybe.start);
}

// ---------------------------------------------------------------- loops

BindingFlow::Loop BindingFlow::begin_loop(bool endless) {
  if (!row()) return {};
  Loop loop{state_, unreachable(), unreachable(), endless};
  exits_.push_back(no_exits());
  if (endless) collect_bindings();  // anywhere in it may be where the code waits
  open_region(state_);
  return loop;
}

void BindingFlow::exit_here(Loop& loop) {
  if (!row()) return;
  loop.leaves = state_;
}

void BindingFlow::end_body(Loop& loop) {
  if (!row()) return;
  Exits exits = std::move(exits_.back());
  exits_.pop_back();
  // The head is reached from before the loop and from the end of each run
  // (or a `continue`): what a lane holds there is what it held before, or
  // what a run left in it, which is either bound in the run or, again, what
  // the head held.
  State back = state_;
  merge(back, exits.continues);
  State head = loop.entry;
  if (head.reach && back.reach) {
    for (std::size_t lane = 0; lane < head.may.size() && lane < back.may.size(); ++lane) {
      head.sticky[lane] |= back.sticky[lane];
      head.may[lane] |= (back.may[lane] & ~kFromEntry) | head.sticky[lane];
    }
    // What a run left on the paths where later code was made. Made in the
    // run: there at the head from then on. Made before: what the run bound
    // on those paths, where the head has such paths.
    const std::size_t trackers = std::max(back.made.held.size(), back.made.entry.size());
    grow(head.made.held, trackers);
    grow(head.made.entry, trackers);
    for (std::size_t tracker = 0; tracker < trackers; ++tracker) {
      const std::uint32_t lane = tracker_lane_[tracker];
      head.made.held[tracker] |= settle_certain(at(back.made.held, tracker), head.may[lane]);
      const Sources bound = Sources(at(back.made.entry, tracker) & kCallerBits);
      for (auto field : {&Made::held, &Made::entry}) {
        Sources& held = (head.made.*field)[tracker];
        if (held) held |= bound | as_made(head.sticky[lane]);
      }
    }
  }
  // A run follows the runs before it: what code that runs at any time, made
  // in a run that goes on to the next, may do is there at every read of it.
  close_region(head, &head.sticky);
  loop.breaks = exits.breaks.reach ? settle(exits.breaks, head) : unreachable();
  if (exits.raises.reach) merge(exits_.back().raises, settle(exits.raises, head));
  if (exits.returns.reach) merge(exits_.back().returns, settle(exits.returns, head));
  if (loop.endless) {
    const Bindings made = end_collecting();
    // A loop that is never left is where the code waits: code that runs
    // later may be called from anywhere in it, in any run.
    if (!loop.breaks.reach) {
      State anywhere = anywhere_within(head, made);
      if (anywhere.reach) {
        or_into(anywhere.may, made.held_inside);
        for (std::size_t tracker = 0; tracker < anywhere.made.held.size(); ++tracker) {
          const Sources inside = as_made(at(made.held_inside, tracker_lane_[tracker]));
          for (auto field : {&Made::held, &Made::entry}) {
            std::basic_string<Sources>& held = anywhere.made.*field;
            if (tracker < held.size() && held[tracker]) held[tracker] |= inside;
          }
        }
      }
      stop_point(anywhere);
    }
  }
  state_ = loop.endless ? unreachable() : settle(loop.leaves, head);
}

void BindingFlow::end_loop(Loop& loop) {
  if (!row()) return;
  merge(state_, loop.breaks);
}

void BindingFlow::leave(State Exits::*way) {
  if (!row()) return;
  if (state_.reach) merge(exits_.back().*way, state_);
  stop();
}

void BindingFlow::break_loop() { leave(&Exits::breaks); }
void BindingFlow::continue_loop() { leave(&Exits::continues); }
void BindingFlow::raise_here() { leave(&Exits::raises); }
void BindingFlow::return_here() { leave(&Exits::returns); }

void BindingFlow::wait_here() {
  if (!row()) return;
  stop_point(state_);
}

void BindingFlow::stop() {
  if (!row()) return;
  state_.reach = 0;
}

// ---------------------------------------------------------------- try

BindingFlow::Try BindingFlow::begin_try(bool has_finally, Catches catches, bool star) {
  if (!row()) return {};
  Try block{state_, unreachable(), unreachable(), unreachable(), unreachable(), {}, has_finally, catches, star, false};
  // Ways out of the statement pass through its finally block first.
  if (has_finally) exits_.push_back(no_exits());
  // An exception out of the body may be caught by the handlers.
  if (catches != Catches::kNothing) exits_.push_back(no_exits());
  collect_bindings();  // the whole statement but its finally block: where an exception may leave for it
  collect_bindings();  // the body: where a handler may start
  return block;
}

void BindingFlow::end_try_body(Try& block) {
  if (!row()) return;
  block.body_end = state_;
  block.raised = anywhere_within(block.entry, end_collecting());
  if (block.catches == Catches::kNothing) return;
  Exits body = std::move(exits_.back());
  exits_.pop_back();
  Exits& outer = exits_.back();
  merge(outer.breaks, body.breaks);
  merge(outer.continues, body.continues);
  merge(outer.returns, body.returns);
  if (block.catches == Catches::kEverything || !body.raises.reach) return;
  // What no handler matches leaves the statement: from where it was raised,
  // or, out of `except*` handlers, once they all ran.
  if (block.star) {
    block.body_raises = true;
  } else {
    merge(outer.raises, body.raises);
  }
}

void BindingFlow::begin_handler(Try& block) {
  if (!row()) return;
  state_ = block.raised;
  // Where an exception may leave the handler; an `except*` handler's end
  // may also be where the next one starts.
  collect_bindings();
  // A handler's name is deleted on every way out of it.
  exits_.push_back(no_exits());
}

void BindingFlow::end_handler_type(Try& block) {
  if (!row()) return;
  // The next handler is tried only where this one's type did not match.
  block.raised = state_;
}

void BindingFlow::end_handler(Try& block, std::size_t name_lane, Sources unbound) {
  if (!row()) {
    if (name_lane != kNoLane) unbind(name_lane, unbound);
    return;
  }
  if (name_lane == kNoLane) {
    pass_exits([](const State& state) { return state; });
  } else {
    // The name is deleted on whichever way out the handler takes, even
    // where none of them reaches its end.
    const Exits& out = exits_.back();
    const bool leaves =
        state_.reach || std::any_of(std::begin(kWaysOut), std::end(kWaysOut), [&](auto way) { return (out.*way).reach; });
    if (leaves && name_lane < deleted_.size()) {
      deleted_[name_lane] |= unbound;
    }
    unbind(name_lane, unbound);
    pass_exits([&](State state) {
      if (runs_now(name_lane)) assign(state, name_lane, unbound);
      return state;
    });
  }
  merge(block.completed, state_);
  // An exception leaves the handler through the deletion of its name too:
  // whatever the handler bound to that name, the name is unbound there.
  Bindings& made = collecting_.back();
  if (name_lane != kNoLane && name_lane < made.bound.size() && made.bound[name_lane]) {
    made.held_inside[name_lane] |= made.bound[name_lane];
    made.bound[name_lane] = unbound;
    if (name_lane < lane_trackers_.size()) {
      for (const std::uint32_t tracker : lane_trackers_[name_lane]) {
        for (auto field : {&Made::held, &Made::entry}) {
          std::basic_string<Sources>& held = made.made.*field;
          if (tracker < held.size() && held[tracker]) held[tracker] = as_made(unbound);
        }
      }
    }
  }
  const Bindings left = end_collecting();
  if (block.star) block.raised = anywhere_within(block.raised, left);
}

void BindingFlow::begin_else(Try& block) {
  if (!row()) return;
  if (block.body_raises) merge(exits_.back().raises, block.raised);
  state_ = block.body_end;
}

void BindingFlow::begin_finally(Try& block) {
  if (!row()) return;
  merge(block.completed, state_);
  // An exception may leave the body, a handler or the `else` block anywhere.
  State through = anywhere_within(block.entry, end_collecting());
  merge(through, block.completed);
  block.passing = std::move(exits_.back());
  exits_.pop_back();
  for (const auto way : kWaysOut) merge(through, block.passing.*way);
  block.through = std::move(through);
  exits_.push_back(no_exits());
  // Each way through keeps what code running at any time may do on it, and
  // only that: the block's own reads and stops see every way's at once.
  open_region(block.through, false);
}

void BindingFlow::end_try(Try& block) {
  if (!row()) return;
  if (!block.has_finally) {
    merge(block.completed, state_);
    end_collecting();
    state_ = std::move(block.completed);
    return;
  }
  // The finally block, walked once from "what each lane held where it
  // started", is settled for each way through it: its own reads and exits
  // by all of them at once, and each way on by its own start.
  const State end = state_;
  close_region(block.through, &block.through.sticky);
  pass_exits([&](const State& state) { return settle(state, block.through); });
  Exits& outer = exits_.back();
  for (const auto way : kWaysOut) {
    if ((block.passing.*way).reach) merge(outer.*way, settle(end, block.passing.*way));
  }
  state_ = block.completed.reach ? settle(end, block.completed) : unreachable();
}

// ---------------------------------------------------------------- with, match

BindingFlow::With BindingFlow::begin_with_body() {
  if (!row()) return {};
  collect_bindings();
  return With{state_};
}

void BindingFlow::end_with(With& with) {
  if (!row()) return;
  merge(state_, anywhere_within(std::move(with.start), end_collecting()));
}

BindingFlow::Match BindingFlow::begin_match() {
  if (!row()) return {};
  return Match{state_, unreachable()};
}

void BindingFlow::begin_case(Match& match) {
  if (!row()) return;
  state_ = match.falls_through;
  match.case_start = state_;
}

void BindingFlow::begin_case_body(Match& match, Pattern pattern, bool guarded) {
  if (!row()) return;
  // A pattern binds its captures only where it matches as a whole: where it
  // fails, the next case starts as this one did; where the guard fails,
  // with the captures bound.
  State next = pattern == Pattern::kIrrefutable ? unreachable() : std::move(match.case_start);
  if (guarded) merge(next, state_);
  match.falls_through = std::move(next);
}

void BindingFlow::end_case(Match& match) {
  if (!row()) return;
  merge(match.ends, state_);
}

void BindingFlow::end_match(Match& match) {
  if (!row()) return;
  State after = std::move(match.ends);
  merge(after, match.falls_through);
  state_ = std::move(after);
}

// ---------------------------------------------------------------- later code

void BindingFlow::begin_later(bool evaluated) {
  spend();
  // What later code does changes nothing here but what may happen at any
  // time from here on: its own constructs are not followed (a class body in
  // it is, which runs as it is reached once the later code runs).
  // Where the rows follow no code, nothing changes the state until this
  // later code ends but its reach: the state kept for the code around serves.
  const bool keeps = live();
  if (keeps) saved_.push_back(state_);
  later_.push_back(Later{keeps, state_.reach, std::basic_string<Sources>(lanes_, 0), lanes_, namespaces_.size(),
                         evaluated, {}});
  // Code that never runs makes nothing that runs: no read in it, nor in
  // what it holds, finds anything, and no binding there binds.
  if (!evaluated) state_.reach = 0;
}

void BindingFlow::end_later() {
  spend();
  Later later = std::move(later_.back());
  later_.pop_back();
  if (later.keeps) {
    state_ = std::move(saved_.back());
    saved_.pop_back();
  } else {
    state_ = saved_.back();
  }
  state_.reach = later.saved_reach;
  // Code made where no code runs never runs.
  if (!later.evaluated || !state_.reach) return;
  // On the lanes of the code around, which runs later too, it happens when
  // that code has run; on the others, at any time from here on. A read
  // that code around may still find its own stays with that code.
  const std::size_t own = later_.empty() ? 0 : std::min(later_.back().first_own_lane, later.effects.size());
  for (std::size_t lane = 0; lane < own; ++lane) later_.back().effects[lane] |= later.effects[lane];
  const std::size_t end = std::min(later.effects.size(), state_.may.size());
  for (std::size_t lane = own; lane < end; ++lane) {
    const Sources effect = later.effects[lane];
    if (!effect) continue;
    state_.sticky[lane] |= effect;
    state_.may[lane] |= effect;
    if (!collecting_.empty() && lane < collecting_.back().any_time.size()) collecting_.back().any_time[lane] |= effect;
    if (lane < lane_trackers_.size()) {
      for (const std::uint32_t tracker : lane_trackers_[lane]) {
        for (auto field : {&Made::held, &Made::entry}) {
          std::basic_string<Sources>& held = state_.made.*field;
          if (tracker < held.size() && held[tracker]) held[tracker] |= as_made(effect);
        }
      }
    }
    note_made(lane);
  }
  // From here on, on every path, this code exists: each root lane it reads,
  // or deletes what it holds of, is followed on the paths that made it.
  std::vector<std::pair<std::uint64_t, std::uint32_t>>& made = made_scratch_;  // (lane, use) -> tracker: few
  made.clear();
  for (const std::uint32_t index : later.reads) {
    Read& read = reads_[index];
    const std::uint32_t lane = read.lane;
    if (lane < own) {
      later_.back().reads.push_back(index);
      continue;
    }
    if (lane >= end || lane >= root_lanes_) continue;
    const std::uint64_t key = (std::uint64_t(lane) << 1) | (read.deletes ? 1 : 0);
    auto found = std::find_if(made.begin(), made.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == made.end()) {
      made.emplace_back(key, new_tracker(lane));
      found = made.end() - 1;
    }
    read.tracker = found->second;
  }
}

std::uint32_t BindingFlow::new_tracker(std::uint32_t lane) {
  std::uint32_t tracker;
  if (replaying_) {
    tracker = next_tracker_++;
    if (tracker >= tracker_lane_.size() || tracker_lane_[tracker] != lane) {
      throw std::logic_error("the flow met its later code otherwise than when it first followed it");
    }
  } else {
    // Made in a region, it exists in the states that region holds from
    // before: a state that misses it would miss the paths that made it in
    // an earlier run. The code is followed again, every tracker known.
    if (!regions_.empty()) replay_ = true;
    tracker = std::uint32_t(tracker_lane_.size());
    tracker_lane_.push_back(lane);
    lane_trackers_[lane].push_back(tracker);
  }
  grow(state_.made.held, tracker + 1);
  grow(state_.made.entry, tracker + 1);
  state_.made.held[tracker] = as_made(state_.may[lane]);
  if (!collecting_.empty()) note_tracker(collecting_.back().made, tracker);
  return tracker;
}

}  // namespace velmora::hygiene
