// What a name's lane may hold wherever code reads it: per lane (a name in
// one namespace), the set of sources it may hold, bits whose meaning the
// caller gives. A read finds whatever ran before it bound: a name is
// definitely bound at a read where every path that reaches the read bound it.
//
// The flow is told what runs, construct by construct (flow_walk.h holds the
// table of Python's constructs), through the rows below: branches joined,
// parts that may not run, loops (whose body may run any number of times,
// left by the test, or by `break`, or not at all when the test is always
// true), `try` (a handler may start anywhere in the body, `finally` runs on
// every way out), `with` (whose body may be cut short and its exception
// swallowed), `match`, `raise`, and code that runs later.
//
// When each event happens is the flow's to tell, not its caller's. A
// namespace's code (the root's, a module's or a def's; a class body's) runs
// as it is reached. Code that runs later (a def's body, a lambda's, a
// generator's, a lazily evaluated annotation) is walked where it stands, and
// what it does to a lane of a namespace it does not open happens at any
// time from where it is made on: a binding (a def's `global`) then stays
// possible wherever that code may have been made, and a read finds what the
// lane may hold wherever its namespace's code stops or waits, which is where
// the later code may be run from:
//   - where that code ends, or a def's returns;
//   - where a def's code waits (`yield`, `await`);
//   - where an explicit exception leaves it (`raise`, a failing `assert`,
//     on through the finally blocks it passes, but not out of a `try` whose
//     handlers catch everything; out of an `except*` handler list, after the
//     handlers ran);
//   - anywhere in a loop that is never left (`while True` with no `break`
//     that leaves it), after its first run too.
// Only what may have been made by then counts: a stop before the code that
// reads the lane later was made on any path to it is no place it runs from.
// An end that no path reaches is no such place either. A read made before
// the namespace's code binds the name, and called from that code before
// then, is not followed (what it would find is no stop of the code).
//
// A loop's head, and a finally block's start, are reached from several
// places, some not walked yet: there each lane holds "what it held at the
// start" (kFromEntry), which the walk settles once every way in is known.
// Reads recorded meanwhile, and the stops, are settled with it, so the walk
// runs once, and a loop costs time linear in its size whatever its depth.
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
  // Kept by the flow for itself; callers' bits are the others, which never
  // hold these.
  static constexpr Sources kFromEntry = 0x80;
  // In a Made value alone: "what the region's start held", on any path
  // (kFromEntry there: on the paths where the later code was made).
  static constexpr Sources kMadeFromEntryAny = 0x40;
  static constexpr Sources kFlowBits = kFromEntry | kMadeFromEntryAny;
  static constexpr Sources kCallerBits = Sources(~kFlowBits);
  static constexpr std::size_t kNoLane = std::size_t(-1);
  // Lanes a row goes through between two questions whether to stop: a
  // millisecond or so of copying and joining states.
  static constexpr std::size_t kLanesPerInterruptCheck = std::size_t(1) << 20;

  // The root namespace's lanes, one per entry of `initial`, each holding
  // what it gives at the start. `trackers`: where the code was followed
  // before and needs to be again (needs_replay()), the lanes of the trackers
  // that following met, in order (tracker_lanes()).
  explicit BindingFlow(std::span<const Sources> initial, std::span<const std::uint32_t> trackers = {});

  // Whether code that runs later was made inside a loop or finally block,
  // where the states held from before it do not know it: the reports of
  // finish() are then to be dropped, and the code followed again by a flow
  // made with tracker_lanes().
  bool needs_replay() const { return replay_; }
  const std::vector<std::uint32_t>& tracker_lanes() const { return tracker_lane_; }

  // A read, as its caller names it: which slot, and which of its lookups.
  struct ReadId {
    std::uint32_t slot;
    std::uint8_t lookup;
  };
  // What a `try` statement's handlers may catch of what its body raises.
  enum class Catches : std::uint8_t { kNothing, kSome, kEverything };
  // Whether a case's pattern matches every subject.
  enum class Pattern : std::uint8_t { kRefutable, kIrrefutable };

 private:
  static constexpr std::uint32_t kNoTracker = UINT32_MAX;
  // Per tracker (a piece of code that runs later, made where the root's code
  // runs, and a root lane it reads, or deletes what it holds of), what the
  // lane may hold on the paths that made that code, which is what it finds
  // where the namespace's code stops: kept apart by path and by code, as code
  // made on one branch never runs from another branch's stops (none: no such
  // path). `held`: the paths that made it where the walk is (in a region,
  // since its start); `entry`: in a region, those that had made it at its
  // start, which are such paths only where the start had them (kFromEntry:
  // what they held there). Missing trackers are none.
  struct Made {
    std::basic_string<Sources> held;
    std::basic_string<Sources> entry;
  };
  // The lanes' sources where the code stands. `sticky`: sources that code
  // running at any time may bring back, which no binding removes.
  struct State {
    std::basic_string<Sources> may;
    std::basic_string<Sources> sticky;
    Made made;
    Sources reach = 0;  // nonzero where the code runs (kFromEntry: where the region's start does)
  };
  struct Read {
    ReadId id;
    std::uint32_t lane;
    Sources sources;  // for a read that runs later: filled where its namespace's code has ended
    Sources reach;
    bool later;
    bool deletes;  // `del`: what it finds it deletes
    std::uint32_t tracker = kNoTracker;  // a read that runs later, of a root lane: its code's
  };
  // What the lanes may hold where their namespace's code stops or waits:
  // at any stop, and per tracker on the paths to a stop that made its code
  // (what that code finds there).
  struct Stops {
    std::basic_string<Sources> anywhere;
    Made made;
    Sources reach = 0;
    void truncate(std::size_t lanes);  // the lanes from `lanes` on are gone
  };
  // Where lanes hold kFromEntry: a loop's body, a finally block.
  struct Region {
    std::vector<std::uint32_t> reads;  // those that hold kFromEntry
    std::size_t first_read;            // the reads made inside it
    Stops stops;                       // the stops inside it
  };
  // What a stretch of code may bind, wherever an exception leaves it:
  // `bound` by itself (deleting too), `any_time` by code it makes that runs
  // later; `held_inside`: what it binds that no way out of it keeps (a
  // handler's name), which it holds only inside.
  // `made`: as State's, anywhere in the stretch where it changed (where
  // later code was made, and what the paths that made it bound after).
  struct Bindings {
    std::basic_string<Sources> bound;
    std::basic_string<Sources> any_time;
    std::basic_string<Sources> held_inside;
    Made made;
  };
  // The ways out of a construct that go on elsewhere than its end: to a
  // loop's end or head, out of the namespace's code by an exception, or out
  // of a def's by `return`; and what a way out passes through first (a
  // finally block, a handler's name).
  struct Exits {
    State breaks;
    State continues;
    State raises;
    State returns;
  };
  static constexpr State Exits::*kWaysOut[] = {&Exits::breaks, &Exits::continues, &Exits::raises, &Exits::returns};
  // The root's code, or a class body's, while it runs.
  struct Namespace {
    std::size_t first_lane;
    std::vector<std::uint32_t> later_reads;  // of its lanes, by code that runs later
  };
  // Code that runs later, being walked.
  struct Later {
    bool keeps;                          // it kept the state where it is made (the last of saved_)
    Sources saved_reach;                 // the reach there
    std::basic_string<Sources> effects;  // on the lanes of namespaces around it, at any time once it exists
    std::size_t first_own_lane;          // the lanes of the namespaces opened inside it start here
    std::size_t namespaces;              // how many namespaces were open where it is made
    bool evaluated;
    std::vector<std::uint32_t> reads;    // its reads of the lanes around it (those of code inside it too)
  };

 public:
  // The rows' own state, kept by the caller between a row's calls.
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
    State raised;  // where the next handler may start
    State completed;
    State through;  // everything that enters the finally block
    Exits passing;  // the ways out that the finally block holds up
    bool has_finally;
    Catches catches;
    bool star;
    bool body_raises;  // an exception raised in the body may leave the statement
  };
  struct With {
    State start;
  };
  struct Match {
    State falls_through;  // where the next case starts
    State ends;
    State case_start;  // where the case being walked started
  };

  // ---------------------------------------------------------------- namespaces

  // The lanes of a namespace whose code runs as it is reached (a class
  // body), appended, each holding what `initial` gives; the first one's index.
  std::size_t open_lanes(std::span<const Sources> initial);
  // The namespace's code has ended: its lanes, from `first` on, are gone.
  void close_lanes(std::size_t first);

  // ---------------------------------------------------------------- events

  // From here on the lane holds `source` alone (in code that runs later:
  // may hold it, at any time from here on).
  void bind(std::size_t lane, Sources source);
  // `del`: the lane holds `unbound` alone, and reads that run later may
  // find it so.
  void unbind(std::size_t lane, Sources unbound);
  // The lane is read (`deletes`: by a `del`, which deletes what it
  // finds): finish() tells what it may hold there.
  void read(ReadId id, std::size_t lane, bool deletes = false);

  // Once the code is walked: report(id, sources, later) for every read,
  // with what its lane may hold where it runs (none for a read that never
  // runs), and whether it runs later than its lane's namespace's code.
  template <class Report>
  void finish(Report report) {
    close_root();
    for (const Read& read : reads_) report(read.id, read.reach ? Sources(read.sources & ~kFlowBits) : Sources(0), read.later);
  }

  // ---------------------------------------------------------------- rows
  // Each construct's parts are walked between the calls of its row, in the
  // order Python runs them.

  // Arms that start from one state (`if`/`elif`/`else`, a conditional
  // expression): fork() where the test is decided, next_arm() between two
  // arms, join() after the last: after it, any arm's end.
  Fork fork();
  void next_arm(Fork& fork);
  void join(Fork& fork);

  // What may not run: the right side of `and`/`or`, a comparison after the
  // first of a chain, what follows a comprehension's `if`, an `assert`
  // (gone under -O). After it, its end or its start, or any point where
  // may_stop_here() said it may stop (each operand of a chain).
  Maybe maybe();
  void may_stop_here(Maybe& maybe);
  void end_maybe(Maybe& maybe);

  // A loop. begin_loop() at its head; exit_here() where it ends when its
  // test fails (a `for`'s head, before the target is bound; a `while`'s,
  // after the test); end_body() once the body is walked, which leaves the
  // state of that ending for the `else` block (none when `endless`: a
  // `while` whose test is always true); end_loop() after the `else` block:
  // its end, or any `break`.
  Loop begin_loop(bool endless);
  void exit_here(Loop& loop);
  void end_body(Loop& loop);
  void end_loop(Loop& loop);

  // `break`, `continue`, an exception raised (`raise`, a failing `assert`),
  // `return`, and code that never runs: nothing after them runs. A def's
  // code stops where it returns, as where it ends.
  void break_loop();
  void continue_loop();
  void raise_here();
  void return_here();
  void stop();
  // Where the namespace's code waits (a def's `yield`, `await`, and the
  // waits of `async with` and `async for`): code that
  // runs later may be called from there.
  void wait_here();

  // `try`: begin_try(); the body; end_try_body(); per handler:
  // begin_handler(), its type, end_handler_type(), its name and body,
  // end_handler() (`name_lane`: the lane its name binds, which is deleted on
  // every way out; kNoLane for none); begin_else(), the `else` block;
  // begin_finally() and the finally block where there is one; end_try(). A
  // handler starts anywhere in the body, once the handlers before it did
  // not match (their types evaluated), and an `except*` handler anywhere in
  // the handlers before it too; the finally block runs on every way out,
  // and only the code that completes it reaches what follows.
  Try begin_try(bool has_finally, Catches catches, bool star);
  void end_try_body(Try& block);
  void begin_handler(Try& block);
  void end_handler_type(Try& block);
  void end_handler(Try& block, std::size_t name_lane, Sources unbound);
  void begin_else(Try& block);
  void begin_finally(Try& block);
  void end_try(Try& block);

  // A `with` body, once its items are evaluated and its targets bound: it
  // may be cut short anywhere, its exception swallowed.
  With begin_with_body();
  void end_with(With& with);

  // `match`, once its subject is evaluated: begin_case() before a case's
  // pattern, begin_case_body() once its guard is evaluated, end_case() after
  // its body, end_match() after the last case. The next case starts where
  // this one did not match: a pattern that fails binds none of its
  // captures, but a guard that fails leaves them bound; an irrefutable
  // pattern always binds its captures before its guard runs, and with no
  // guard nothing falls through it.
  Match begin_match();
  void begin_case(Match& match);
  void begin_case_body(Match& match, Pattern pattern, bool guarded);
  void end_case(Match& match);
  void end_match(Match& match);

  // Code that runs later (a def's body, a lambda's, a generator's, a lazily
  // evaluated annotation; `evaluated` false: one that never runs), walked
  // where it stands. The rows do nothing in it, but in the class bodies it
  // holds (open_lanes() to close_lanes()), which run as they are reached
  // when it runs.
  void begin_later(bool evaluated = true);
  void end_later();
  // Before end_later(): the reads made in this later code (at any depth)
  // for which `local(id)` holds find a binding of its own instead (a
  // def's local, known once its body is walked): they read no lane, and
  // make no code that reads one.
  template <class Local>
  void withdraw_later_reads(Local local) {
    std::vector<std::uint32_t>& reads = later_.back().reads;
    std::size_t kept = 0;
    for (const std::uint32_t index : reads) {
      if (local(reads_[index].id)) {
        reads_[index].reach = 0;
      } else {
        reads[kept++] = index;
      }
    }
    reads.resize(kept);
  }
  // Whether the rows follow the code being walked: not in code that runs
  // later, whose own constructs its caller must tell apart where it needs to.
  bool follows() const { return live(); }
  // Whether the code being walked runs: no jump or constant test leaves it
  // out (in code that runs later, as far as its caller tells).
  bool reaches() const { return state_.reach != 0; }
  // What the lane may hold where the walk stands (kFromEntry: in a region,
  // what it held at the start too).
  Sources holds(std::size_t lane) const { return state_.reach && lane < state_.may.size() ? state_.may[lane] : 0; }

 private:
  static void merge(State& into, const State& from);
  // `state` with each lane's kFromEntry replaced by what `entry` gives.
  State settle(const State& state, const State& entry) const;
  Made settle_made(const Made& made, const State& entry) const;
  static Sources settle(Sources sources, Sources entry) {
    return (sources & ~kFromEntry) | ((sources & kFromEntry) ? entry : Sources(0));
  }
  // A lane's `may` as a Made value spells it (no flags of existence; "what
  // the region's start held" is kMadeFromEntryAny there).
  static Sources as_made(Sources may) {
    return Sources(may & kCallerBits) | ((may & kFromEntry) ? kMadeFromEntryAny : Sources(0));
  }
  // At a region's close: a Made::held value with what the start held
  // (`may`) put in; a Made::entry value on the start's paths that had made
  // the later code, holding `start_made` there (none: no such path).
  static Sources settle_certain(Sources made, Sources may) {
    return Sources(made & kCallerBits) | ((made & kMadeFromEntryAny) ? as_made(may) : Sources(0));
  }
  static Sources settle_started(Sources made_entry, Sources start_made) {
    if (!made_entry || !start_made) return 0;
    return Sources(made_entry & kCallerBits) | ((made_entry & kFromEntry) ? start_made : Sources(0));
  }
  // On every path the lane now holds `source`, with what code running at any
  // time may bring back; the paths where later code was made stay so.
  void assign(State& state, std::size_t lane, Sources source) const;
  // Later code made here reads `lane` (or deletes what it holds): from here
  // on, on every path, it exists.
  std::uint32_t new_tracker(std::uint32_t lane);
  // Where no code runs: whatever is merged into it replaces it. As many
  // lanes as are open.
  State unreachable() const;
  Exits no_exits() const;

  // Whether the rows follow the code being walked: not in code that runs later.
  bool live() const { return later_.empty() || namespaces_.size() > later_.back().namespaces; }
  // A row copies and joins states as wide as the lanes open: where many
  // names collide, a few rows make a long stretch, which asks whether to
  // stop by the lanes it went through rather than by the nodes walked.
  void spend();
  bool row() {
    spend();
    return live();
  }
  // Whether an event on the lane happens where the walk stands, rather than
  // at any time later.
  bool runs_now(std::size_t lane) const { return later_.empty() || lane >= later_.back().first_own_lane; }

  // From here the lanes hold kFromEntry, and what `sticky_from` keeps
  // (nothing, where not `keeps_sticky`: a finally block, which each way in
  // runs with what its own way keeps, told at its close by `carried`).
  void open_region(const State& sticky_from, bool keeps_sticky = true);
  // Settles the innermost region's reads and stops by `entry` and closes it.
  // `carried`: what code that runs at any time may do throughout the
  // region, which every read and stop in it may see: in a region that
  // repeats (a loop's body) from the end of one run on; in a finally block,
  // from every way in.
  void close_region(const State& entry, const std::basic_string<Sources>* carried = nullptr);
  Stops& innermost_stops() { return regions_.empty() ? stops_ : regions_.back().stops; }
  // A place where the namespaces' code stops or waits, for the lanes from
  // `first` on that the code being walked runs with.
  void stop_point(const State& state, std::size_t first);
  void stop_point(const State& state) { stop_point(state, later_.empty() ? 0 : later_.back().first_own_lane); }
  // The namespace's code has ended, so its stops are all known: they tell
  // what each read of its lanes by code that runs later finds.
  void settle_later_reads(const Namespace& space);
  // The root's code has ended: there, and where an exception leaves it, it stops.
  void close_root();

  void collect_bindings();
  Bindings end_collecting();
  // Closes the innermost region's gathering: what its code bound, into the
  // stretch around it, with what it made of the start's paths settled by `entry`.
  void settle_collected(const State& entry);
  // The lane changed where the walk stands: what its trackers' paths now
  // hold is gathered for the stretches around.
  void note_made(std::size_t lane);
  void note_tracker(Made& made, std::uint32_t tracker) const;
  // A state anywhere in a stretch of code that starts at `start` and made `made`.
  State anywhere_within(State start, const Bindings& made) const;
  // Nothing after here runs: what reaches here leaves by `way`.
  void leave(State Exits::*way);
  // Hands the exits gathered in the innermost frame to the one around it,
  // each first through `through` (a state to state change).
  template <class Through>
  void pass_exits(Through through);

  std::size_t lanes_;
  State state_;
  std::basic_string<Sources> deleted_;  // per lane: what a `del` of it left, then or at any time
  std::vector<Read> reads_;
  std::vector<Region> regions_;
  Stops stops_;  // outside any region
  std::vector<Exits> exits_;  // the innermost last; each namespace's code has its own at the bottom
  std::vector<Bindings> collecting_;  // what each open stretch of code bound, innermost last
  std::vector<Namespace> namespaces_;
  std::vector<Later> later_;
  std::vector<State> saved_;  // where later code that the rows followed into was made, innermost last
  std::size_t root_lanes_;  // the root namespace's: those trackers follow
  bool replaying_;          // the trackers are known from the start
  bool replay_ = false;     // needs_replay()
  std::uint32_t next_tracker_ = 0;  // while replaying: the next one made
  std::vector<std::uint32_t> tracker_lane_;                // per tracker
  std::vector<std::vector<std::uint32_t>> lane_trackers_;  // per root lane
  std::vector<std::pair<std::uint64_t, std::uint32_t>> made_scratch_;  // of end_later()
  std::size_t spent_ = 0;  // lanes gone through since the last question whether to stop
};

}  // namespace velmora::hygiene
