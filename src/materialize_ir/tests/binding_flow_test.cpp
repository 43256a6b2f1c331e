// The flow, construct by construct, as the hygiene walk drives it: what the
// last read of `x` in a module may find where it runs. A read in a class
// body (or an annotation scope in one) is told by the class's namespace, any
// other by the module's; a read in code that runs later is told by what it
// may find whenever it runs.
#include <gtest/gtest.h>

#include <string>

#include "materialize_ir/passes/hygiene/hygiene_walk.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora::hygiene {
namespace {

// "bound", "maybe", "unbound", "preset" (what a class's namespace holds
// before its body runs), "never" (the read never runs); "later ..." for
// code that runs later.
std::string last_read(std::string_view source) {
  pyparse::Module module = testing::parse(source);
  const std::string_view x[] = {"x"};
  const NamesOfInterest names(x, {});
  HygieneRecord record(names.size());
  read_scope_code(ScopeCode{ScopeKind::kModule, {}, module.body, nullptr, {}}, names, {}, {}, record);
  const Slot* last = nullptr;
  for (const Slot& slot : record.slots) {
    if (slot.role == Role::kRead || slot.role == Role::kUpdate) last = &slot;
  }
  if (!last) return "no read";
  // Deleted or never bound: a read finds nothing of the namespace's either way.
  const Sources found = (last->klass != kOutside ? last->in_class : last->in_root) & ~(kDeleted | kDeletedAfterManaged);
  std::string state;
  switch (found) {
    case kOwn: state = "bound"; break;
    case kUnbound: state = "unbound"; break;
    case kOwn | kUnbound: state = "maybe"; break;
    case kPreset: state = "preset"; break;
    case 0: state = "never"; break;
    default: state = "sources " + std::to_string(found);
  }
  return last->later ? "later " + state : state;
}

struct Case {
  const char* source;
  const char* expected;
};

void expect_reads(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(last_read(c.source), c.expected);
  }
}

TEST(BindingFlow, CodeThatRunsAsItIsReached) {
  expect_reads({
      {"x = 1\nr = x\n", "bound"},
      {"r = x\n", "unbound"},
      {"x = 1\ndel x\nr = x\n", "unbound"},
      {"raise E\nr = x\n", "never"},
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
      // A pattern binds its captures only where it matches as a whole; a
      // guard that fails leaves them bound.
      {"match v:\n    case [x, 1]: pass\n    case _: r = x\n", "unbound"},
      {"match v:\n    case {'k': x} | [x]: pass\n    case _: r = x\n", "unbound"},
      {"match v:\n    case [x, 1] if c: pass\n    case _: r = x\n", "maybe"},
      // An irrefutable pattern binds its captures before its guard runs.
      {"match v:\n    case x if c: pass\nr = x\n", "bound"},
      {"match v:\n    case [y]: x = 1\n    case x if c: pass\nr = x\n", "bound"},
      {"match v:\n    case [x] | (x, 1) if c: pass\nr = x\n", "maybe"},
      {"match v:\n    case _ if c: x = 1\n    case _: r = x\n", "unbound"},
      // A handler is tried once the types of those before it did not match.
      {"try: f()\nexcept (x := E): pass\nexcept F: r = x\n", "bound"},
      {"try: f()\nexcept* (x := E): pass\nexcept* F: r = x\n", "bound"},
      {"try: f()\nexcept E: x = 1\nexcept F: r = x\n", "unbound"},
  });
}

TEST(BindingFlow, TestsThatAreConstants) {
  // What CPython 3.12 and 3.13 both fold into a constant; other tests may go either way.
  const struct {
    const char* test;
    const char* arm;  // the one that runs: "if", "else", or "either"
  } cases[] = {
      {"0", "else"},          {"'yes'", "if"},       {"None", "else"},       {"...", "if"},
      {"not 0", "if"},        {"not 'a'", "else"},   {"not not 0", "else"},  {"not None", "if"},
      {"-1", "if"},           {"-0", "else"},        {"+0.0", "else"},       {"-0j", "else"},
      {"-True", "if"},        {"+False", "else"},    {"--1", "if"},          {"-(not 0)", "if"},
      {"not -1", "else"},     {"()", "else"},        {"(0,)", "if"},         {"((),)", "if"},
      {"not ()", "if"},       {"(-1, not 0)", "if"}, {"(c,)", "either"},     {"-None", "either"},
      {"-'a'", "either"},     {"not c", "either"},   {"-(1,)", "either"},    {"~0", "either"},
      {"1 + 1", "either"},    {"__debug__", "either"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const std::string arm = c.arm;
    const std::string expected = arm == "if" ? "bound" : arm == "else" ? "unbound" : "maybe";
    EXPECT_EQ(last_read("if " + std::string(c.test) + ": x = 1\nr = x\n"), expected);
    EXPECT_EQ(last_read("while " + std::string(c.test) + ":\n    x = 1\n    break\nr = x\n"), expected);
  }
}

TEST(BindingFlow, NamespacesAndGlobal) {
  expect_reads({
      // A class body is a namespace of its own, which holds some names
      // before its code runs; its `global` binds the module's name by the
      // class's own flow; a def's binds whenever it is called.
      {"x = 1\nclass C:\n    r = x\n", "unbound"},
      {"class C:\n    x = 1\n    r = x\n", "bound"},
      {"class C:\n    if c: x = 1\n    r = x\n", "maybe"},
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
  });
}

TEST(BindingFlow, CodeThatRunsLater) {
  expect_reads({
      {"def f(): return x\n", "later unbound"},
      {"def f(): return x\nx = 1\n", "later bound"},
      {"x = 1\ndef f(): return x\ndel x\nx = 2\n", "later maybe"},
      {"f = lambda: x\nif c: x = 1\n", "later maybe"},
      {"g = (x for _ in c)\nx = 1\n", "later bound"},
      {"x = 1\ndef f():\n    global x\n    del x\ndef g(): return x\n", "later maybe"},
      // A class's lazily evaluated parts read its namespace as its body leaves it.
      {"class C:\n    type A = x\n    x = 1\n", "later bound"},
      {"class C:\n    def m[T: x](self): pass\n    if c: x = 1\n", "later maybe"},
      {"class C:\n    x = 1\n    class D:\n        type A = x\n", "later unbound"},
      // Code no path reaches never runs.
      {"x = 1\nif 0:\n    def f(): return x\n", "later never"},
      // It runs only from the stops of the paths that made it: what another
      // path holds where it stops is not what it finds.
      {"if c:\n    x = 1\n    def f(): return x\n    raise E\n", "later bound"},
      {"if c:\n    x = 1\n    f = lambda: x\n", "later bound"},
      {"if c:\n    x = 1\n    f = lambda: x\nx = 2\n", "later bound"},
      {"if c:\n    f = lambda: x\nelse:\n    x = 1\n", "later unbound"},
      {"for i in c:\n    if d:\n        x = 1\n        f = lambda: x\n        break\n", "later bound"},
      {"try:\n    x = 1\n    f = lambda: x\n    g()\nexcept E:\n    pass\n", "later bound"},
      {"try:\n    g()\n    x = 1\n    f = lambda: x\nexcept E as x:\n    pass\n", "later maybe"},
      // Made in a run of a loop, it is there in the runs after.
      {"for i in c:\n    if d: raise E\n    def f(): return x\n    x = 1\n", "later bound"},
      {"for i in c:\n    if d: raise E\n    x = 1\n    def f(): return x\n    del x\n", "later unbound"},
  });
}

TEST(BindingFlow, CodeThatRunsLaterWhereItsScopeNeverEndsNormally) {
  expect_reads({
      // It may run wherever the code stops or waits: in a loop that is never
      // left, anywhere in any of its runs; where an exception leaves the
      // code, on through the finally blocks it passes; never at an end no
      // path reaches.
      {"def f(): return x\nif c: x = 1\nwhile True: f()\n", "later maybe"},
      {"x = 1\ndef f(): return x\nwhile True: f()\n", "later bound"},
      {"x = 1\ndef f(): return x\nwhile 1:\n    f()\n    x = 2\n", "later bound"},
      {"x = 1\ndef f(): return x\nwhile True:\n    f()\n    del x\n    x = 2\n", "later maybe"},
      {"def f(): return x\nwhile True:\n    f()\n    x = 1\n", "later maybe"},
      {"def f(): return x\nwhile True:\n    if c: break\nx = 1\n", "later bound"},
      {"def f(): return x\nwhile True:\n    try: break\n    finally: raise E\nx = 1\n", "later unbound"},
      {"def f(): return x\nif c: x = 1\nraise E\n", "later maybe"},
      {"def f(): return x\nif c: raise E\nx = 1\n", "later maybe"},
      {"def f(): return x\nwhile True:\n    try: g()\n    except E as x: f()\n", "later maybe"},
      {"def f(): return x\nassert c\nx = 1\n", "later maybe"},
      {"def f(): return x\ntry:\n    while True: g()\nexcept E:\n    raise\nx = 1\n", "later unbound"},
      {"def f(): return x\ntry: g()\nexcept E:\n    raise\nx = 1\n", "later maybe"},
      {"def f(): return x\ntry:\n    if c: raise E\nfinally:\n    x = 1\n", "later bound"},
      {"def f(): return x\ntry:\n    raise E\nfinally:\n    if c: x = 1\n", "later maybe"},
      {"def f(): return x\nfor i in c:\n    raise E\nx = 1\n", "later maybe"},
      {"def f(): return x\nwith m: raise E\nx = 1\n", "later maybe"},
      // Handlers that catch everything keep it in; others may not.
      {"def f(): return x\ntry: raise E\nexcept: pass\nx = 1\n", "later bound"},
      {"def f(): return x\ntry: raise E\nexcept BaseException: pass\nx = 1\n", "later bound"},
      {"def f(): return x\ntry: raise E\nexcept E: pass\nx = 1\n", "later maybe"},
      {"def f(): return x\ntry: raise E\nexcept E: pass\nelse: raise F\nx = 1\n", "later maybe"},
      // Out of `except*` handlers, what they did not catch leaves once they all ran.
      {"def f(): return x\ntry: raise G\nexcept* A: x = 1\ndel x\n", "later maybe"},
      {"def f(): return x\ntry: raise G\nexcept A: x = 1\ndel x\n", "later unbound"},
      // A stop before the code that reads later is made is no place it runs from.
      {"if c: raise E\ndef f(): return x\nx = 1\n", "later bound"},
      {"try: import m\nexcept E: raise\nx = 1\ndef f(): return x\n", "later bound"},
      {"if c:\n    def f(): return x\nelse:\n    raise E\nx = 1\n", "later bound"},
      {"for i in c:\n    if d: raise E\n    def f(): return x\nx = 1\n", "later maybe"},
      {"while True:\n    g()\n    def f(): return x\n    x = 1\n", "later maybe"},
      {"g = lambda: f()\nif c: raise E\ndef f(): return x\nx = 1\n", "later bound"},
      // A class's lazily evaluated parts, where its body never ends.
      {"class C:\n    if c: x = 1\n    type A = x\n    while True: A.__value__\n", "later maybe"},
      {"class C:\n    type A = x\n    if c: x = 1\n    raise E\n", "later maybe"},
      {"class C:\n    type A = x\n    x = 1\n    raise E\n", "later bound"},
      {"class C:\n    x = 1\n    type A = x\n    del x\n    while True: pass\n", "later unbound"},
      // The module waits in the class body, and stops where an exception
      // leaves it; a class in a def does neither.
      {"def f(): return x\nclass C:\n    while True: pass\nx = 1\n", "later unbound"},
      {"def f(): return x\nclass C:\n    raise E\nx = 1\n", "later unbound"},
      {"def f(): return x\ndef g():\n    class C:\n        while True: pass\nx = 1\n", "later bound"},
      {"def f(): return x\ndef g():\n    class C:\n        raise E\nx = 1\n", "later bound"},
  });
}

}  // namespace
}  // namespace velmora::hygiene
