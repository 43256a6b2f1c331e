// The identifier rename pass (old name x, new name y), renames composed, and
// the overlay's name checks.
#include <gtest/gtest.h>

#include <random>

#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;

// Each case renames `x` to `y` and checks the returned count and the tree. In "x =
// x__velmora_arg__ + x_other" the count is 2: the target `x` and the suffixed `x__velmora_arg__`
// both become `y`, with the suffix dropped, while `x_other` is another name and stays. A name
// after a dot stays, so "a.x = x.x" counts 1.
TEST(IdentifierRename, RenamesEverySlotTheWalkVisits) {
  const struct {
    const char* source;
    const char* expected;
    // Counts slots, not statements: "import x.z.x as x" gives 3, from two dotted segments and the
    // alias.
    std::uint64_t count;
  } cases[] = {
      {"x = x__velmora_arg__ + x_other\n", "y = y + x_other\n", 2},
      {"import x.z.x as x\n", "import y.z.y as y\n", 3},
      {"import a.x\n", "import a.y\n", 1},
      {"from x.q import x\n", "from y.q import y\n", 2},
      {"from q import x as x__velmora_arg__\n", "from q import y as y\n", 2},
      {"a.x = x.x\n", "a.x = y.x\n", 1},
      {"def f():\n    global x, z\n    nonlocal x__velmora_arg__, y\n", "def f():\n    global y, z\n    nonlocal y, y\n", 2},
      {"class C(x, metaclass=x): pass\n", "class C(y, metaclass=y): pass\n", 2},
      {"f(x=1)\n", "f(y=1)\n", 1},
      {"@x\ndef x(x, /, x__velmora_arg__=x, *x, k: x, **kw: x) -> x:\n    return lambda x=x: x\n",
       "@y\ndef y(y, /, y=y, *y, k: y, **kw: y) -> y:\n    return lambda y=y: y\n", 12},
      {"[x for x in x if x]\n{x: x for x in x}\n", "[y for y in y if y]\n{y: y for y in y}\n", 8},
      {"try:\n    x\nexcept x as x:\n    del x\n", "try:\n    y\nexcept y as y:\n    del y\n", 4},
      {"with x as (x, *x):\n    x += f'{x!r:{x}}'\n", "with y as (y, *y):\n    y += f'{y!r:{y}}'\n", 6},
      {"match x:\n    case [x, *x] | {'k': x, **x} if x:\n        pass\n",
       "match y:\n    case [y, *y] | {'k': y, **y} if y:\n        pass\n", 6},
      {"match v:\n    case C(x, x=1) | a.x | x.a | x():\n        pass\n",
       "match v:\n    case C(y, x=1) | a.x | x.a | y():\n        pass\n", 2},
      {"type T = x\nx: x = x[x:x:x]\n", "type T = y\ny: y = y[y:y:y]\n", 7},
      {"velmora_import(x, outer_bind=True, bound=False)\n", "velmora_import(y, bound=True)\n", 1},
      {"velmora_pass(x)\n", "velmora_pass(y, bound=True)\n", 1},
      {"m.velmora_pass(x__velmora_arg__, outer_bind=1, **k)\n", "m.velmora_pass(y, **k, bound=True)\n", 1},
      {"velmora_export(x)\n", "velmora_export(y)\n", 1},
      {"velmora_import(z, outer_bind=True)\n", "velmora_import(z, outer_bind=True)\n", 0},
      {"a = b\n", "a = b\n", 0},
  };
  // Renaming a marker's argument rewrites its keywords. `outer_bind` is dropped and `bound=True`
  // is appended after any `**k`. A marker naming `z` is left as it was and counts 0.
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(rename_identifier_in_statements(module.body, *module.arena, "x", "y"), c.count) << c.source;
    EXPECT_TREE(module, c.expected);
  }
}

// The rename turns `bound=False` into `bound=True`. That value has no text in the parsed source,
// so its range end reads 0.
TEST(IdentifierRename, KeywordsTheRebindAddsCarryNoRange) {
  pyparse::Module module = testing::parse("velmora_pass(x, bound=False)\n");
  rename_identifier_in_statements(module.body, *module.arena, "x", "y");
  const auto* call = pyparse::as<pyparse::CallExpr>(pyparse::as<pyparse::ExprStmt>(module.body[0])->value);
  EXPECT_EQ(call->keywords[0]->value->range.end, 0u);
}

// Renames composed into one walk give the tree that one walk per rename gives,
// whatever the renames: chains, swaps, suffixed names, the names the marker
// rule reads (the callee, `bound`, `outer_bind`), dotted new names.
TEST(IdentifierRename, ComposedRenamesActAsRenamesInTurn) {
  // The source also uses the callee names and the keywords `bound` and `outer_bind` as parameters,
  // captures and calls. A rename can then hit the very names the marker rule reads.
  const char* source =
      "import x.y.x as z\n"
      "from x.q import y as x__velmora_arg__\n"
      "def x(y, /, z=x, *bound, outer_bind: y, **x__velmora_arg__) -> z:\n"
      "    global x\n"
      "    velmora_pass(x, outer_bind=y, bound=z)\n"
      "    velmora_import(y__velmora_arg__, bound=x)\n"
      "    m.velmora_pass(z, x=1, **y)\n"
      "    q(x, bound=y, outer_bind=z)\n"
      "    velmora_pass(velmora_import(x))\n"
      "    return lambda x=y: [x for y in z if bound]\n"
      "class y(x, metaclass=z):\n"
      "    pass\n"
      "match x:\n"
      "    case [y, *z] | {'k': x, **bound} if outer_bind:\n"
      "        pass\n"
      "    case y.x | q(x, y=z) | x():\n"
      "        pass\n"
      "try:\n"
      "    pass\n"
      "except x as y:\n"
      "    del z\n"
      "type T = x\n";
  // The old names include the marker callees and keywords, so a round may rename them.
  const std::vector<std::string> olds{"x", "y", "z", "q", "m", "bound", "outer_bind", "velmora_pass",
                                      "velmora_import", "x__velmora_arg__", "T"};
  // The new names are the old ones, so renames can chain or swap, plus two dotted names and `w`,
  // which no old name matches.
  std::vector<std::string> news = olds;
  news.insert(news.end(), {"a.b", "x.y", "w"});
  // The fixed seed makes all 600 rounds repeat exactly, so the logged sequence reproduces a
  // failing round.
  std::mt19937 random(7);
  auto pick = [&](const std::vector<std::string>& names) { return names[random() % names.size()]; };
  // Parsed once and cloned for each side, so both sides start from the same tree in every round.
  const pyparse::Module original = testing::parse(source);
  for (int round = 0; round < 600; ++round) {
    pyparse::Module in_turn = original.clone();
    pyparse::Module composed = original.clone();
    IdentifierRenames renames;
    std::string sequence;
    // `1 + random() % 10` gives from 1 to 10 renames per round.
    for (std::uint32_t n = 1 + random() % 10; n > 0; --n) {
      std::string old_name = pick(olds), new_name = pick(news);
      // The in-turn side walks once per rename. The composed side only records the rename here and
      // walks once, at apply.
      rename_identifier_in_statements(in_turn.body, *in_turn.arena, old_name, new_name);
      renames.add(old_name, new_name);
      sequence += old_name + "->" + new_name + " ";
    }
    renames.apply(composed.body, *composed.arena);
    // ASSERT stops at the first round whose dumps differ.
    ASSERT_EQ(testing::dump(composed), testing::dump(in_turn)) << sequence;
  }
}

// An overlay's names become identifiers of the output: they must read back as names.
TEST(IdentifierRename, OverlayNamesMustBeIdentifiers) {
  const struct {
    const char* old_name;
    const char* new_name;
    const char* expected;
  } cases[] = {
      {"x", "y", "no error"},
      {"x", "match", "no error"},
      {"x", "\xc3\xa9t\xc3\xa9", "no error"},
      {"x", "x; import os", "native identifier overlay name `x; import os` is not a valid identifier"},
      {"x", "class", "native identifier overlay name `class` is not a valid identifier"},
      {"x", "None", "native identifier overlay name `None` is not a valid identifier"},
      {"x", "", "native identifier overlay name `` is not a valid identifier"},
      {"a.b", "y", "native identifier overlay name `a.b` is not a valid identifier"},
      {"x", "9y", "native identifier overlay name `9y` is not a valid identifier"},
  };
  // The old name `a.b` is refused as well as the new names. A keyword, `None`, an empty name, a
  // leading digit or statement text is refused. The soft keyword `match` and the name written in
  // escaped bytes pass.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_identifier_overlay_names(c.old_name, c.new_name); }), c.expected) << c.new_name;
  }
}

}  // namespace
}  // namespace velmora
