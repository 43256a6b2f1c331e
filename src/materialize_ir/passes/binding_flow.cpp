/*
 * Tracks, per name, the set of sources it may hold through straight-line code. bind overwrites the
 * current state and records the name in the innermost open region, and close_region folds a
 * region's bindings into the region around it. Opens and closes must nest, since each close pops
 * the innermost region. Closed loops stay in loops_ with their outer index, so finish can add loop
 * bindings to reads noted inside them.
 */
#include "materialize_ir/passes/binding_flow.h"

namespace velmora {

void BindingFlow::bind(std::size_t name, Sources source) {
  state_[name] = source;
  // Only the innermost region records the binding; close_region passes it outward.
  if (!regions_.empty()) regions_.back()[name] |= source;
}

void BindingFlow::merge(State& into, const State& from) {
  if (into.size() < from.size()) into.resize(from.size(), 0);
  for (std::size_t i = 0; i < from.size(); ++i) into[i] |= from[i];
}

BindingFlow::State BindingFlow::close_region() {
  State bound = std::move(regions_.back());
  regions_.pop_back();
  if (!regions_.empty()) merge(regions_.back(), bound);
  return bound;
}

void BindingFlow::open_loop() {
  loops_.push_back(Loop{State(), std::nullopt, loop_});
  // loop_ is an index, not a pointer, because later pushes to loops_ may reallocate it.
  loop_ = std::int32_t(loops_.size() - 1);
  open_region();
}

BindingFlow::LoopExit BindingFlow::close_loop() {
  Loop& loop = loops_[std::size_t(loop_)];
  loop.bound = close_region();
  // A break may follow earlier runs of the body.
  if (loop.broken) merge(*loop.broken, loop.bound);
  LoopExit exit{loop.bound, std::move(loop.broken)};
  loop.broken.reset();
  loop_ = loop.outer;
  return exit;
}

void BindingFlow::leave_loop() {
  if (loop_ == kNoLoop) return;
  std::optional<State>& broken = loops_[std::size_t(loop_)].broken;
  if (broken) {
    merge(*broken, state_);
  } else {
    broken = state_;
  }
}

std::optional<BindingFlow::State> BindingFlow::breaks() const {
  if (loop_ == kNoLoop) return std::nullopt;
  return loops_[std::size_t(loop_)].broken;
}

void BindingFlow::pass_breaks_through(const std::optional<State>& before, const State& bound, const State& after) {
  if (loop_ == kNoLoop) return;
  std::optional<State>& broken = loops_[std::size_t(loop_)].broken;
  // Breaks unchanged since `before` mean no break crossed the finally block.
  if (!broken || broken == before) return;
  for (std::size_t name = 0; name < bound.size(); ++name) {
    if (bound[name]) (*broken)[name] = after[name];
  }
  // Breaks already recorded at `before` never ran the block, so their states are merged back in.
  if (before) merge(*broken, *before);
}

void BindingFlow::note_read(std::size_t id, std::size_t name) {
  if (loop_ != kNoLoop) loop_reads_.push_back(LoopRead{id, name, loop_});
}

void BindingFlow::spread_loop_bindings() {
  // Loops were opened in order: each loop's outer loop comes before it.
  for (Loop& loop : loops_) {
    // One pass in order suffices: with loop A around B around C, B already holds A's bindings when
    // C takes B's.
    if (loop.outer != kNoLoop) merge(loop.bound, loops_[std::size_t(loop.outer)].bound);
  }
}

}  // namespace velmora
