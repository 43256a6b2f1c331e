// What code that runs as it is reached (a module's top level, a class body,
// and what runs at once inside them) may have bound at each point: per lane
// (a name in one namespace), the set of sources it may hold, bits whose
// meaning the caller gives. A read there finds whatever ran before it bound:
// a name is definitely bound at a read where every path that reaches the
// read bound it.
//
// The flow is told what runs, construct by construct (flow_walk.h holds the
// table of Python's constructs), through the rows below: branches joined,
// parts that may not run, loops (whose body may run any number of times,
// left by the test, or by `break`, or not at all when the test is always
// true), `try` (a handler may start anywhere in the body, `finally` runs on
// every way out), `with` (whose body may be cut short and its exception
// swallowed), `match`, and code that runs later (def bodies, generator
// bodies), which changes nothing here but by bindings that may happen at any
// time from then on.
//
// A loop's head, and a finally block's start, are reached from several
// places, some not walked yet: there each lane holds "what it held at the
// start" (kFromEntry), which the walk settles once every way in is known.
// Reads recorded meanwhile are settled with it, so the walk runs once, and a
// loop costs time linear in its size whatever its depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::hygiene {

using Sources = std::uint8_t;

class BindingFlow {
 public:
  // Kept by the flow for itself; callers' bits are the others.
  static constexpr Sources kFromEntry = 0x80;
  static constexpr std::size_t kNoLane = std::size_t(-1);

  // A lane per entry of `initial`, each holding what it gives at the start.
  explicit BindingFlow(std::span<const Sources> initial);

  // A read, as its caller names it: which slot, and which lane of it.
  struct ReadId {
    std::uint32_t slot;
    std::uint8_t part;
  };

  // ---------------------------------------------------------------- lanes

  // The lanes of a namespace that lives while its code runs (a class body),
  // appended, each holding what `initial` gives; the first one's index.
  std::size_t open_lanes(std::span<const Sources> initial);
  // The namespace's code has ended: its lanes, from `first` on, are gone.
  void close_lanes(std::size_t first);

  // ---------------------------------------------------------------- events

  // From here on the lane holds `source` alone.
  void bind(std::size_t lane, Sources source);
  // `del`: the lane holds `unbound` alone, and is marked deleted.
  void unbind(std::size_t lane, Sources unbound);
  // Code that runs later (a def that declares the name global) may bind the
  // lane, or delete it, at any time from here on.
  void bind_any_time(std::size_t lane, Sources source);
  void unbind_any_time(std::size_t lane, Sources unbound);
  // The lane is read: finish() tells what it may hold there.
  void read(ReadId id, std::size_t lane);

  // What the lane may hold here (kFromEntry inside an open loop or finally;
  // none where the code does not run).
  Sources now(std::size_t lane) const { return state_.reach && lane < state_.may.size() ? state_.may[lane] : 0; }
  // Whether anything deleted the lane, then or at any time.
  bool deleted(std::size_t lane) const { return deleted_[lane]; }
  // Whether the code here runs at all (once the loops around it are settled:
  // it may be reached from their heads only).
  bool reachable() const { return state_.reach != 0; }

  // Once the code is walked: report(id, sources) for every read, with what
  // its lane may hold there (none for a read that never runs).
  template <class Report>
  void finish(Report report) const {
    for (const Read& read : reads_) report(read.id, read.reach ? read.sources : Sources(0));
  }

  // ---------------------------------------------------------------- rows
  // Each construct's parts are walked between the calls of its row, in the
  // order Python runs them.

  // Arms that start from one state (`if`/`elif`/`else`, a conditional
  // expression): fork() where the test is decided, next_arm() between two
  // arms, join() after the last: after it, any arm's end.
  struct Fork;
  Fork fork();
  void next_arm(Fork& fork);
  void join(Fork& fork);

  // What may not run: the right side of `and`/`or`, a comparison after the
  // first of a chain, what follows a comprehension's `if`, an `assert`
  // (gone under -O). After it, its end or its start, or any point where
  // may_stop_here() said it may stop (each operand of a chain).
  struct Maybe;
  Maybe maybe();
  void may_stop_here(Maybe& maybe);
  void end_maybe(Maybe& maybe);

  // A loop. begin_loop() at its head; exit_here() where it ends when its
  // test fails (a `for`'s head, before the target is bound; a `while`'s,
  // after the test); end_body() once the body is walked, which leaves the
  // state of that ending for the `else` block (none when `endless`: a
  // `while` whose test is always true); end_loop() after the `else` block:
  // its end, or any `break`.
  struct Loop;
  Loop begin_loop(bool endless);
  void exit_here(Loop& loop);
  void end_body(Loop& loop);
  void end_loop(Loop& loop);

  // `break`, `continue`, and what ends the code's run here (`raise`,
  // `return`): nothing after them runs.
  void break_loop();
  void continue_loop();
  void stop();

  // `try`: begin_try(); the body; end_try_body(); per handler:
  // begin_handler(), its type, name and body, end_handler() (`name_lane`:
  // the lane its name binds, which is deleted on every way out; kNoLane for
  // none); begin_else(), the `else` block; begin_finally() and the finally
  // block where there is one; end_try(). A handler starts anywhere in the
  // body, and an `except*` handler anywhere in the handlers before it too;
  // the finally block runs on every way out, and only the code that
  // completes it reaches what follows.
  struct Try;
  Try begin_try(bool has_finally);
  void end_try_body(Try& block);
  void begin_handler(Try& block);
  void end_handler(Try& block, bool star, std::size_t name_lane, Sources unbound);
  void begin_else(Try& block);
  void begin_finally(Try& block);
  void end_try(Try& block);

  // A `with` body, once its items are evaluated and its targets bound: it
  // may be cut short anywhere, its exception swallowed.
  struct With;
  With begin_with_body();
  void end_with(With& with);

  // `match`, once its subject is evaluated: begin_case() before a case's
  // pattern (a pattern that fails may have bound some of its captures, and
  // so may a guard that fails), begin_case_body() once its guard is
  // evaluated, end_case() after its body; end_match(), where `exhaustive`
  // says that some case always matches.
  struct Match;
  Match begin_match();
  void begin_case(Match& match);
  void begin_case_body(Match& match);
  void end_case(Match& match);
  void end_match(Match& match, bool exhaustive);

  // Code that runs later, or never (a def's body, a lambda's, a generator's,
  // a lazily evaluated annotation), walked where it stands: what it does
  // to the lanes happens through bind_any_time() only. The rows do nothing
  // in it, but in the class bodies it holds (open_lanes() to close_lanes()),
  // which run as they are reached when it runs.
  struct Later;
  Later begin_later();
  void end_later(Later& later);

 private:
  // The lanes' sources where the code stands. `sticky`: sources that code
  // running at any time may bring back, which no binding removes.
  struct State {
    std::basic_string<Sources> may;
    std::basic_string<Sources> sticky;
    Sources reach = 0;  // nonzero where the code runs (kFromEntry: where the region's start does)
  };
  struct Read {
    ReadId id;
    std::uint32_t lane;
    Sources sources;
    Sources reach;
  };
  // Where lanes hold kFromEntry: a loop's body, a finally block.
  struct Region {
    std::vector<std::uint32_t> reads;  // those that hold kFromEntry
    std::size_t first_read;            // the reads made inside it
  };
  // What a span of code may have done wherever an exception leaves it:
  // bound (and deleted), and made code that may do so at any time after.
  struct Span {
    std::basic_string<Sources> bound;
    std::basic_string<Sources> any_time;
  };
  // Where `break` and `continue` go: a loop, or what a way out passes through
  // first (a finally block, a handler's name).
  struct Exits {
    enum Kind : std::uint8_t { kLoop, kPassing } kind;
    State breaks;
    State continues;
  };

  static void merge(State& into, const State& from);
  // `state` with each lane's kFromEntry replaced by what `entry` gives.
  static State settle(const State& state, const State& entry);
  static Sources settle(Sources sources, Sources entry) {
    return (sources & ~kFromEntry) | ((sources & kFromEntry) ? entry : Sources(0));
  }
  // Where no code runs: whatever is merged into it replaces it. As many
  // lanes as are open.
  State unreachable() const;

  // From here the lanes hold kFromEntry, and what `sticky_from` keeps.
  void open_region(const State& sticky_from);
  // Settles the innermost region's reads by `entry` and closes it. In a
  // region that repeats (a loop's body), `carried` is what code that runs at
  // any time may do from the end of one run on: every read of the next run
  // may see it.
  void close_region(const State& entry, const std::basic_string<Sources>* carried = nullptr);
  void open_bound();
  Span close_bound();
  // `state`, where what `span` did may have been done too.
  static State with_bound(State state, const Span& span);
  // Hands the exits gathered in the innermost frame to the one around it,
  // each first through `through` (a state to state change).
  template <class Through>
  void pass_exits(Through through);

  // Whether the rows follow the code being walked: not in code that runs later.
  bool live() const { return live_.empty() || live_.back(); }

  std::size_t lanes_;
  State state_;
  std::vector<bool> live_;  // per open span of later code (false) or class body (true)
  std::vector<bool> deleted_;
  std::vector<Read> reads_;
  std::vector<Region> regions_;
  std::vector<Exits> exits_;
  std::vector<Span> bound_;  // what each open span of code did, innermost last
  std::vector<std::basic_string<Sources>> later_;  // per open span of later code: what it may do any time

 public:
  struct Fork {
    State start;
    State ends;
  };
  struct Maybe {
    State start;
  };
  struct Loop {
    State entry;
    State leaves;  // where the test fails, as the body's first run sees it
    State breaks;
    bool endless;
  };
  struct Try {
    State entry;
    State body_end;
    State raised;  // where a handler may start
    State completed;
    State through;  // everything that enters the finally block
    Exits passing;  // the ways out that the finally block holds up
    bool has_finally;
  };
  struct With {
    State start;
  };
  struct Match {
    State entry;
    State ends;
    Span captured;  // by the patterns and guards so far
  };
  struct Later {
    State saved;
  };
};

}  // namespace velmora::hygiene
