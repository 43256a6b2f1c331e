// Literal ref lowering: name, receiver and sentinel forms, unwrapped marker
// calls, the errors, lowering to a fixed point, and lowering one step at a time.
#include <gtest/gtest.h>

#include <vector>

#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;

// The name form `velmora_ref('a.b')` becomes the chain `a.b`. A trailing sentinel `._` or
// `.velmora_v` is removed so the chain can stand as a target. The receiver form
// `obj.velmora_ref('a.b')` appends the chain to `obj`. An unwrapped marker such as
// `velmora_pass(x)` becomes `x`. The count is the number of forms replaced. The class case gives
// 5, from `B`, `M`, `T`, `k` and `z`.
TEST(LiteralRefLowering, ReplacesEachFormByItsChain) {
  const struct {
    const char* source;
    const char* expected;
    // A ref whose argument is not one string stays and counts 0, but markers inside its arguments
    // are still lowered. So "velmora_ref('a', k=velmora_pass(z))" counts 1.
    std::uint64_t count;
  } cases[] = {
      {"velmora_ref('a.b')\n", "a.b\n", 1},
      {"velmora_ref('a.b')._ = 1\n", "a.b = 1\n", 1},
      {"del velmora_ref('a').velmora_v\n", "del a\n", 1},
      {"for velmora_ref('a.b.c')._ in d: pass\n", "for a.b.c in d: pass\n", 1},
      {"obj.velmora_ref('a.b')\n", "obj.a.b\n", 1},
      {"velmora_ref('q').velmora_ref('a.b')\n", "q.a.b\n", 1},
      {"o.p.velmora_ref('a')._ = 1\n", "o.p.a = 1\n", 1},
      {"velmora_ref('match.case._')\n", "match.case._\n", 1},
      {"velmora_ref('None.real')\n", "None.real\n", 1},
      {"velmora_pass(x)\n", "x\n", 1},
      {"velmora_import(a.b, bound=True)._ = 1\n", "a.b = 1\n", 1},
      {"m.velmora_export(x).velmora_v += 1\n", "x += 1\n", 1},
      // Not literal refs: they stay, their arguments are lowered.
      {"velmora_ref(x)\nvelmora_ref('a', 'b')\nvelmora_ref(b'a')\n", "velmora_ref(x)\nvelmora_ref('a', 'b')\nvelmora_ref(b'a')\n", 0},
      {"velmora_ref('a', k=velmora_pass(z))\n", "velmora_ref('a', k=z)\n", 1},
      {"velmora_pass()\nvelmora_keep(x)\nx._\nx.velmora_v\n", "velmora_pass()\nvelmora_keep(x)\nx._\nx.velmora_v\n", 0},
      // Parameters' defaults and annotations and return annotations stay; decorators do not.
      {"@velmora_ref('d')\ndef f(p=velmora_ref('a'), *, q: velmora_ref('b')) -> velmora_ref('c'):\n"
       "    return lambda r=velmora_ref('e'): velmora_ref('g')\n",
       "@d\ndef f(p=velmora_ref('a'), *, q: velmora_ref('b')) -> velmora_ref('c'):\n"
       "    return lambda r=velmora_ref('e'): g\n",
       2},
      // Patterns stay; everything else around them is visited.
      {"match velmora_ref('s'):\n    case velmora_ref.x if velmora_ref('g'):\n        velmora_pass(b)\n",
       "match s:\n    case velmora_ref.x if g:\n        b\n", 3},
      {"class C(velmora_ref('B'), metaclass=velmora_ref('M')):\n    x: velmora_ref('T') = {velmora_ref('k'): [y async for y in velmora_ref('z')]}\n",
       "class C(B, metaclass=M):\n    x: T = {k: [y async for y in z]}\n", 5},
  };
  // Each case starts from a fresh parse, so counts do not carry over between cases.
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(lower_literal_refs_in_statements(module.body, *module.arena), c.count) << c.source;
    EXPECT_TREE(module, c.expected);
  }
}

// The name form parses its path as its own text, "abc.de\n". So the chain spans 0 to 6 and its
// base `abc` ends at 3, offsets within that text rather than the module.
TEST(LiteralRefLowering, TheChainTakesTheRangesOfItsOwnText) {
  // The name form reads the path as the text "abc.de\n": ranges within that text.
  pyparse::Module module = testing::parse("x = velmora_ref('abc.de')\n");
  lower_literal_refs_in_statements(module.body, *module.arena);
  auto* value = pyparse::as<pyparse::AttributeExpr>(pyparse::as<pyparse::AssignStmt>(module.body[0])->value);
  EXPECT_EQ(value->range.start, 0u);
  EXPECT_EQ(value->range.end, 6u);
  EXPECT_EQ(value->value->range.end, 3u);

  // The receiver form's attributes are new: range 0 to 0.
  module = testing::parse("x = obj.velmora_ref('a')\n");
  lower_literal_refs_in_statements(module.body, *module.arena);
  value = pyparse::as<pyparse::AttributeExpr>(pyparse::as<pyparse::AssignStmt>(module.body[0])->value);
  EXPECT_EQ(value->range.end, 0u);
  EXPECT_EQ(value->value->range.start, 4u);
}

// The path check comes first. It refuses doubled or trailing dots, a leading digit, hyphens,
// spaces, an empty path and the escaped-byte path. A path that passes is then parsed. In 'a.if'
// the syntax error is at byte offset 2, where `if` starts. 'None' parses but not as a name or
// attribute, and 'pass' builds nothing. An unwrapped marker with a sentinel must hold a name or
// attribute, so `f()` is refused.
TEST(LiteralRefLowering, Errors) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"velmora_ref('a..b')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('a.')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('1a')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('a-b')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('\xc3\xa9')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"o.velmora_ref('a b')\n", "native literal velmora_ref path is not a valid dotted reference"},
      {"velmora_ref('a.if')\n", "syntax: invalid syntax at byte offset 2 in <velmora-ref>"},
      {"velmora_ref('None')\n", "native ref chain did not parse as a name or attribute"},
      {"velmora_ref('pass')\n", "failed to build native ref chain"},
      {"velmora_pass(f())._ = 1\n", "native ref chain did not parse as a name or attribute"},
      {"velmora_import(velmora_pass(a))._ = 1\n", "native ref chain did not parse as a name or attribute"},
      // The receiver form's attributes must read back as attributes.
      {"obj.velmora_ref('if')\n", "native literal velmora_ref attribute `if` is not a valid identifier"},
      {"obj.velmora_ref('a.None')\n", "native literal velmora_ref attribute `None` is not a valid identifier"},
      {"velmora_ref('a.b').velmora_ref('c-d')\n", "native literal velmora_ref path is not a valid dotted reference"},
  };
  // The receiver form checks each attribute on its own as an identifier, so `if` and `None` are
  // refused there.
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(error_of([&] { lower_literal_refs_in_statements(module.body, *module.arena); }), c.expected) << c.source;
  }
}

// One run leaves nothing the pass would still lower.
TEST(LiteralRefLowering, ReachesAFixedPoint) {
  // One call also lowers what its own replacements expose, so the second call at the end of the
  // loop returns 0. In "velmora_ref('velmora_pass')(x)" the ref becomes the name `velmora_pass`,
  // which makes the call a marker, and it is then unwrapped to `x`: count 2.
  // "velmora_ref('a').velmora_ref('_')" counts 1 and keeps `._`, because the attribute the
  // receiver form makes is not read as the sentinel.
  const struct {
    const char* source;
    const char* expected;
    std::uint64_t count;
  } cases[] = {
      {"velmora_pass(velmora_ref('a.b'))\n", "a.b\n", 2},
      {"velmora_import(velmora_pass(velmora_ref('a')))\n", "a\n", 3},
      {"velmora_ref('velmora_pass')(x)\n", "x\n", 2},
      {"velmora_pass(velmora_ref('a').b)._ = 1\n", "a.b = 1\n", 2},
      {"velmora_ref('a').velmora_ref('_')\n", "a._\n", 1},
      {"velmora_pass(velmora_pass)(velmora_ref('q'))._ = 1\n", "q._ = 1\n", 3},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(lower_literal_refs_in_statements(module.body, *module.arena), c.count) << c.source;
    EXPECT_TREE(module, c.expected);
    EXPECT_EQ(lower_literal_refs_in_statements(module.body, *module.arena), 0u) << c.source;
  }
}

// One step replaces each form found once; what replaced it, and a node whose
// children became a form, wait for the next step.
TEST(LiteralRefLowering, OneStepAtATime) {
  // Each step lowers only the outermost form it meets. So "velmora_pass(velmora_ref('a.b'))" first
  // leaves the bare ref, and the next step turns it into `a.b`. Separate forms in one statement
  // are replaced in the same step, as the last case's count of 2 shows.
  const struct {
    const char* source;
    std::vector<const char*> steps;  // the tree after each step
    // This default of 1 applies to every case that gives no count.
    std::uint64_t count = 1;         // of each step
  } cases[] = {
      {"velmora_pass(velmora_ref('a.b'))\n", {"velmora_ref('a.b')\n", "a.b\n"}},
      {"obj.velmora_pass(velmora_ref('a.b'))\n", {"velmora_ref('a.b')\n", "a.b\n"}},
      {"velmora_ref('velmora_pass')(x)\n", {"velmora_pass(x)\n", "x\n"}},
      {"velmora_import(velmora_pass(velmora_ref('a')))\n",
       {"velmora_pass(velmora_ref('a'))\n", "velmora_ref('a')\n", "a\n"}},
      {"velmora_pass(velmora_ref('a').b)._ = 1\n", {"velmora_ref('a').b = 1\n", "a.b = 1\n"}},
      {"velmora_pass(velmora_ref('q')).velmora_ref('a')\n", {"velmora_ref('q').a\n", "q.a\n"}},
      {"velmora_ref('a.b')._ = velmora_ref('c')\n", {"a.b = c\n"}, 2},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    for (const char* step : c.steps) {
      EXPECT_EQ(lower_literal_refs_once(module.body, *module.arena), c.count) << c.source;
      EXPECT_TREE(module, step);
    }
    // After the listed steps, one more step finds nothing left to lower.
    EXPECT_EQ(lower_literal_refs_once(module.body, *module.arena), 0u) << c.source;
  }
}

}  // namespace
}  // namespace velmora
