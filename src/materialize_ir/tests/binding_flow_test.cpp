// The flow alone, construct by construct: whether `x` is definitely bound,
// maybe bound, or unbound at its last read, in code that runs as it is
// reached (a module's top level, a class body).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "materialize_ir/passes/hygiene/flow_walk.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora::hygiene {
namespace {

constexpr Sources kUnbound = 1;
constexpr Sources kBound = 2;

// The walk with one name of interest, `x`, one lane per namespace that runs
// as it is reached: the module's, and each class body's while it runs.
class FlowProbe : public FlowWalk<FlowProbe> {
 public:
  static constexpr Sources kUnboundSource = kUnbound;

  explicit FlowProbe(BindingFlow& flow) : FlowWalk(flow, false, false) { frames_.push_back(Frame{0, false, false}); }

  // "bound", "maybe", "unbound", "never" (the read never runs) or "later"
  // (code that runs later), for the last read of x.
  std::string last_read(std::string_view source) {
    pyparse::Module module = testing::parse(source);
    walk_statements(module.body);
    std::vector<Sources> found(reads_.size(), 0);
    flow().finish([&](BindingFlow::ReadId id, Sources sources) { found[id.slot] = sources; });
    if (reads_.empty()) return "no read";
    if (reads_.back().later) return "later";
    switch (found.back()) {
      case kBound: return "bound";
      case kUnbound: return "unbound";
      case kBound | kUnbound: return "maybe";
      case 0: return "never";
      default: return "?";
    }
  }

 private:
  friend class ChildVisitor<FlowProbe>;
  friend class FlowWalk<FlowProbe>;

  struct Frame {
    std::size_t lane;  // the namespace's, where it has one
    bool later;        // the code runs later (or never)
    bool local;        // a scope of its own (a def's, a comprehension's): x is not the namespace's
    bool global = false;
  };
  struct Read {
    bool later;
  };

  static bool is_x(std::string_view text) { return text == "x"; }
  const Frame& frame() const { return frames_.back(); }
  // The lane a binding of x here goes to, whether it happens now, or none.
  std::size_t lane(bool& now) const {
    now = !frame().later;
    if (frame().global) return 0;
    return frame().local ? BindingFlow::kNoLane : frame().lane;
  }
  void store(bool deletes) {
    bool now = false;
    const std::size_t at = lane(now);
    if (at == BindingFlow::kNoLane) return;
    if (now) {
      deletes ? flow().unbind(at, kUnbound) : flow().bind(at, kBound);
    } else {
      deletes ? flow().unbind_any_time(at, kUnbound) : flow().bind_any_time(at, kBound);
    }
  }

  void name_read(pyparse::NameExpr& node) {
    if (!is_x(node.id)) return;
    reads_.push_back(Read{frame().later});
    if (!frame().later) flow().read({std::uint32_t(reads_.size() - 1), 0}, frame().global ? 0 : frame().lane);
  }
  void name_stored(pyparse::Text& text) {
    if (is_x(text)) store(false);
  }
  std::size_t handler_named(pyparse::Text& text) {
    if (!is_x(text)) return BindingFlow::kNoLane;
    store(false);
    bool now = false;
    const std::size_t at = lane(now);
    return now ? at : BindingFlow::kNoLane;
  }
  void name_deleted(pyparse::NameExpr& node) {
    if (is_x(node.id)) store(true);
  }
  void name_annotated(pyparse::NameExpr&) {}
  void walrus_stored(pyparse::NameExpr& node) {
    if (!is_x(node.id)) return;
    // The scope around the comprehensions; later where any of them is.
    std::size_t at = frames_.size() - 1;
    bool later = false;
    while (frames_[at].local && at > 0 && comprehension_[at]) later = later || frames_[at--].later;
    if (frames_[at].local && !frames_[at].global) return;
    const std::size_t target = frames_[at].global ? 0 : frames_[at].lane;
    later ? flow().bind_any_time(target, kBound) : flow().bind(target, kBound);
  }
  void augmented(pyparse::AugAssignStmt* assign) {
    auto& target = *pyparse::as<pyparse::NameExpr>(assign->target);
    name_read(target);
    walk(assign->value);
    name_stored(target.id);
  }
  void imported(pyparse::Stmt*) {}
  void declared(pyparse::Text& text, bool global) {
    if (is_x(text) && global) frames_.back().global = true;
  }
  void type_param_stored(pyparse::TypeParam&) {}
  void parameter_stored(pyparse::Arg&) {}

  int open_scope(PartScope part, std::string_view) {
    const bool later = frame().later || runs_later(part);
    if (part == PartScope::kClassBody) {
      frames_.push_back(Frame{flow().open_lanes(std::basic_string<Sources>(1, kUnbound)), later, false});
    } else {
      frames_.push_back(Frame{frame().lane, later, part != PartScope::kTypeParams});
    }
    comprehension_.push_back(part == PartScope::kComprehension || part == PartScope::kGenerator);
    return int(part);
  }
  void close_scope(int part) {
    if (PartScope(part) == PartScope::kClassBody) flow().close_lanes(frame().lane);
    frames_.pop_back();
    comprehension_.pop_back();
  }

  std::vector<Frame> frames_;
  std::vector<bool> comprehension_{false};
  std::vector<Read> reads_;
};

std::string last_read(std::string_view source) {
  BindingFlow flow(std::basic_string<Sources>(1, kUnbound));
  return FlowProbe(flow).last_read(source);
}

TEST(BindingFlow, WhetherANameIsBoundAtARead) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"x = 1\nr = x\n", "bound"},
      {"r = x\n", "unbound"},
      {"x = 1\ndel x\nr = x\n", "unbound"},
      {"raise E\nr = x\n", "never"},
      {"def f(): return x\n", "later"},
      // The right side of `and`/`or` may not run; a chain of comparisons
      // stops at the first that is false; one arm of a conditional runs.
      {"c and (x := 1)\nr = x\n", "maybe"},
      {"(x := 1) or c\nr = x\n", "bound"},
      {"a or b or (x := 1)\nr = x\n", "maybe"},
      {"False and (x := 1)\nr = x\n", "unbound"},
      {"1 and c and (x := 1)\nr = x\n", "maybe"},
      {"0 or (x := 1)\nr = x\n", "bound"},
      {"a < (x := 1) < c\nr = x\n", "bound"},
      {"a < b < (x := 1)\nr = x\n", "maybe"},
      {"(x := 1) if c else 0\nr = x\n", "maybe"},
      {"(x := 1) if c else (x := 2)\nr = x\n", "bound"},
      // A comprehension's body may run zero times, its first iterable once;
      // a generator's body later, or never.
      {"[(x := 1) for _ in c]\nr = x\n", "maybe"},
      {"[y for y in (x := c)]\nr = x\n", "bound"},
      {"[y for y in c if (x := y)]\nr = x\n", "maybe"},
      {"g = ((x := 1) for _ in c)\nr = x\n", "maybe"},
      {"[x for _ in c]\n", "unbound"},
      // `assert` is gone under -O.
      {"assert (x := 1)\nr = x\n", "maybe"},
      // Branches; an arm that a constant test never takes never runs.
      {"if c: x = 1\nr = x\n", "maybe"},
      {"if 0: x = 1\nr = x\n", "unbound"},
      {"if 'yes': x = 1\nr = x\n", "bound"},
      {"(x := 1) if True else 0\nr = x\n", "bound"},
      {"while None: x = 1\nelse: x = 2\nr = x\n", "bound"},
      {"if c: x = 1\nelse: x = 2\nr = x\n", "bound"},
      {"if c: x = 1\nelse: raise E\nr = x\n", "bound"},
      // A `while` test runs at least once; `while True` is left only by
      // `break`; a `for` body may run zero times; `else` runs where the
      // loop ends without `break`.
      {"while c: x = 1\nr = x\n", "maybe"},
      {"while (x := c): pass\nr = x\n", "bound"},
      {"while True:\n    x = 1\n    break\nr = x\n", "bound"},
      {"while True:\n    if c: break\n    x = 1\nr = x\n", "maybe"},
      {"for i in c: x = 1\nr = x\n", "maybe"},
      {"for x in c: pass\nr = x\n", "maybe"},
      {"for i in c: pass\nelse: x = 1\nr = x\n", "bound"},
      {"for i in c:\n    if d: break\nelse: x = 1\nr = x\n", "maybe"},
      {"for i in c:\n    if d: continue\n    x = 1\nr = x\n", "maybe"},
      // A read in a loop follows earlier runs of its body.
      {"x = 1\nfor i in c:\n    r = x\n    del x\n", "maybe"},
      {"for i in c:\n    r = x\n    x = 1\n", "maybe"},
      {"for i in c:\n    x = 1\n    r = x\n    del x\n", "bound"},
      {"x = 1\nwhile c:\n    while d:\n        r = x\n    del x\n", "maybe"},
      // `break` and `continue` inside `finally` and nested `try`.
      {"while True:\n    try: pass\n    finally:\n        if c: break\n        x = 1\nr = x\n", "maybe"},
      {"while True:\n    try: x = 1\n    finally: break\nr = x\n", "maybe"},
      {"while True:\n    try: break\n    finally: x = 1\nr = x\n", "bound"},
      {"while True:\n    try:\n        try: break\n        finally: pass\n    finally: x = 1\nr = x\n", "bound"},
      {"for i in c:\n    try: continue\n    finally: x = 1\n    del x\nelse: r = x\n", "maybe"},
      // A handler may start after any statement of the body; a handler or
      // finally block that ends in raise, break or continue does not
      // complete; a handler's name is deleted on the way out of it.
      {"try: x = 1\nexcept E: pass\nr = x\n", "maybe"},
      {"try: x = 1\nexcept E: raise\nr = x\n", "bound"},
      {"try:\n    x = 1\n    f()\nexcept E: r = x\n", "maybe"},
      {"try: pass\nexcept E: x = 1\nelse: x = 2\nr = x\n", "bound"},
      {"try: x = 1\nfinally: pass\nr = x\n", "bound"},
      {"try: pass\nfinally: x = 1\nr = x\n", "bound"},
      {"try: f()\nexcept E as x: pass\nr = x\n", "unbound"},
      {"for i in c:\n    try: f()\n    except E as x: break\nelse: x = 1\nr = x\n", "maybe"},
      {"try: raise G\nexcept* A: x = 1\nexcept* B: r = x\n", "maybe"},
      // A `with` binds its name target before the body, which may be cut
      // short, its exception swallowed; a later item's too.
      {"with m: x = 1\nr = x\n", "maybe"},
      {"with m as x: pass\nr = x\n", "bound"},
      {"with m as x, n as y: pass\nr = x\n", "bound"},
      {"with m, n as x: pass\nr = x\n", "maybe"},
      // A case has a guard, or is irrefutable.
      {"match v:\n    case 1: x = 1\n    case _: x = 2\nr = x\n", "bound"},
      {"match v:\n    case [x]: pass\nr = x\n", "maybe"},
      {"match v:\n    case x: pass\nr = x\n", "bound"},
      {"match v:\n    case 1: x = 1\n    case _ if c: x = 2\nr = x\n", "maybe"},
      {"match v:\n    case [x, 1]: pass\n    case _: r = x\n", "maybe"},
      // A class body is a namespace of its own; its `global` binds the
      // module's name by the class's own flow; a def's binds whenever it
      // is called.
      {"x = 1\nclass C:\n    r = x\n", "unbound"},
      {"class C:\n    x = 1\n    r = x\n", "bound"},
      {"class C:\n    global x\n    if c: x = 1\nr = x\n", "maybe"},
      {"class C:\n    global x\n    x = 1\nr = x\n", "bound"},
      {"def f():\n    global x\n    x = 1\nr = x\n", "maybe"},
      {"x = 1\ndef f():\n    global x\n    del x\nr = x\n", "maybe"},
      {"x = 1\nfor i in c:\n    r = x\n    def f():\n        global x\n        del x\n", "maybe"},
      // Such a def is made where its code stands: in a run that goes on to
      // the next, on a way an exception takes out of a try or with body,
      // never in code no path reaches.
      {"x = 1\nfor i in c:\n    r = x\n    def f():\n        global x\n        del x\n    break\n", "bound"},
      {"try:\n    def f():\n        global x\n        del x\n    raise E\nexcept E: pass\nx = 1\nr = x\n", "maybe"},
      {"with m:\n    def f():\n        global x\n        del x\n    raise E\nx = 1\nr = x\n", "maybe"},
      {"x = 1\nif 0:\n    for i in c:\n        def f():\n            global x\n            del x\nr = x\n", "bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(last_read(c.source), c.expected);
  }
}

}  // namespace
}  // namespace velmora::hygiene
