// Long materializations ask whether to stop: the passes every few thousand
// nodes, the occurrence walk every so many steps, a series of splices every
// so many sources. A workspace pass that is stopped leaves its tree as it was.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "materialize_ir/cpython_builtin_names.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/hygiene/binding_flow.h"
#include "materialize_ir/passes/hygiene/hygiene_record.h"
#include "materialize_ir/passes/hygiene/scope_hygiene.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/source_text_places.h"
#include "materialize_ir/tests/assembly_fixture.h"
#include "materialize_ir/tests/test_support.h"
#include "materialize_ir/workspace/workspace_pass.h"
#include "pyparse/interrupt_check.h"

namespace velmora {
namespace {

using testing::Assembly;

struct Interrupted : std::exception {};

// While it lives, the first question whether to stop throws Interrupted.
class InterruptAtFirstQuestion {
 public:
  InterruptAtFirstQuestion() { pyparse::install_interrupt_check([] { throw Interrupted(); }); }
  ~InterruptAtFirstQuestion() { pyparse::install_interrupt_check(nullptr); }
};

bool stops(const std::function<void()>& work) {
  InterruptAtFirstQuestion interrupt;
  try {
    work();
  } catch (const Interrupted&) {
    return true;
  }
  return false;
}

std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(Interrupt, PassesAskEveryFewThousandNodes) {
  // 5,000 statements of 6 nodes each; the small module is the first line of the large one.
  const std::string source = repeated("v = a + velmora_ref('b') * c\n", 5000);
  const pyparse::Module module = testing::parse(source);
  const ExternalLiteral literal = parse_external_literal("settings");
  const std::pair<const char*, std::function<void(pyparse::Module&)>> passes[] = {
      {"rename", [](pyparse::Module& m) { rename_identifier_in_statements(m.body, *m.arena, "a", "z"); }},
      {"renames",
       [](pyparse::Module& m) {
         IdentifierRenames renames;
         renames.add("a", "z");
         renames.add("c", "a");
         renames.apply(m.body, *m.arena);
       }},
      {"external", [&](pyparse::Module& m) { bind_external_in_statements(m.body, *m.arena, "c", *literal.expression); }},
      {"markers", [&](pyparse::Module& m) { testing::lower_markers(m, source); }},
      {"literal refs", [](pyparse::Module& m) { lower_literal_refs_in_statements(m.body, *m.arena); }},
      {"literal refs once", [](pyparse::Module& m) { lower_literal_refs_once(m.body, *m.arena); }},
  };
  for (const auto& [name, pass] : passes) {
    pyparse::Module copy = module.clone();
    EXPECT_TRUE(stops([&] { pass(copy); })) << name;
    pyparse::Module small = testing::parse("v = a + velmora_ref('b') * c\n");
    EXPECT_FALSE(stops([&] { pass(small); })) << name;
  }
}

TEST(Interrupt, HygieneAsksAsItDecidesAndMoves) {
  // 5,000 reads of a name whose binding moves, read before: deciding and
  // moving them asks as the walk that read them did.
  const std::string source = "os = 1\n" + repeated("if c:\n    x = os\n", 5000);
  pyparse::Module module = testing::parse(source);
  const SourceTextPlaces places(source);
  const LoweringContext context{places, cpython_builtins()};
  const std::string_view names[] = {"os"};
  const std::set<std::string> managed_targets;
  const hygiene::ModuleFacts module_facts;  // the scope holds it to the end
  ScopeHygiene scope(hygiene::ScopeCode{hygiene::ScopeKind::kModule, "", module.body, nullptr, ""}, names,
                     managed_targets, module_facts, context);
  ASSERT_TRUE(scope.collides(0));
  const pyparse::Text aliases[] = {"os__velmora_scoped_1"};
  EXPECT_TRUE(stops([&] { scope.move(aliases, *module.arena); }));
}

TEST(Interrupt, HygieneFlowAsksByTheLanesItGoesThrough) {
  // Each row copies and joins states as wide as the names that collide: a
  // few hundred rows over a hundred thousand lanes are a long stretch, though
  // the walk that drives them meets few nodes.
  auto rows = [](std::size_t lanes) {
    const std::basic_string<hygiene::Sources> initial(lanes, hygiene::kUnbound);
    hygiene::BindingFlow flow(initial);
    for (int i = 0; i < 200; ++i) {
      hygiene::BindingFlow::Fork fork = flow.fork();
      flow.bind(0, hygiene::kOwn);
      flow.next_arm(fork);
      flow.join(fork);
    }
  };
  EXPECT_TRUE(stops([&] { rows(100000); }));
  EXPECT_FALSE(stops([&] { rows(100); }));
}

TEST(Interrupt, StretchesBesideTheWalksAsk) {
  // Each grows with the template, outside any walk's count of nodes: a
  // large input asks, a small one finishes without asking.
  auto imports = [](int count) {
    return repeated("velmora_pyimport(module=json)\n", count) + "from __future__ import annotations\n";
  };
  auto names = [](int count) {
    std::vector<std::string> spelled;
    for (int i = 0; i < count; ++i) spelled.push_back(fmt::format("n{}", i));
    return spelled;
  };
  const std::pair<const char*, std::function<void(int)>> stretches[] = {
      {"tree copy",
       [](int count) {
         const pyparse::Module module = testing::parse(repeated("x = {**a, 'k': [v, w]}\n", count));
         pyparse::InterruptPoll poll(kInterruptPollNodes);
         const pyparse::Module copy = module.clone(poll);
         EXPECT_EQ(testing::dump(copy), testing::dump(module));
       }},
      {"module start",
       [&](int count) {
         const pyparse::Module module = testing::parse(imports(count));
         EXPECT_TRUE(defers_annotations(module.body, nullptr));
       }},
      {"names of interest",
       [&](int count) {
         const std::vector<std::string> spelled = names(count);
         const std::vector<std::string_view> views(spelled.begin(), spelled.end());
         const hygiene::NamesOfInterest interest(views, "");
         EXPECT_EQ(interest.find("n0", ""), 0);
       }},
      {"expansion of runs",
       [](int count) {
         pyparse::Module module = testing::parse(repeated("if c:\n    x = 1\n", count));
         LoweredRuns runs;
         pyparse::Module source = testing::parse("y = 2\n");
         module.body.push_back(*module.arena, runs.make_run(*module.arena, source.body, nullptr));
         runs.expand(module.body, *module.arena);
         EXPECT_EQ(module.body.size(), std::size_t(count) + 1);
       }},
  };
  for (const auto& [name, stretch] : stretches) {
    EXPECT_TRUE(stops([&] { stretch(5000); })) << name;
    EXPECT_FALSE(stops([&] { stretch(3); })) << name;
  }
  // Without a poll the copy asks nothing.
  const pyparse::Module module = testing::parse(repeated("x = 1\n", 5000));
  EXPECT_FALSE(stops([&] { module.clone(); }));
}

TEST(Interrupt, TheOccurrenceWalkAsks) {
  // 3,000 expression sources: the walk's own steps, and nothing spliced as a run.
  Assembly assembly;
  std::string root_source = "x = [";
  for (int i = 0; i < 3000; ++i) root_source += fmt::format("velmora_hole(v{}), ", i);
  auto root = assembly.place(assembly.add_template(root_source + "]\n"), true);
  std::uint64_t source = assembly.add_template("y\n");
  for (int i = 0; i < 3000; ++i) assembly.edge(testing::kExpression, root, fmt::format("v{}", i), assembly.place(source));
  EXPECT_TRUE(stops([&] { assembly.materialize(); }));
}

TEST(Interrupt, ASeriesOfSplicesAsks) {
  // 100 block sources spliced into one hole: a few walk steps, many runs.
  Assembly assembly;
  auto root = assembly.place(assembly.add_template("velmora_hole(b)\n"), true);
  std::uint64_t source = assembly.add_template("y = 1\n");
  for (int i = 0; i < 100; ++i) assembly.edge(testing::kBlock, root, "b", assembly.place(source));
  EXPECT_TRUE(stops([&] { assembly.materialize(); }));
  EXPECT_EQ(assembly.materialize().module.body.size(), 100u);
}

TEST(Interrupt, AStoppedWorkspacePassLeavesTheTreeAsItWas) {
  MaterializationWorkspace row{testing::parse(repeated("v = a + b\n", 5000))};
  const std::string before = testing::dump(row.tree);
  auto rename = [](pyparse::Module& tree) { return rename_identifier_in_statements(tree.body, *tree.arena, "a", "z"); };
  EXPECT_TRUE(stops([&] { run_pass_on_copy(row, rename); }));
  EXPECT_EQ(testing::dump(row.tree), before);

  // A pass's own error keeps what the pass did before it.
  row.tree = testing::parse("velmora_ref('a')\nvelmora_ref('a..b')\n");
  EXPECT_EQ(testing::error_of([&] {
              run_pass_on_copy(row, [](pyparse::Module& tree) { return lower_literal_refs_once(tree.body, *tree.arena); });
            }),
            "native literal velmora_ref path is not a valid dotted reference");
  EXPECT_TREE(row.tree, "a\nvelmora_ref('a..b')\n");

  row.tree = testing::parse("v = a\n");
  EXPECT_EQ(run_pass_on_copy(row, rename), 1u);
  EXPECT_TREE(row.tree, "v = z\n");
}

}  // namespace
}  // namespace velmora
