// What each name of interest may be bound to at each point of code that runs
// straight through once, as it is reached: a class body, or a module's top
// level. Python looks such code's names up when the line runs, so a read
// finds whatever ran before it bound: per name, a set of sources (bits whose
// meaning the caller gives).
//
// The walk of that code tells the flow what runs: bindings, branches (their
// states merged), loops (whose body may run any number of times, and which
// `break` leaves with what was bound then), and blocks that an exception may
// leave at any point (a `try` body, whose handlers may start anywhere in it,
// and a `with` body). What a block binds is passed to the block around it
// when it closes, so deep chains of blocks cost time linear in their depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class BindingFlow {
 public:
  using Sources = std::uint8_t;
  // Per name. A string keeps the few names of one scope inline: blocks take
  // a copy of the state as they start, without an allocation.
  using State = std::basic_string<Sources>;

  BindingFlow(std::size_t names, Sources initial) : state_(names, initial) {}

  Sources at(std::size_t name) const { return state_[name]; }

  // A binding: from here on the name has `source` alone.
  void bind(std::size_t name, Sources source);

  const State& state() const { return state_; }
  void restore(State state) { state_ = std::move(state); }
  void merge(const State& other) { merge(state_, other); }
  static void merge(State& into, const State& from);

  // A block an exception may leave at any point; closing it gives what it bound.
  void open_region() { regions_.emplace_back(state_.size(), Sources(0)); }
  State close_region();
  const State& region_bound() const { return regions_.back(); }

  // A loop, its head and body; closing it gives what they bound, and the
  // merged states at its `break`s (none when nothing breaks out of it).
  struct LoopExit {
    State bound;
    std::optional<State> broken;
  };
  void open_loop();
  LoopExit close_loop();
  // `break`: the state now leaves the innermost loop.
  void leave_loop();
  // The merged states at the innermost loop's breaks so far; none before one.
  std::optional<State> breaks() const;
  // A `finally` block ran between the breaks made since the loop's breaks
  // were `before` and the loop: each name the block bound (`bound`) leaves
  // with what it left (`after`), every other as it was at the break.
  void pass_breaks_through(const std::optional<State>& before, const State& bound, const State& after);

  // Read `id` of `name`, made now: inside loops it may follow any number of
  // their runs, so it also finds what any loop around it binds.
  void note_read(std::size_t id, std::size_t name);
  // Once the code is walked: add(id, sources) for each noted read whose
  // loops bind something.
  template <class Add>
  void finish(Add add) {
    spread_loop_bindings();
    for (const LoopRead& read : loop_reads_) {
      const Sources more = loops_[std::size_t(read.loop)].bound[read.name];
      if (more) add(read.id, more);
    }
  }

 private:
  static constexpr std::int32_t kNoLoop = -1;
  struct Loop {
    State bound;
    std::optional<State> broken;
    std::int32_t outer;
  };
  struct LoopRead {
    std::size_t id;
    std::size_t name;
    std::int32_t loop;
  };

  // Each loop's bindings, with those of the loops around it.
  void spread_loop_bindings();

  State state_;
  std::vector<State> regions_;
  std::vector<Loop> loops_;
  std::int32_t loop_ = kNoLoop;  // the innermost open one
  std::vector<LoopRead> loop_reads_;
};

}  // namespace velmora
