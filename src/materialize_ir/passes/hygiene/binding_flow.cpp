#include "materialize_ir/passes/hygiene/binding_flow.h"

#include <algorithm>
#include <utility>

namespace velmora::hygiene {

namespace {

constexpr Sources kReached = 1;  // the reach of code the walk started at

void or_into(std::basic_string<Sources>& into, const std::basic_string<Sources>& from) {
  const std::size_t count = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < count; ++i) into[i] |= from[i];
}

}  // namespace

BindingFlow::BindingFlow(std::span<const Sources> initial) : lanes_(initial.size()) {
  state_.may.assign(initial.begin(), initial.end());
  state_.sticky.assign(initial.size(), 0);
  state_.reach = kReached;
  deleted_.assign(initial.size(), false);
}

// ---------------------------------------------------------------- lanes

std::size_t BindingFlow::open_lanes(std::span<const Sources> initial) {
  live_.push_back(true);  // a class body runs as it is reached, wherever it stands
  const std::size_t first = lanes_;
  lanes_ += initial.size();
  state_.may.resize(first);
  state_.may.append(initial.begin(), initial.end());
  state_.sticky.resize(lanes_, 0);
  deleted_.resize(first);
  deleted_.resize(lanes_, false);
  return first;
}

void BindingFlow::close_lanes(std::size_t first) {
  live_.pop_back();
  lanes_ = first;
  state_.may.resize(first);
  state_.sticky.resize(first);
  deleted_.resize(first);
}

// ---------------------------------------------------------------- events

void BindingFlow::bind(std::size_t lane, Sources source) {
  if (!state_.reach) return;
  state_.may[lane] = source | state_.sticky[lane];
  if (!bound_.empty() && lane < bound_.back().bound.size()) bound_.back().bound[lane] |= source;
}

void BindingFlow::unbind(std::size_t lane, Sources unbound) {
  if (!state_.reach) return;
  bind(lane, unbound);
  deleted_[lane] = true;
}

void BindingFlow::bind_any_time(std::size_t lane, Sources source) {
  if (!state_.reach) return;
  // Applied where the later code ends: whatever path it takes inside, the
  // code exists from then on.
  if (!later_.empty() && lane < later_.back().size()) later_.back()[lane] |= source;
}

void BindingFlow::unbind_any_time(std::size_t lane, Sources unbound) {
  if (!state_.reach) return;
  bind_any_time(lane, unbound);
  deleted_[lane] = true;
}

void BindingFlow::read(ReadId id, std::size_t lane) {
  const Read read{id, std::uint32_t(lane), state_.reach ? state_.may[lane] : Sources(0), state_.reach};
  if (((read.sources | read.reach) & kFromEntry) && !regions_.empty()) {
    regions_.back().reads.push_back(std::uint32_t(reads_.size()));
  }
  reads_.push_back(read);
}

// ---------------------------------------------------------------- states

void BindingFlow::merge(State& into, const State& from) {
  if (!from.reach) return;
  if (!into.reach) {
    into = from;
    return;
  }
  or_into(into.may, from.may);
  or_into(into.sticky, from.sticky);
  into.reach |= from.reach;
}

BindingFlow::State BindingFlow::settle(const State& state, const State& entry) {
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
  return settled;
}

BindingFlow::State BindingFlow::unreachable() const {
  return State{std::basic_string<Sources>(lanes_, 0), std::basic_string<Sources>(lanes_, 0), 0};
}

BindingFlow::State BindingFlow::with_bound(State state, const Span& span) {
  if (!state.reach) return state;
  or_into(state.may, span.bound);
  or_into(state.may, span.any_time);
  or_into(state.sticky, span.any_time);
  return state;
}

void BindingFlow::open_region(const State& sticky_from) {
  regions_.push_back(Region{{}, reads_.size()});
  state_.may.resize(lanes_);
  state_.sticky = sticky_from.sticky;
  state_.sticky.resize(lanes_, 0);
  for (std::size_t lane = 0; lane < lanes_; ++lane) {
    state_.may[lane] = kFromEntry | state_.sticky[lane];
  }
  // Code no path reaches stays so inside: what it makes (later code, any
  // time bindings) is never made.
  state_.reach = sticky_from.reach ? kFromEntry : 0;
}

void BindingFlow::close_region(const State& entry, const std::basic_string<Sources>* carried) {
  Region region = std::move(regions_.back());
  regions_.pop_back();
  for (const std::uint32_t index : region.reads) {
    Read& read = reads_[index];
    read.sources = settle(read.sources, read.lane < entry.may.size() ? entry.may[read.lane] : Sources(0));
    read.reach = settle(read.reach, entry.reach);
    if (((read.sources | read.reach) & kFromEntry) && !regions_.empty()) regions_.back().reads.push_back(index);
  }
  if (!carried) return;
  bool any = false;
  for (const Sources sticky : *carried) any = any || sticky;
  if (!any) return;
  for (std::size_t index = region.first_read; index < reads_.size(); ++index) {
    Read& read = reads_[index];
    if (read.lane < carried->size()) read.sources |= (*carried)[read.lane];
  }
}

void BindingFlow::open_bound() {
  bound_.push_back(Span{std::basic_string<Sources>(lanes_, 0), std::basic_string<Sources>(lanes_, 0)});
}

BindingFlow::Span BindingFlow::close_bound() {
  Span span = std::move(bound_.back());
  bound_.pop_back();
  if (!bound_.empty()) {
    or_into(bound_.back().bound, span.bound);
    or_into(bound_.back().any_time, span.any_time);
  }
  return span;
}

template <class Through>
void BindingFlow::pass_exits(Through through) {
  Exits exits = std::move(exits_.back());
  exits_.pop_back();
  if (exits_.empty()) return;
  Exits& outer = exits_.back();
  if (exits.breaks.reach) merge(outer.breaks, through(exits.breaks));
  if (exits.continues.reach) merge(outer.continues, through(exits.continues));
}

// ---------------------------------------------------------------- branches

BindingFlow::Fork BindingFlow::fork() {
  if (!live()) return {};
  return Fork{state_, unreachable()};
}

void BindingFlow::next_arm(Fork& fork) {
  if (!live()) return;
  merge(fork.ends, state_);
  state_ = fork.start;
}

void BindingFlow::join(Fork& fork) {
  if (!live()) return;
  merge(state_, fork.ends);
}

BindingFlow::Maybe BindingFlow::maybe() {
  if (!live()) return {};
  return Maybe{state_};
}

void BindingFlow::may_stop_here(Maybe& maybe) {
  if (!live()) return;
  merge(maybe.start, state_);
}

void BindingFlow::end_maybe(Maybe& maybe) {
  if (!live()) return;
  merge(state_, maybe.start);
}

// ---------------------------------------------------------------- loops

BindingFlow::Loop BindingFlow::begin_loop(bool endless) {
  if (!live()) return {};
  Loop loop{state_, unreachable(), unreachable(), endless};
  exits_.push_back(Exits{Exits::kLoop, unreachable(), unreachable()});
  open_region(state_);
  return loop;
}

void BindingFlow::exit_here(Loop& loop) {
  if (!live()) return;
  loop.leaves = state_;
}

void BindingFlow::end_body(Loop& loop) {
  if (!live()) return;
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
  }
  // A run follows the runs before it: what code that runs at any time, made
  // in a run that goes on to the next, may do is there at every read of it.
  close_region(head, &head.sticky);
  loop.breaks = exits.breaks.reach ? settle(exits.breaks, head) : unreachable();
  state_ = loop.endless ? unreachable() : settle(loop.leaves, head);
}

void BindingFlow::end_loop(Loop& loop) {
  if (!live()) return;
  merge(state_, loop.breaks);
}

void BindingFlow::break_loop() {
  if (!live()) return;
  if (state_.reach && !exits_.empty()) merge(exits_.back().breaks, state_);
  stop();
}

void BindingFlow::continue_loop() {
  if (!live()) return;
  if (state_.reach && !exits_.empty()) merge(exits_.back().continues, state_);
  stop();
}

void BindingFlow::stop() {
  if (!live()) return;
  state_.reach = 0;
}

// ---------------------------------------------------------------- try

BindingFlow::Try BindingFlow::begin_try(bool has_finally) {
  if (!live()) return {};
  Try block{state_, unreachable(), unreachable(), unreachable(), unreachable(), {}, has_finally};
  // Ways out of the statement pass through its finally block first.
  if (has_finally) exits_.push_back(Exits{Exits::kPassing, unreachable(), unreachable()});
  open_bound();  // the whole statement but its finally block: where an exception may leave for it
  open_bound();  // the body: where a handler may start
  return block;
}

void BindingFlow::end_try_body(Try& block) {
  if (!live()) return;
  block.body_end = state_;
  block.raised = with_bound(block.entry, close_bound());
}

void BindingFlow::begin_handler(Try& block) {
  if (!live()) return;
  state_ = block.raised;
  // Where an exception may leave the handler; an `except*` handler's end
  // may also be where the next one starts.
  open_bound();
  // A handler's name is deleted on every way out of it.
  exits_.push_back(Exits{Exits::kPassing, unreachable(), unreachable()});
}

void BindingFlow::end_handler(Try& block, bool star, std::size_t name_lane, Sources unbound) {
  if (!live()) return;
  if (name_lane == kNoLane) {
    pass_exits([](const State& state) { return state; });
  } else {
    unbind(name_lane, unbound);
    pass_exits([&](State state) {
      state.may[name_lane] = unbound | state.sticky[name_lane];
      return state;
    });
  }
  merge(block.completed, state_);
  // An exception leaves the handler through the deletion of its name too:
  // whatever the handler bound to that name, the name is unbound there.
  std::basic_string<Sources>& bound = bound_.back().bound;
  if (name_lane != kNoLane && name_lane < bound.size() && bound[name_lane]) bound[name_lane] = unbound;
  const Span left = close_bound();
  if (star) block.raised = with_bound(block.raised, left);
}

void BindingFlow::begin_else(Try& block) {
  if (!live()) return;
  state_ = block.body_end;
}

void BindingFlow::begin_finally(Try& block) {
  if (!live()) return;
  merge(block.completed, state_);
  // An exception may leave the body, a handler or the `else` block anywhere.
  State through = with_bound(block.entry, close_bound());
  merge(through, block.completed);
  block.passing = std::move(exits_.back());
  exits_.pop_back();
  merge(through, block.passing.breaks);
  merge(through, block.passing.continues);
  block.through = std::move(through);
  exits_.push_back(Exits{Exits::kPassing, unreachable(), unreachable()});
  open_region(block.through);
}

void BindingFlow::end_try(Try& block) {
  if (!live()) return;
  if (!block.has_finally) {
    merge(block.completed, state_);
    close_bound();
    state_ = std::move(block.completed);
    return;
  }
  // The finally block, walked once from "what each lane held where it
  // started", is settled for each way through it: its own reads and exits
  // by all of them at once, and each way on by its own start.
  const State end = state_;
  close_region(block.through);
  pass_exits([&](const State& state) { return settle(state, block.through); });
  if (!exits_.empty()) {
    Exits& outer = exits_.back();
    if (block.passing.breaks.reach) merge(outer.breaks, settle(end, block.passing.breaks));
    if (block.passing.continues.reach) merge(outer.continues, settle(end, block.passing.continues));
  }
  state_ = block.completed.reach ? settle(end, block.completed) : unreachable();
}

// ---------------------------------------------------------------- with, match

BindingFlow::With BindingFlow::begin_with_body() {
  if (!live()) return {};
  open_bound();
  return With{state_};
}

void BindingFlow::end_with(With& with) {
  if (!live()) return;
  merge(state_, with_bound(std::move(with.start), close_bound()));
}

BindingFlow::Match BindingFlow::begin_match() {
  if (!live()) return {};
  return Match{state_, unreachable(), Span{std::basic_string<Sources>(lanes_, 0), std::basic_string<Sources>(lanes_, 0)}};
}

void BindingFlow::begin_case(Match& match) {
  if (!live()) return;
  state_ = with_bound(match.entry, match.captured);
  open_bound();
}

void BindingFlow::begin_case_body(Match& match) {
  if (!live()) return;
  const Span span = close_bound();
  or_into(match.captured.bound, span.bound);
  or_into(match.captured.any_time, span.any_time);
}

void BindingFlow::end_case(Match& match) {
  if (!live()) return;
  merge(match.ends, state_);
}

void BindingFlow::end_match(Match& match, bool exhaustive) {
  if (!live()) return;
  State after = std::move(match.ends);
  if (!exhaustive) merge(after, with_bound(std::move(match.entry), match.captured));
  state_ = std::move(after);
}

// ---------------------------------------------------------------- later code

BindingFlow::Later BindingFlow::begin_later() {
  // What later code runs does nothing to the flow here but by what it may
  // do at any time: its own constructs are not followed (a class body in it
  // is, which runs as it is reached once the later code runs).
  live_.push_back(false);
  later_.emplace_back(lanes_, Sources(0));
  return Later{state_};
}

void BindingFlow::end_later(Later& later) {
  live_.pop_back();
  std::basic_string<Sources> any_time = std::move(later_.back());
  later_.pop_back();
  state_ = std::move(later.saved);
  if (!later_.empty()) {
    or_into(later_.back(), any_time);  // the code around is later code too
    return;
  }
  if (!state_.reach) return;
  for (std::size_t lane = 0; lane < any_time.size() && lane < state_.may.size(); ++lane) {
    state_.sticky[lane] |= any_time[lane];
    state_.may[lane] |= any_time[lane];
  }
  if (!bound_.empty()) or_into(bound_.back().any_time, any_time);
}

}  // namespace velmora::hygiene
