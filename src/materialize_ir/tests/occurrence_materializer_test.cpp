// The occurrence walk and edge application over hand-built assemblies: the
// finished tree against the expected source, and the same tree whether or not
// the passes step over what the sources already lowered.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "materialize_ir/tests/assembly_fixture.h"
#include "materialize_ir/tests/test_support.h"
#include "occurrence_store/assembly_rows.h"

namespace velmora {
namespace {

using testing::Assembly;
using testing::error_of;
using testing::kBlock;
using testing::kCallArguments;
using testing::kClause;
using testing::kExpression;
using testing::kParameters;

// One named case: build fills a fresh Assembly with templates, placements and edges, and expected
// is the source that the finished tree must dump as. The first placed occurrence is the root that
// materialize(0, …) starts from.
struct Composition {
  const char* name;
  std::function<void(Assembly&)> build;
  const char* expected;
  // Keyed by the index the overlay row takes in the state's overlays, with the literal text that
  // the external binds; empty for cases with no externals.
  ExternalLiteralMap externals = {};
};

// Sources that the consumer's managed imports, overlays and own forms reach,
// and sources that only sit in the consumer's tree.
const Composition kCompositions[] = {
    {"module level chain",
     [](Assembly& a) {
       // Each filled hole vanishes and its source's statements stand in its place, so the
       // consumer's z = 9 still comes last, after the two spliced levels.
       auto root = a.place(a.add_template("a = 0\nvelmora_hole(next)\nz = 9\n"), true);
       auto middle = a.fill(kBlock, root, "next", "b = 1\nvelmora_hole(next)\n");
       a.fill(kBlock, middle, "next", "c = velmora_ref('m.n')\n");
     },
     "a = 0\nb = 1\nc = m.n\nz = 9\n"},
    {"nested chain",
     [](Assembly& a) {
       auto root = a.place(a.add_template("def f():\n    velmora_hole(body)\n"), true);
       auto middle = a.fill(kBlock, root, "body", "def g():\n    velmora_hole(body)\n    return 1\n");
       // The velmora_pass(x) statement lowers to nothing, which leaves g with only its return 1,
       // as the expected source shows.
       a.fill(kBlock, middle, "body", "velmora_pass(x)\n");
     },
     "def f():\n    def g():\n        return 1\n"},
    {"managed import renames a spliced binding",
     [](Assembly& a) {
       // The managed import reserves json. The spliced json binding is renamed to
       // json__velmora_scoped_1, and so is the consumer's own print(json) after the hole, which
       // reads that binding.
       auto root = a.place(a.add_template("velmora_pyimport(module=json)\nvelmora_hole(body)\nprint(json)\n"), true);
       a.fill(kBlock, root, "body", "json = 5\nprint(json)\n");
     },
     "import json\njson__velmora_scoped_1 = 5\nprint(json__velmora_scoped_1)\nprint(json__velmora_scoped_1)\n"},
    {"a managed import in a nested list renames the run spliced there",
     [](Assembly& a) {
       // The import sits in f's body, not at module level, and the rename still reaches the run
       // spliced two levels down into that body.
       auto root = a.place(a.add_template("def f():\n    velmora_pyimport(module=json)\n    velmora_hole(body)\n"), true);
       auto middle = a.fill(kBlock, root, "body", "json = 1\nvelmora_hole(more)\n");
       a.fill(kBlock, middle, "more", "print(json)\n");
     },
     "def f():\n    import json\n    json__velmora_scoped_1 = 1\n    print(json__velmora_scoped_1)\n"},
    {"a consumer's sentinel around a spliced expression",
     [](Assembly& a) {
       // The attribute sentinels ._ and .velmora_v that the consumer writes around its holes stay;
       // only the holes are replaced by the refs' dotted names.
       auto root = a.place(a.add_template("velmora_hole(v)._ = 1\ny = velmora_hole(w).velmora_v\n"), true);
       a.fill(kExpression, root, "v", "velmora_ref('a.b')\n");
       a.fill(kExpression, root, "w", "velmora_ref('c')\n");
     },
     "a.b._ = 1\ny = c.velmora_v\n"},
    {"equal managed imports of a source and its consumer: each stands where it was",
     [](Assembly& a) {
       // Equal managed imports are not merged: each stays where its own tree puts it, which gives
       // two import os lines.
       auto root = a.place(a.add_template("velmora_pyimport(module=os)\nvelmora_hole(body)\n"), true);
       a.fill(kBlock, root, "body", "velmora_pyimport(module=os)\nx = os.sep\n");
     },
     "import os\nimport os\nx = os.sep\n"},
    {"identifier overlay renames spliced code",
     [](Assembly& a) {
       auto root = a.place(a.add_template("value__velmora_arg__ = 1\nvelmora_hole(body)\n"), true);
       a.fill(kBlock, root, "body", "print(value__velmora_arg__)\n");
       // The overlay names the record "value" and carries the label "renamed". Every
       // value__velmora_arg__, in the template and in the spliced source alike, becomes renamed.
       a.overlay("identifier", "renamed", root, "value");
     },
     "renamed = 1\nprint(renamed)\n"},
    {"a rename that makes a marker statement of spliced code",
     [](Assembly& a) {
       auto root = a.place(a.add_template("velmora_hole(body)\nname__velmora_arg__ = 0\n"), true);
       a.fill(kBlock, root, "body", "name__velmora_arg__(1)\n");
       // After the rename, the spliced call becomes velmora_pass(1), a marker statement, and is
       // dropped. The assignment target keeps the new name, since only the call form lowers away.
       a.overlay("identifier", "velmora_pass", root, "name");
     },
     "velmora_pass = 0\n"},
    {"external literal with a ref, bound in spliced code",
     [](Assembly& a) {
       auto root = a.place(a.add_template("velmora_bind_external(conf)\nvelmora_hole(body)\n"), true);
       a.fill(kBlock, root, "body", "print(conf)\n");
       // This is the first overlay row, index 0, so the externals entry below gives it
       // velmora_ref('a.b'). The spliced conf reads a.b, and the bind statement leaves no trace.
       a.overlay("external", "conf", root, "conf");
     },
     "print(a.b)\n",
     {{0, "velmora_ref('a.b')"}}},
    {"elif clauses in edge order, then the former else part",
     [](Assembly& a) {
       auto root = a.place(
           a.add_template("if a:\n    x = 1\nelif velmora_elif(more):\n    pass\nelse:\n    x = 3\n"), true);
       // The trailing number orders the edges. This fill gets 2 and the next one gets 1, so the b
       // clause comes before the c clause although it is added later. The velmora_pass(y)
       // statement lowers away, and else stays last.
       a.fill(kClause, root, "more", "def velmora_elif():\n    velmora_pass(y)\n    if c:\n        x = velmora_ref('m.n')\n",
              2);
       // The placeholder clause's pass body does not survive; only the productions' if tests and
       // bodies become elif clauses.
       a.fill(kClause, root, "more", "def velmora_elif():\n    if b:\n        x = 2\n", 1);
     },
     "if a:\n    x = 1\nelif b:\n    x = 2\nelif c:\n    x = m.n\nelse:\n    x = 3\n"},
    {"funcargs and an expression into one positional hole",
     [](Assembly& a) {
       auto root = a.place(a.add_template("f(1, *velmora_hole(rest))\n"), true);
       // velmora_funcargs(2, 3) spreads into two positional arguments, while the second fill's
       // expression becomes a single argument, g(p.q), after them in edge order.
       a.fill(kCallArguments, root, "rest", "velmora_funcargs(2, 3)\n");
       a.fill(kCallArguments, root, "rest", "g(velmora_ref('p.q'))\n");
     },
     "f(1, 2, 3, g(p.q))\n"},
    {"a dict display into a keyword hole",
     [](Assembly& a) {
       auto root = a.place(a.add_template("f(**velmora_hole(kw))\n"), true);
       // Each key of the dict display becomes a keyword argument: {'k': …} turns into k=p.q.
       a.fill(kCallArguments, root, "kw", "{'k': velmora_ref('p.q')}\n");
     },
     "f(k=p.q)\n"},
    {"parameters of two productions",
     [](Assembly& a) {
       auto root = a.place(a.add_template("def run(a, extra__velmora_param_hole__):\n    return a\n"), true);
       // The parameters of both velmora_params defs join run's list. The plain ones come in edge
       // order (b, then c=1), and the star parameter *args goes after them, as expected shows.
       a.fill(kParameters, root, "extra", "def velmora_params(b, *args):\n    pass\n");
       a.fill(kParameters, root, "extra", "def velmora_params(c=1):\n    pass\n");
     },
     "def run(a, b, c=1, *args):\n    return a\n"},
    {"the located production, not what its path names after the source's passes",
     [](Assembly& a) {
       auto root = a.place(a.add_template("x = velmora_hole(value)\n"), true);
       // The expression taken is the located f(y); the velmora_export(y) statement ahead of it
       // does not reach the consumer.
       a.fill(kExpression, root, "value", "velmora_export(y)\nf(y)\n");
     },
     "x = f(y)\n"},
    {"a block hole filled before the source's elif production",
     [](Assembly& a) {
       auto root = a.place(a.add_template("if a:\n    pass\nelif velmora_elif(more):\n    pass\n"), true);
       // Only the elif production is spliced, so s = 1 and t = 2, filled into the source's own
       // block hole, appear nowhere in the result.
       auto source = a.fill(kClause, root, "more", "velmora_hole(setup)\ndef velmora_elif():\n    if b:\n        y = 1\n");
       a.fill(kBlock, source, "setup", "s = 1\nt = 2\n");
     },
     "if a:\n    pass\nelif b:\n    y = 1\n"},
    {"one source feeding two holes",
     [](Assembly& a) {
       auto root = a.place(a.add_template("velmora_hole(first)\nx = 0\nvelmora_hole(second)\n"), true);
       auto shared = a.fill(kBlock, root, "first", "def f():\n    velmora_hole(inner)\n");
       // The same source also fills the second hole. Both places get the whole subtree, inner fill
       // included, so f appears twice with return a.b.
       a.edge(kBlock, root, "second", shared);
       a.fill(kBlock, shared, "inner", "return velmora_ref('a.b')\n");
     },
     "def f():\n    return a.b\nx = 0\ndef f():\n    return a.b\n"},
    {"an expression chain",
     [](Assembly& a) {
       auto root = a.place(a.add_template("x = f(velmora_hole(arg))\n"), true);
       auto middle = a.fill(kExpression, root, "arg", "g(velmora_hole(arg), velmora_ref('k.l'))\n");
       // Expression holes nest: m.n fills g's hole, then the whole g(…) call fills f's hole.
       a.fill(kExpression, middle, "arg", "velmora_ref('m.n')\n");
     },
     "x = f(g(m.n, k.l))\n"},
    {"a default block whose hole is filled with nothing",
     [](Assembly& a) {
       auto root = a.place(a.add_template("while x:\n    x -= 1\n    with velmora_hole(a) as velmora_fallback:\n"
                                          "        velmora_hole(b)\n"),
                           true);
       // Hole a gets no edge and b's only statement lowers away. The whole with statement is then
       // dropped, leaving the loop with just x -= 1.
       a.fill(kBlock, root, "b", "velmora_export(y)\n");
     },
     "while x:\n    x -= 1\n"},
    {"a managed import beside a source's dotted import of its module",
     [](Assembly& a) {
       auto root = a.place(a.add_template("velmora_pyimport(module=os)\nvelmora_hole(body)\n"), true);
       // A source's dotted import of the same module is neither merged nor renamed; it stands
       // after the managed import.
       a.fill(kBlock, root, "body", "import os.path\nprint(os.path.sep)\n");
     },
     "import os\nimport os.path\nprint(os.path.sep)\n"},
    {"a consumer's own form around a spliced expression",
     [](Assembly& a) {
       auto root = a.place(a.add_template("velmora_hole(fn)(1)\n"), true);
       // The ref makes the consumer's call velmora_pass(1), a marker statement that lowers away,
       // so the tree is empty.
       a.fill(kExpression, root, "fn", "velmora_ref('velmora_pass')\n");
     },
     ""},
};

// Each case is materialized twice: once stepping over what the sources already lowered and once
// walking whole trees. The two dumps must agree before the result is checked against the expected
// source.
TEST(OccurrenceMaterializer, CompositionsGiveTheExpectedTree) {
  for (const Composition& composition : kCompositions) {
    SCOPED_TRACE(composition.name);
    Assembly assembly;
    composition.build(assembly);
    // The last argument chooses whether the passes skip the sources' lowered runs.
    FinishedTree skipping = assembly.materialize(0, composition.externals, true);
    FinishedTree walking = assembly.materialize(0, composition.externals, false);
    EXPECT_EQ(testing::dump(skipping.module), testing::dump(walking.module));
    EXPECT_TREE(skipping.module, composition.expected);
  }
}

TEST(OccurrenceMaterializer, LongChainsNeedNoNativeStack) {
  // 20,000 sources, each filling the hole of the one before, at module level
  // and nested in a def (a tree far deeper than any parsed one).
  for (const char* level : {"x = 1\nvelmora_hole(next)\n", "def f():\n    velmora_hole(next)\n"}) {
    Assembly assembly;
    std::uint64_t template_id = assembly.add_template(level);
    std::uint64_t previous = assembly.place(template_id, true);
    // Each new occurrence of the same template fills the hole of the one before, so the chain ends
    // with one hole left open.
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t next = assembly.place(template_id);
      assembly.edge(kBlock, previous, "next", next);
      previous = next;
    }
    FinishedTree tree = assembly.materialize();
    std::size_t statements = tree.module.body.size();
    // At module level, 20,001 occurrences each give x = 1, plus the one open hole: 20,002
    // statements. In the def form, everything nests under a single def f.
    EXPECT_EQ(statements, level[0] == 'x' ? 20002u : 1u);  // the last hole stays
  }
}

TEST(OccurrenceMaterializer, SmallTreesTakeNoBlockEach) {
  // A star of many one-line sources: their copies share the blocks of one
  // arena, which the finished tree keeps, instead of starting a block each.
  constexpr std::size_t kLeaves = 2000;
  Assembly assembly;
  auto root = assembly.place(assembly.add_template("velmora_hole(body)\n"), true);
  std::uint64_t leaf = assembly.add_template("x = 1\n");
  // Each of the 2000 one-line leaves is its own occurrence, edged into the root's single hole in
  // turn.
  for (std::size_t i = 0; i < kLeaves; ++i) assembly.edge(kBlock, root, "body", assembly.place(leaf));
  FinishedTree tree = assembly.materialize();
  ASSERT_EQ(tree.module.body.size(), kLeaves);
  // The 2000 leaves plus the root give 2001 occurrences.
  EXPECT_EQ(tree.occurrences, kLeaves + 1);
  std::size_t reserved = tree.module.arena->bytes_reserved();
  for (const auto& arena : tree.adopted) reserved += arena->bytes_reserved();
  // The bound is 2000 × 2048 = 4,096,000 bytes, summed over the module's arena and every adopted
  // one, which is half of what 4096 bytes per leaf would need.
  EXPECT_LT(reserved, kLeaves * 2048);  // a block of the smallest size each would be 4096
}

TEST(OccurrenceMaterializer, CyclesAndUnusableOccurrences) {
  Assembly assembly;
  auto root = assembly.place(assembly.add_template("velmora_hole(body)\n"), true);
  auto child = assembly.fill(kBlock, root, "body", "velmora_hole(body)\n");
  // root → child → root closes a cycle, and materializing from either end must report it rather
  // than loop.
  assembly.edge(kBlock, child, "body", root);
  EXPECT_EQ(error_of([&] { assembly.materialize(); }), "cycle detected while materializing native occurrence graph");
  EXPECT_EQ(error_of([&] { assembly.materialize(child); }),
            "cycle detected while materializing native occurrence graph");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Random assemblies of templates that nest holes, managed imports, markers,
// refs, fallbacks and names to bind: skipping what the sources lowered never
// changes the result, nor the error.
TEST(OccurrenceMaterializer, SkippingLoweredSourcesChangesNothing) {
  // Only the first eight templates hold a hole, and next(8) draws the root from among them, so the
  // root can always be filled. The last two are leaves that read names and refs.
  const char* const kTemplates[] = {
      "velmora_hole(h)\nx = velmora_ref('os.path')\n",
      "def f(value):\n    velmora_hole(h)\n    return velmora_pass(value)\n",
      "velmora_pyimport(module=json)\nvelmora_hole(h)\njson = 2\n",
      "velmora_pyimport(module=json)\nprint(json.dumps(1))\nvelmora_hole(h)\n",
      "name__velmora_arg__ = 1\nvelmora_hole(h)\nvelmora_export(name__velmora_arg__)\n",
      "with velmora_hole(h) as velmora_fallback:\n    y = velmora_ref('a.b')\n",
      "velmora_bind_external(conf)\nif conf:\n    velmora_hole(h)\n",
      "class C:\n    velmora_pyimport(module=os, as_=osmod)\n    velmora_hole(h)\n",
      "velmora_ref('json')._ = velmora_import(z)\n",
      "print(name__velmora_arg__, conf)\n",
  };
  // A fixed seed makes every round the same on each run. The multiply-add wraps modulo 2^32 in the
  // unsigned type, and next(bound) takes the bits from 16 up, reduced to 0 … bound-1.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Assembly assembly;
    std::vector<std::uint64_t> templates;
    for (const char* source : kTemplates) templates.push_back(assembly.add_template(source));
    // open is a worklist of the occurrences whose records still have to be visited; it grows as
    // sources are placed.
    std::vector<std::uint64_t> open{assembly.place(templates[next(8)], true)};
    ExternalLiteralMap externals;
    // A new target is taken only while fewer than 12 occurrences exist, but the target being
    // filled can still push the count past 12.
    for (std::size_t i = 0; i < open.size() && assembly.state.occurrences.size() < 12; ++i) {
      const std::uint64_t target = open[i];
      const NativeTemplate& row = assembly.engine.templates[assembly.state.occurrences[target].template_id];
      for (std::uint64_t record = 0; record < row.records.size(); ++record) {
        const std::string& kind = row.records[record].inventory_kind;
        if (kind == "hole.block") {
          // The root (occurrence 0) gets one to three fills, and every other hole gets zero to
          // two. Edge order is drawn from 0 to 2, so ties occur.
          for (std::uint32_t fills = next(3) + (target == 0); fills > 0; --fills) {
            std::uint64_t source = assembly.place(templates[next(std::size(kTemplates))]);
            append_edge_row(assembly.state, RecordRef{target, record}, source, kBlock, std::int64_t(next(3)));
            open.push_back(source);
          }
        } else if (kind == "identifier.demand" && next(2)) {
          // The label is either a marker name, which can turn a statement into a marker, or a
          // plain name.
          assembly.state.overlays.push_back(OverlayRow{"identifier", next(2) ? "velmora_pass" : "bound",
                                                       RecordRef{target, record}});
        } else if (kind == "external.bind" && next(2)) {
          // The key is taken before push_back, so it is the index the new overlay row gets.
          externals[assembly.state.overlays.size()] = next(2) ? "velmora_ref('m.n')" : "settings";
          assembly.state.overlays.push_back(OverlayRow{"external", "conf", RecordRef{target, record}});
        }
      }
    }
    // error_of turns a thrown error into its message and gives "no error" otherwise. Both modes
    // must fail alike, or both succeed.
    std::string skipping = error_of([&] { testing::dump(assembly.materialize(0, externals, true).module); });
    std::string walking = error_of([&] { testing::dump(assembly.materialize(0, externals, false).module); });
    EXPECT_EQ(skipping, walking);
    // The trees are compared only when both runs succeeded; materialize is run again for this.
    if (skipping == "no error") {
      EXPECT_EQ(testing::dump(assembly.materialize(0, externals, true).module),
                testing::dump(assembly.materialize(0, externals, false).module));
    }
  }
}

}  // namespace
}  // namespace velmora
