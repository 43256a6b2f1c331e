// Parameter holes: the direct path, the fallback by name, the tail merge.
#include <gtest/gtest.h>

#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;
using testing::parameters_for;

// A def, the splice's locator, the parameters spliced, and the def or the
// error that comes of it.
struct SpliceCase {
  const char* source;
  const char* locator;
  const char* spliced;
  const char* expected;
};

TEST(ParameterSplice, FillsTheHoleAndMergesTheTail) {
  const SpliceCase cases[] = {
      {"def f(a, opts__velmora_param_hole__, b): pass\n", "body[0]/args/args[1]", "x, y, *rest, k",
       "def f(a, x, y, b, *rest, k): pass\n"},
      {"def f(a, opts__velmora_param_hole__): pass\n", "body[0]/args/args[1]", "x=1, /, y=2, *, k=3, **kw",
       "def f(a, x=1, y=2, *, k=3, **kw): pass\n"},
      {"def f(a, opts__velmora_param_hole__, b): pass\n", "body[0]/args/args[1]", "", "def f(a, b): pass\n"},
      {"def f(opts__velmora_param_hole__, /, b): pass\n", "body[0]/args/posonlyargs[0]", "x, y",
       "def f(x, y, /, b): pass\n"},
      // The direct path replaces the parameter it names, hole or not.
      {"def f(a, opts__velmora_param_hole__, c): pass\n", "body[0]/args/args[2]", "x", "def f(a, opts__velmora_param_hole__, x): pass\n"},
      // Through suites.
      {"class C:\n    if t:\n        def m(self, opts__velmora_param_hole__): pass\n", "body[0]/body[0]/body[0]/args/args[1]",
       "x", "class C:\n    if t:\n        def m(self, x): pass\n"},
      // A stale locator falls back to the hole found by name; a keyword-only
      // hole takes only the keyword-only parameters.
      {"x = 1\ndef f(a, *, opts__velmora_param_hole__): pass\n", "body[0]/args/args[0]", "p, *, k, **kw",
       "x = 1\ndef f(a, *, k, **kw): pass\n"},
      {"def f(a, *, opts__velmora_param_hole__): pass\n", "body[7]/args/args[0]", "p, *, k",
       "def f(a, *, k): pass\n"},
      // The fallback searches depth first, a def before its body.
      {"def outer(opts__velmora_param_hole__):\n    def inner(opts__velmora_param_hole__): pass\n",
       "body[3]/args/args[0]", "x",
       "def outer(x):\n    def inner(opts__velmora_param_hole__): pass\n"},
      {"try:\n    pass\nexcept E:\n    async def g(opts__velmora_param_hole__): pass\n", "opts", "x",
       "try:\n    pass\nexcept E:\n    async def g(x): pass\n"},
      // Keyword-only parameters take defaults in any order; a keyword-only
      // hole drops the positional parameters, which then repeat no name.
      {"def f(*, opts__velmora_param_hole__, b): pass\n", "opts", "*, a=1", "def f(*, a=1, b): pass\n"},
      {"def f(a, *, opts__velmora_param_hole__): pass\n", "opts", "a, *, k", "def f(a, *, k): pass\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    splice_parameters_at_hole(module, c.locator, "opts", parameters_for(module, c.spliced));
    EXPECT_TREE(module, c.expected);
  }
  // A hole not filled yet is left out of the checks below: its filling
  // changes nothing of which of the others follow which.
  pyparse::Module module = testing::parse("def f(h__velmora_param_hole__, g__velmora_param_hole__, c=3): pass\n");
  splice_parameters_at_hole(module, "h", "h", parameters_for(module, "x=1"));
  splice_parameters_at_hole(module, "g", "g", parameters_for(module, "y=2"));
  EXPECT_TREE(module, "def f(x=1, y=2, c=3): pass\n");
}

// Checked before the tree changes: the path and the hole, then what CPython
// would refuse of the def's parameters once the hole is filled, in its words.
TEST(ParameterSplice, ErrorsLeaveTheTreeAsItWas) {
  constexpr const char* kDefaultFollows = "parameter without a default follows parameter with a default";
  const SpliceCase cases[] = {
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args", "x", "native parameter splice expected args/args[index] path"},
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args/args[0]/x", "x",
       "native parameter splice expected args/args[index] path"},
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args/args", "x", "parameter splice segment requires an index"},
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args/args[1]", "x", "native parameter arg index is out of range"},
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args/posonlyargs[0]", "x",
       "native parameter posonly index is out of range"},
      {"def f(*, h__velmora_param_hole__): pass\n", "body[0]/args/kwonlyargs[0]", "x",
       "native parameter splice does not support `kwonlyargs`"},
      {"x = 1\ndef f(a): pass\n", "body[4]/args/args[0]", "x",
       "native parameter splice could not find matching parameter hole"},
      {"def f(h__velmora_param_hole__): pass\n", "body[0]/args/args[-1]", "x", "invalid native AST path index `args[-1]`"},
      {"def handler(h__velmora_param_hole__, request): pass\n", "body[0]/args/args[0]", "verbose=False",
       kDefaultFollows},
      {"def f(a=1, h__velmora_param_hole__=None): pass\n", "body[0]/args/args[1]", "b", kDefaultFollows},
      {"def f(h__velmora_param_hole__, /, b): pass\n", "body[0]/args/posonlyargs[0]", "x=1", kDefaultFollows},
      // Both: the parser's refusal comes first.
      {"def f(h__velmora_param_hole__, a): pass\n", "h", "a=1", kDefaultFollows},
      {"def handler(h__velmora_param_hole__, request): pass\n", "h", "request",
       "duplicate argument 'request' in function definition"},
      {"def f(h__velmora_param_hole__, *args): pass\n", "h", "args", "duplicate argument 'args' in function definition"},
      {"def f(a, h__velmora_param_hole__, *, k): pass\n", "h", "*, k", "duplicate argument 'k' in function definition"},
      {"def f(h__velmora_param_hole__): pass\n", "h", "a, **a", "duplicate argument 'a' in function definition"},
      {"def f(*, h__velmora_param_hole__, k): pass\n", "h", "*, k=1", "duplicate argument 'k' in function definition"},
      // The first name met twice, in CPython's order: positional, keyword-only, `*`, `**`.
      {"def f(h__velmora_param_hole__, b, *, a): pass\n", "h", "a, b", "duplicate argument 'b' in function definition"},
      {"def f(h__velmora_param_hole__, *a, b): pass\n", "h", "*, a, b", "duplicate argument 'b' in function definition"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    std::string before = testing::dump(module);
    EXPECT_EQ(error_of([&] { splice_parameters_at_hole(module, c.locator, "h", parameters_for(module, c.spliced)); }),
              c.expected)
        << c.source << " at " << c.locator << " + " << c.spliced;
    EXPECT_EQ(testing::dump(module), before);
  }
}

TEST(ParameterSplice, SecondVarargOrKwargFailsAfterTheHoleIsFilled) {
  pyparse::Module module = testing::parse("def f(a, h__velmora_param_hole__, *rest): pass\n");
  EXPECT_EQ(error_of([&] { splice_parameters_at_hole(module, "body[0]/args/args[1]", "h", parameters_for(module, "x, *more")); }),
            "native parameter splice would create multiple varargs");
  EXPECT_TREE(module, "def f(a, x, *rest): pass\n");

  module = testing::parse("def f(h__velmora_param_hole__, **kw): pass\n");
  EXPECT_EQ(error_of([&] { splice_parameters_at_hole(module, "body[0]/args/args[0]", "h", parameters_for(module, "*, k, **more")); }),
            "native parameter splice would create multiple kwargs");
  EXPECT_TREE(module, "def f(*, k, **kw): pass\n");
}

TEST(ParameterHoles, FoundByNameOnly) {
  pyparse::Module module = testing::parse(
      "def a(h): pass\n"
      "lambda h__velmora_param_hole__: 0\n"
      "class C:\n    def b(x, *, h__velmora_param_hole__): pass\n");
  EXPECT_FALSE(has_parameter_hole(*pyparse::as<pyparse::FunctionDefStmt>(module.body[0])->args, "h"));
  const pyparse::Arguments* found = find_parameter_hole_function(module.body, "h");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->args[0].parameter->arg, "x");
  EXPECT_EQ(find_parameter_hole_function(module.body, "other"), nullptr);
}

}  // namespace
}  // namespace velmora
