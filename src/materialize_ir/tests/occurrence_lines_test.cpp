// Where the statements of an occurrence's tree stand, as its marker lowering
// sees them: its own, those spliced from its sources (runs not yet expanded,
// or inlined), those nested in them, and those the passes make.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/tests/assembly_fixture.h"

namespace velmora {
namespace {

using pyparse::Seq;
using pyparse::Stmt;
using testing::Assembly;
using testing::kBlock;
using testing::kClause;

// The assignments and defs of `name` anywhere in the tree, runs included.
std::vector<const Stmt*> bindings_of(const Seq<Stmt*>& statements, const LoweredRuns& runs, std::string_view name) {
  std::vector<const Stmt*> found;
  std::vector<const Seq<Stmt*>*> pending{&statements};
  while (!pending.empty()) {
    const Seq<Stmt*>& list = *pending.back();
    pending.pop_back();
    runs.for_each_statement(list, [&](Stmt* statement) {
      if (statement->kind == pyparse::StmtKind::FunctionDef) {
        if (pyparse::as<pyparse::FunctionDefStmt>(statement)->name == name) found.push_back(statement);
      } else if (statement->kind == pyparse::StmtKind::Assign) {
        const pyparse::Expr* target = pyparse::as<pyparse::AssignStmt>(statement)->targets[0];
        if (pyparse::as<pyparse::NameExpr>(target)->id == name) found.push_back(statement);
      }
      for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.push_back(&suite); });
    });
  }
  return found;
}

TEST(OccurrenceLines, AStatementStandsInTheSourceOfTheTemplateItCameFrom) {
  Assembly a;
  auto root = a.place(a.add_template("velmora_hole(first)\nz = 0\nif c:\n    pass\nelif velmora_elif(more):\n"
                                     "    pass\nvelmora_hole(second)\n"),
                      true);
  // One source in two holes: the use that is not its last takes a copy.
  auto shared = a.fill(kBlock, root, "first", "\n\ndef s():\n    inner = 1\nvelmora_hole(deeper)\n");
  a.edge(kBlock, root, "second", shared);
  a.fill(kBlock, shared, "deeper", "\n\n\n\n\nt = 5\n");
  a.fill(kClause, root, "more", "def velmora_elif():\n\n    if b:\n        y = 1\n");

  const struct {
    const char* name;
    std::uint64_t line;
    std::size_t places;
  } cases[] = {
      {"z", 2, 1},      // the occurrence's own
      {"s", 3, 2},      // spliced, in both holes
      {"inner", 4, 2},  // nested in a spliced statement
      {"t", 6, 2},      // spliced into a source: a run inside a run, inlined before the source is
      {"y", 4, 1},      // the body of an elif clause
  };
  // As spliced, the runs stand unexpanded when the consumer's markers are
  // lowered; walking whole trees, every tree is expanded first.
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "runs as spliced" : "runs expanded");
    MaterializeOptions options;
    options.skip_lowered_sources = skip;
    int roots = 0;
    options.before_marker_lowering = [&](const Seq<Stmt*>& statements, const LoweredRuns& runs,
                                         const StatementLines& lines) {
      if (bindings_of(statements, runs, "z").empty()) return;  // a source's own lowering
      ++roots;
      for (const auto& c : cases) {
        const std::vector<const Stmt*> found = bindings_of(statements, runs, c.name);
        EXPECT_EQ(found.size(), c.places) << c.name;
        for (const Stmt* statement : found) EXPECT_EQ(lines.line_of(*statement), c.line) << c.name;
      }
      pyparse::Arena arena;
      EXPECT_EQ(lines.line_of(*make_node<pyparse::SimpleStmt>(arena, pyparse::StmtKind::Pass)), 1u) << "made by a pass";
    };
    materialize_occurrence_tree(a.engine, a.state, root, {}, options);
    EXPECT_EQ(roots, 1);
  }
}

}  // namespace
}  // namespace velmora
