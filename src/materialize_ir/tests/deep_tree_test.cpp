// Trees far deeper than the parser makes (edits can nest without bound): every
// walk ends in a schema error before the thread's stack runs out.
#include <gtest/gtest.h>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/passes/source_text_places.h"
#include "materialize_ir/tests/test_support.h"
#include "pyparse/tests/run_on_thread.h"

namespace velmora {
namespace {

using testing::error_of;

constexpr int kDepth = 200000;
constexpr const char* kTooDeep = "template source nests too deeply to walk";

pyparse::NameExpr* name(pyparse::Arena& arena, const char* id) {
  auto* node = make_node<pyparse::NameExpr>(arena, pyparse::ExprKind::Name);
  node->id = id;
  return node;
}

// x = f(f(f(...x...)))
pyparse::Module deep_expression() {
  pyparse::Module module;
  pyparse::Arena& arena = *module.arena;
  pyparse::Expr* value = name(arena, "x");
  for (int i = 0; i < kDepth; ++i) {
    auto* call = make_node<pyparse::CallExpr>(arena, pyparse::ExprKind::Call);
    call->func = name(arena, "f");
    call->args.push_back(arena, value);
    value = call;
  }
  auto* assign = make_node<pyparse::AssignStmt>(arena, pyparse::StmtKind::Assign);
  assign->targets.push_back(arena, name(arena, "x"));
  assign->value = value;
  module.body.push_back(arena, assign);
  return module;
}

// if a: if a: ... pass
pyparse::Module deep_statements() {
  pyparse::Module module;
  pyparse::Arena& arena = *module.arena;
  pyparse::Stmt* statement = make_node<pyparse::SimpleStmt>(arena, pyparse::StmtKind::Pass);
  for (int i = 0; i < kDepth; ++i) {
    auto* branch = make_node<pyparse::IfStmt>(arena, pyparse::StmtKind::If);
    branch->test = name(arena, "a");
    branch->body.push_back(arena, statement);
    statement = branch;
  }
  module.body.push_back(arena, statement);
  return module;
}

TEST(DeepTrees, EveryWalkFailsCleanly) {
  pyparse::Module expression = deep_expression();
  pyparse::Module statements = deep_statements();
  ExternalLiteral literal = parse_external_literal("L");
  // On a thread with a stack of the usual 8 MiB: the main thread's may be unlimited.
  pyparse::testing::run_on_thread(8 << 20, [&] {
    for (pyparse::Module* module : {&expression, &statements}) {
      pyparse::Arena& arena = *module->arena;
      EXPECT_EQ(error_of([&] { rename_identifier_in_statements(module->body, arena, "x", "y"); }), kTooDeep);
      EXPECT_EQ(error_of([&] { lower_literal_refs_in_statements(module->body, arena); }), kTooDeep);
      EXPECT_EQ(error_of([&] { bind_external_in_statements(module->body, arena, "x", *literal.expression); }),
                kTooDeep);
    }
    // Made by hand, like nodes the passes make: no statement stands in a source.
    const SourceTextPlaces no_source("");
    EXPECT_EQ(error_of([&] {
                lower_marker_statements(statements.body, *statements.arena,
                                        LoweringContext{no_source, testing::some_builtins()});
              }),
              kTooDeep);
    EXPECT_EQ(error_of([&] { find_parameter_hole_function(statements.body, "h"); }), kTooDeep);
  });
}

}  // namespace
}  // namespace velmora
