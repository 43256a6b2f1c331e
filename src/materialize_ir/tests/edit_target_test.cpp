// Several edits into one tree: targets resolved before the first edit keep
// naming the node their path named, and a target an earlier edit removed is
// refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "materialize_ir/edits/call_argument_splice.h"
#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;
using testing::statements_for;
using testing::expression_for;
using testing::call_arguments_for;
using testing::parameters_for;





// The block hole is body[0] and the expression hole is body[1]/value; splicing two statements at
// body[0] moves the assignment to body[2], so the path body[1] then names "b = 2".
constexpr const char* kBlockThenExpression = "velmora_hole(steps)\nx = velmora_hole(v)\n";

TEST(EditTargets, ExpressionEditAfterABlockSpliceFindsItsHole) {
  pyparse::Module module = testing::parse(kBlockThenExpression);
  // The block target is given the path of the marker call, body[0]/value, and
  // marker_statement_path turns it into a statement path.
  StatementTarget block = resolve_statement_splice(module, marker_statement_path("body[0]/value"));
  // Resolved before any edit, this target still names the hole in "x = velmora_hole(v)" after the
  // splice moves that statement from body[1] to body[2].
  ExpressionTarget value = resolve_expression_replacement(module, "body[1]/value");
  splice_statements(module, block, statements_for(module, "a = 1\nb = 2\n"));
  replace_expression(module, value, expression_for(module, "filled\n"));
  EXPECT_TREE(module, "a = 1\nb = 2\nx = filled\n");

  // The path alone, taken after the splice, names a spliced statement.
  pyparse::Module stale = testing::parse(kBlockThenExpression);
  // These path-based edits resolve each path only when they run, so the second edit sees the tree
  // the first one left.
  splice_statements_at_path(stale, "body[0]", statements_for(stale, "a = 1\nb = 2\n"));
  replace_expression_at_path(stale, "body[1]/value", expression_for(stale, "filled\n"));
  // The hole is never filled: body[1]/value named the value of "b = 2", which was replaced
  // instead.
  EXPECT_TREE(stale, "a = 1\nb = filled\nx = velmora_hole(v)\n");
}

TEST(EditTargets, TwoVariadicHolesOfOneCall) {
  pyparse::Module module = testing::parse("f(*velmora_hole(a), *velmora_hole(b))\n");
  CallArgumentTarget first = resolve_call_argument_target(module, "body[0]/value/args[0]");
  // This target is resolved through the starred argument's inner call, but the expected "f(p, q,
  // r)" shows it still replaces the whole starred argument.
  CallArgumentTarget second = resolve_call_argument_target(module, "body[0]/value/args[1]/value");
  splice_call_arguments(module, first, call_arguments_for(module, "p, q").positional, {});
  splice_call_arguments(module, second, call_arguments_for(module, "r").positional, {});
  EXPECT_TREE(module, "f(p, q, r)\n");

  // The other order gives the same call.
  module = testing::parse("f(*velmora_hole(a), *velmora_hole(b))\n");
  first = resolve_call_argument_target(module, "body[0]/value/args[0]");
  // Splicing the later hole first leaves the earlier hole at args[0], so the first target stays at
  // that index; the result must still match the first order.
  second = resolve_call_argument_target(module, "body[0]/value/args[1]");
  splice_call_arguments(module, second, call_arguments_for(module, "r").positional, {});
  splice_call_arguments(module, first, call_arguments_for(module, "p, q").positional, {});
  EXPECT_TREE(module, "f(p, q, r)\n");
}

TEST(EditTargets, TwoParameterHolesOfOneDef) {
  pyparse::Module module = testing::parse("def f(a__velmora_param_hole__, b__velmora_param_hole__): pass\n");
  // The second argument is the parameter's name without its hole suffix.
  ParameterHoleTarget first = resolve_parameter_hole(module, "body[0]/args/args[0]", "a");
  ParameterHoleTarget second = resolve_parameter_hole(module, "body[0]/args/args[1]", "b");
  splice_parameters(module, first, parameters_for(module, "x, y"));
  // The first splice replaced one parameter with two, moving b's hole from args[1] to args[2], and
  // the target still finds it.
  splice_parameters(module, second, parameters_for(module, "z"));
  EXPECT_TREE(module, "def f(x, y, z): pass\n");
}

TEST(EditTargets, ATargetRemovedByAnEarlierEditIsRefused) {
  pyparse::Module module = testing::parse("velmora_hole(velmora_hole(v))\ny = 1\n");
  StatementTarget block = resolve_statement_splice(module, "body[0]");
  // This hole lies inside the statement that the block splice below replaces.
  ExpressionTarget inner = resolve_expression_replacement(module, "body[0]/value/args[0]");
  splice_statements(module, block, statements_for(module, "a\n"));
  // attached reports whether the target's node is still reachable in the module; here the splice
  // removed it.
  EXPECT_FALSE(inner.links.attached(module));
  EXPECT_EQ(error_of([&] { replace_expression(module, inner, expression_for(module, "z\n")); }),
            "native edit target was removed by an earlier edit");
  // The refused edit leaves the tree exactly as the splice made it.
  EXPECT_TREE(module, "a\ny = 1\n");

  module = testing::parse("x = f(g(h))\n");
  ExpressionTarget outer = resolve_expression_replacement(module, "body[0]/value");
  // The nested target lies inside the outer value, so replacing outer with k removes it.
  ExpressionTarget nested = resolve_expression_replacement(module, "body[0]/value/args[0]/args[0]");
  replace_expression(module, outer, expression_for(module, "k\n"));
  EXPECT_EQ(error_of([&] { replace_expression(module, nested, expression_for(module, "z\n")); }),
            "native edit target was removed by an earlier edit");

  // A statement target spliced away, then used again.
  module = testing::parse("if a:\n    velmora_hole(x)\n");
  StatementTarget twice = resolve_statement_splice(module, "body[0]/body[0]");
  splice_statements(module, twice, statements_for(module, "b\n"));
  // A statement target works once: after its splice the marker statement is gone, and a second
  // splice is refused.
  EXPECT_EQ(error_of([&] { splice_statements(module, twice, statements_for(module, "c\n")); }),
            "native edit target was removed by an earlier edit");
  EXPECT_TREE(module, "if a:\n    b\n");
}

TEST(EditTargets, DeepestSplicesFirstKeepEveryTargetInPlace) {
  // Five holes at three depths: a module statement, a def parameter, a statement in the def body,
  // and a starred argument and a plain argument of one call.
  pyparse::Module module = testing::parse(
      "velmora_hole(a)\n"
      "def f(p__velmora_param_hole__):\n"
      "    velmora_hole(b)\n"
      "    return g(*velmora_hole(c), velmora_hole(d))\n");
  StatementTarget a = resolve_statement_splice(module, "body[0]");
  StatementTarget b = resolve_statement_splice(module, "body[1]/body[0]");
  ParameterHoleTarget p = resolve_parameter_hole(module, "body[1]/args/args[0]", "p");
  CallArgumentTarget c = resolve_call_argument_target(module, "body[1]/body[1]/value/args[0]");
  ExpressionTarget d = resolve_expression_replacement(module, "body[1]/body[1]/value/args[1]");
  std::string many;
  std::string indented;
  for (int i = 0; i < 50; ++i) {
    many += fmt::format("s{}\n", i);
    indented += fmt::format("    s{}\n", i);
  }
  // Fifty statements spliced at b move the return from body[1]/body[1] to body[1]/body[50], yet
  // the targets c and d resolved earlier still hold.
  splice_statements(module, b, statements_for(module, many));
  splice_statements(module, a, statements_for(module, "import os\n"));
  splice_parameters(module, p, parameters_for(module, "q"));
  splice_call_arguments(module, c, call_arguments_for(module, "*r").positional, {});
  replace_expression(module, d, expression_for(module, "t\n"));
  // indented holds the same fifty statements, each with the four-space indent of f's body.
  EXPECT_TREE(module, fmt::format("import os\ndef f(q):\n{}    return g(*r, t)\n", indented));
}

}  // namespace
}  // namespace velmora
