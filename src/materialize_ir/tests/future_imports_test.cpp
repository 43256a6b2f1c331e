// The module's leading future imports: what moves after them once the module
// is composed, and whether they make annotations text, read before lowering.
#include <gtest/gtest.h>

#include <string>

#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

void expect_placed(const char* source, const char* expected) {
  pyparse::Module module = testing::parse(source);
  testing::lower_markers(module, source);
  move_after_future_imports(module.body, *module.arena);
  EXPECT_TREE(module, expected);
}

TEST(FutureImports, ManagedImportsAndKeptMarkersFollowTheLastLeadingFutureImport) {
  expect_placed("velmora_pyimport(module=os)\nfrom __future__ import annotations\nx = 1\n",
                "from __future__ import annotations\nimport os\nx = 1\n");
  // Kept markers move with the managed imports, in their order; removed ones
  // are gone; the docstring is the first of what stays.
  expect_placed("velmora_keep(k)\n'doc'\nvelmora_pyimport(module=os)\nvelmora_comment('c')\n"
                "from __future__ import annotations\nvelmora_export(e)\nm.velmora_bind_external(b)\n"
                "from __future__ import division\nvelmora_pyimport(module=sys)\nx = 1\n",
                "'doc'\nfrom __future__ import annotations\nfrom __future__ import division\nvelmora_keep(k)\n"
                "import os\nvelmora_comment('c')\nm.velmora_bind_external(b)\nimport sys\nx = 1\n");
  // Other code before a future import ends the leading ones (a second
  // string, a relative import of a module named so, the template's own
  // import): nothing moves.
  expect_placed("velmora_pyimport(module=os)\n'doc'\n'more'\nfrom __future__ import annotations\n",
                "import os\n'doc'\n'more'\nfrom __future__ import annotations\n");
  expect_placed("velmora_pyimport(module=os)\nfrom .__future__ import a\nfrom __future__ import annotations\n",
                "import os\nfrom .__future__ import a\nfrom __future__ import annotations\n");
  expect_placed("velmora_comment('c')\nimport os\nfrom __future__ import annotations\n",
                "velmora_comment('c')\nimport os\nfrom __future__ import annotations\n");
  // Only a module's start compiles them.
  expect_placed("def f():\n    velmora_pyimport(module=os)\n    from __future__ import annotations\n",
                "def f():\n    import os\n    from __future__ import annotations\n");
}

bool defers(const char* source) {
  pyparse::Module module = testing::parse(source);
  return defers_annotations(module.body, nullptr);
}

TEST(FutureImports, TheModulesStartIsReadAsItWillStand) {
  const std::string future = "from __future__ import annotations\n";
  struct Case {
    std::string source;
    bool defers;
  };
  const Case cases[] = {
      {future, true},
      {"from __future__ import division\n", false},
      {"'doc'\nfrom __future__ import division, annotations\n", true},
      // Markers lowering keeps or removes, and managed imports, move or go.
      {"velmora_comment('c')\n" + future, true},
      {"velmora_keep(k)\nvelmora_pyimport(module=os)\n'doc'\n" + future, true},
      {"velmora_bind_external(b)\nvelmora_pass(p)\n" + future, true},
      {"from __future__ import division\nvelmora_comment('c')\n" + future, true},
      // An unfilled default block leaves its body.
      {"with velmora_hole(h) as velmora_fallback:\n    'doc'\n    velmora_pyimport(module=os)\n" + future, true},
      {"with velmora_hole(h) as velmora_fallback:\n    x = 1\n" + future, false},
      // Code ends the module's start.
      {"x = 1\n" + future, false},
      {"'doc'\n'more'\n" + future, false},
      {"velmora_hole(h)\n" + future, false},
  };
  for (const Case& c : cases) EXPECT_EQ(defers(c.source.c_str()), c.defers) << c.source;
}

TEST(FutureImports, ARunOfSplicedStatementsIsReadForWhatItHolds) {
  pyparse::Module module = testing::parse("from __future__ import annotations\n");
  LoweredRuns runs;
  auto spliced = [&](const char* source) {
    return runs.make_run(*module.arena, testing::statements_for(module, source), nullptr);
  };
  // A run holding a run, then the module's own future import.
  pyparse::Seq<pyparse::Stmt*> inner;
  inner.push_back(*module.arena, spliced("'doc'\nvelmora_comment('c')\n"));
  pyparse::Stmt* outer = runs.make_run(*module.arena, inner, nullptr);
  module.body.insert(*module.arena, 0, outer);
  EXPECT_TRUE(defers_annotations(module.body, &runs));
  module.body.insert(*module.arena, 1, spliced("x = 1\n"));
  EXPECT_FALSE(defers_annotations(module.body, &runs));
  // Read again in another consumer, the run still holds the docstring.
  pyparse::Module consumer = testing::parse("'more'\nfrom __future__ import annotations\n");
  consumer.body.insert(*consumer.arena, 0, outer);
  EXPECT_FALSE(defers_annotations(consumer.body, &runs));
  // Entered after a docstring, its own string ends the module's start.
  pyparse::Module after_docstring = testing::parse("from __future__ import annotations\n");
  after_docstring.body.insert(*after_docstring.arena, 0, outer);
  after_docstring.body.insert(*after_docstring.arena, 0, spliced("'first'\n"));
  EXPECT_FALSE(defers_annotations(after_docstring.body, &runs));
}

}  // namespace
}  // namespace velmora
