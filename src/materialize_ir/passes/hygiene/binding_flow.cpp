#include "materialize_ir/passes/hygiene/binding_flow.h"

#include <algorithm>
#include <iterator>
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

// Calls `each(held)` on every string of `made` (held and entry, of every use).
template <class Made, class Each>
void each_string(Made& made, Each each) {
  for (auto& use : made) {
    each(use.held);
    each(use.entry);
  }
}

}  // namespace

BindingFlow::BindingFlow(std::span<const Sources> initial) : lanes_(initial.size()) {
  state_.may.assign(initial.begin(), initial.end());
  state_.sticky.assign(initial.size(), 0);
  each_string(state_.made, [&](std::basic_string<Sources>& held) { held.assign(initial.size(), 0); });
  state_.reach = kReached;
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
  each_string(state_.made, [&](std::basic_string<Sources>& held) {
    held.resize(first);
    held.resize(lanes_, 0);
  });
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
  each_string(state_.made, [&](std::basic_string<Sources>& held) { held.resize(first); });
  deleted_.resize(first);
  if (!live()) {
    // The code around runs later: the class ran when that code was called,
    // which goes on from where it was made; code that never runs stays so.
    state_ = later_.back().saved;
    if (!later_.back().evaluated) state_.reach = 0;
    return;
  }
  // An exception out of the body goes on out of the class statement.
  if (exits.raises.reach) {
    exits.raises.may.resize(first);
    exits.raises.sticky.resize(first);
    each_string(exits.raises.made, [&](std::basic_string<Sources>& held) { held.resize(first); });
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
  if (collecting_.empty()) return;
  Bindings& collected = collecting_.back();
  for (std::size_t use = 0; use < kLaterUses; ++use) {
    Made& made = collected.made[use];
    if (lane >= made.held.size()) return;
    made.held[lane] |= state_.made[use].held[lane];
    made.entry[lane] |= state_.made[use].entry[lane];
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
  spent_ += lanes_ + 1;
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
  for (std::size_t use = 0; use < kLaterUses; ++use) {
    or_into(into.made[use].held, from.made[use].held);
    or_into(into.made[use].entry, from.made[use].entry);
  }
  into.reach |= from.reach;
}

BindingFlow::State BindingFlow::settle(const State& state, const State& entry) {
  State settled;
  settled.reach = settle(state.reach, entry.reach);
  if (!settled.reach) return settled;
  settled.may = state.may;
  settled.sticky = state.sticky;
  settled.made = state.made;
  for (std::size_t lane = 0; lane < settled.may.size(); ++lane) {
    const bool known = lane < entry.may.size();
    settled.may[lane] = settle(settled.may[lane], known ? entry.may[lane] : Sources(0));
    if (known) settled.sticky[lane] |= entry.sticky[lane];
    settled.may[lane] |= settled.sticky[lane];
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      Made& made = settled.made[use];
      const Sources since = made.held[lane];
      const Sources started = made.entry[lane];
      made.held[lane] = settle_certain(since, known ? entry.may[lane] : Sources(0)) |
                        settle_started(started, known ? entry.made[use].held[lane] : Sources(0));
      made.entry[lane] = settle_started(started, known ? entry.made[use].entry[lane] : Sources(0));
      for (Sources* held : {&made.held[lane], &made.entry[lane]}) {
        if (*held) *held |= as_made(settled.sticky[lane]);
      }
    }
  }
  return settled;
}

BindingFlow::State BindingFlow::unreachable() const {
  State none;
  none.may.assign(lanes_, 0);
  none.sticky.assign(lanes_, 0);
  each_string(none.made, [&](std::basic_string<Sources>& held) { held.assign(lanes_, 0); });
  return none;
}

void BindingFlow::assign(State& state, std::size_t lane, Sources source) {
  const Sources held = source | state.sticky[lane];
  state.may[lane] = held;
  each_string(state.made, [&](std::basic_string<Sources>& made) {
    if (made[lane]) made[lane] = as_made(held);
  });
}

void BindingFlow::made_later(State& state, std::size_t lane, std::size_t use) {
  state.made[use].held[lane] = as_made(state.may[lane]);
  state.made[use].entry[lane] = 0;
}

void BindingFlow::Stops::truncate(std::size_t lanes) {
  anywhere.resize(std::min(anywhere.size(), lanes));
  each_string(made, [&](std::basic_string<Sources>& held) { held.resize(std::min(held.size(), lanes)); });
}

BindingFlow::Exits BindingFlow::no_exits() const {
  return Exits{unreachable(), unreachable(), unreachable(), unreachable()};
}

BindingFlow::State BindingFlow::anywhere_within(State start, const Bindings& made) {
  if (!start.reach) return start;
  or_into(start.may, made.bound);
  or_into(start.may, made.any_time);
  or_into(start.sticky, made.any_time);
  const std::size_t lanes = std::min(start.may.size(), made.bound.size());
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    // The paths that had made later code at its start may hold anything the
    // stretch bound; and so may those on which the stretch made it, from
    // there on.
    const Sources bound = as_made(made.bound[lane] | made.any_time[lane]);
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      Made& into = start.made[use];
      if (into.held[lane]) into.held[lane] |= bound;
      if (into.entry[lane]) into.entry[lane] |= bound;
      into.held[lane] |= made.made[use].held[lane];
      into.entry[lane] |= made.made[use].entry[lane];
    }
  }
  return start;
}

void BindingFlow::open_region(const State& sticky_from, bool keeps_sticky) {
  regions_.push_back(Region{{}, reads_.size(), {}});
  state_.may.resize(lanes_);
  state_.sticky = keeps_sticky ? sticky_from.sticky : std::basic_string<Sources>();
  state_.sticky.resize(lanes_, 0);
  for (std::size_t lane = 0; lane < lanes_; ++lane) state_.may[lane] = kFromEntry | state_.sticky[lane];
  // The paths where later code was made are those of the start.
  for (Made& made : state_.made) {
    made.held.assign(lanes_, 0);
    made.entry.assign(lanes_, kFromEntry);
  }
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
      const bool known = lane < entry.may.size();
      const Sources at_entry = known ? entry.may[lane] : Sources(0);
      stops.anywhere[lane] = settle(stops.anywhere[lane], at_entry);
      const Sources again = any_carried && lane < carried->size() ? (*carried)[lane] : Sources(0);
      for (std::size_t use = 0; use < kLaterUses; ++use) {
        Made& made = stops.made[use];
        if (lane >= made.held.size()) continue;
        const Sources since = made.held[lane];
        const Sources started = made.entry[lane];
        made.held[lane] = settle_certain(since, at_entry) | settle_started(started, known ? entry.made[use].held[lane] : 0);
        made.entry[lane] = settle_started(started, known ? entry.made[use].entry[lane] : Sources(0));
        // A later run stops, or waits, where an earlier one did, with what
        // the earlier runs made.
        if (again & kLaterFlag[use]) made.held[lane] |= as_made(stops.anywhere[lane]);
        for (Sources* held : {&made.held[lane], &made.entry[lane]}) {
          if (*held) *held |= as_made(again);
        }
      }
      if (stops.anywhere[lane]) stops.anywhere[lane] |= again;
    }
    Stops& outer = innermost_stops();
    grow(outer.anywhere, stops.anywhere.size());
    or_into(outer.anywhere, stops.anywhere);
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      for (auto field : {&Made::held, &Made::entry}) {
        grow(outer.made[use].*field, (stops.made[use].*field).size());
        or_into(outer.made[use].*field, stops.made[use].*field);
      }
    }
    outer.reach |= stops.reach;
  }
  if (!any_carried) return;
  for (std::size_t index = region.first_read; index < reads_.size(); ++index) {
    Read& read = reads_[index];
    if (!read.later && read.lane < carried->size()) read.sources |= (*carried)[read.lane];
  }
}

void BindingFlow::stop_point(const State& state, std::size_t first) {
  if (!state.reach) return;
  Stops& stops = innermost_stops();
  grow(stops.anywhere, state.may.size());
  each_string(stops.made, [&](std::basic_string<Sources>& held) { grow(held, state.may.size()); });
  stops.reach |= state.reach;
  for (std::size_t lane = first; lane < state.may.size(); ++lane) {
    stops.anywhere[lane] |= state.may[lane];
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      stops.made[use].held[lane] |= state.made[use].held[lane];
      stops.made[use].entry[lane] |= state.made[use].entry[lane];
    }
  }
}

void BindingFlow::settle_later_reads(const Namespace& space) {
  const Stops& stops = innermost_stops();
  for (const std::uint32_t index : space.later_reads) {
    Read& read = reads_[index];
    const std::basic_string<Sources>& held = stops.made[read.deletes ? kDeletes : kReads].held;
    const Sources stopped = read.lane < held.size() ? held[read.lane] : Sources(0);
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
  each_string(none.made, [&](std::basic_string<Sources>& held) { held.assign(lanes_, 0); });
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
  for (std::size_t use = 0; use < kLaterUses; ++use) {
    Made& into = outer.made[use];
    const Made& made = inside.made[use];
    const std::size_t lanes = std::min({into.held.size(), made.held.size(), entry.may.size()});
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      into.held[lane] |= settle_certain(made.held[lane], entry.may[lane]) |
                         settle_started(made.entry[lane], entry.made[use].held[lane]);
      into.entry[lane] |= settle_started(made.entry[lane], entry.made[use].entry[lane]);
    }
  }
}

BindingFlow::Bindings BindingFlow::end_collecting() {
  Bindings made = std::move(collecting_.back());
  collecting_.pop_back();
  if (!collecting_.empty()) {
    or_into(collecting_.back().bound, made.bound);
    or_into(collecting_.back().any_time, made.any_time);
    or_into(collecting_.back().held_inside, made.held_inside);
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      or_into(collecting_.back().made[use].held, made.made[use].held);
      or_into(collecting_.back().made[use].entry, made.made[use].entry);
    }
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
    // What a run left on the paths where later reading code was made: the
    // head's own, where it says what the head held.
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      Made& into = head.made[use];
      const Made& run = back.made[use];
      for (std::size_t lane = 0; lane < into.held.size() && lane < run.held.size(); ++lane) {
        // Made in the run: there at the head from then on. Made before: what
        // the run bound on those paths, where the head has such paths.
        into.held[lane] |= settle_certain(run.held[lane], head.may[lane]);
        const Sources bound = Sources(run.entry[lane] & kCallerBits);
        for (Sources* held : {&into.held[lane], &into.entry[lane]}) {
          if (*held) *held |= bound | as_made(head.sticky[lane]);
        }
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
        for (std::size_t lane = 0; lane < anywhere.may.size() && lane < made.held_inside.size(); ++lane) {
          each_string(anywhere.made, [&](std::basic_string<Sources>& held) {
            if (held[lane]) held[lane] |= as_made(made.held_inside[lane]);
          });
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
    each_string(made.made, [&](std::basic_string<Sources>& held) {
      if (name_lane < held.size() && held[name_lane]) held[name_lane] = as_made(unbound);
    });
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
  later_.push_back(Later{state_, std::basic_string<Sources>(lanes_, 0), lanes_, namespaces_.size(), evaluated, {}});
  // Code that never runs makes nothing that runs: no read in it, nor in
  // what it holds, finds anything, and no binding there binds.
  if (!evaluated) state_.reach = 0;
}

void BindingFlow::end_later() {
  spend();
  Later later = std::move(later_.back());
  later_.pop_back();
  state_ = std::move(later.saved);
  // Code made where no code runs never runs.
  if (!later.evaluated || !state_.reach) return;
  // On the lanes of the code around, which runs later too, it happens when
  // that code has run; on the others, at any time from here on. A read
  // that code around may still find its own stays with that code.
  const std::size_t own = later_.empty() ? 0 : std::min(later_.back().first_own_lane, later.effects.size());
  for (const std::uint32_t index : later.reads) {
    const std::uint32_t lane = reads_[index].lane;
    if (lane < own) {
      later_.back().reads.push_back(index);
    } else if (lane < later.effects.size()) {
      later.effects[lane] |= reads_[index].deletes ? kLaterDeleter : kLaterReader;
    }
  }
  for (std::size_t lane = 0; lane < own; ++lane) later_.back().effects[lane] |= later.effects[lane];
  const std::size_t end = std::min(later.effects.size(), state_.may.size());
  for (std::size_t lane = own; lane < end; ++lane) {
    const Sources effect = later.effects[lane];
    if (!effect) continue;
    state_.sticky[lane] |= effect;
    state_.may[lane] |= effect;
    // From here on, on every path, later code of its use exists.
    for (std::size_t use = 0; use < kLaterUses; ++use) {
      if (effect & kLaterFlag[use]) {
        made_later(state_, lane, use);
        continue;
      }
      Made& made = state_.made[use];
      for (Sources* held : {&made.held[lane], &made.entry[lane]}) {
        if (*held) *held |= as_made(effect);
      }
    }
    note_made(lane);
    if (!collecting_.empty() && lane < collecting_.back().any_time.size()) collecting_.back().any_time[lane] |= effect;
  }
}

}  // namespace velmora::hygiene
