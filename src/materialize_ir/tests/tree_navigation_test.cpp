// The navigations' families of accepted fields and error texts, and the
// locator conversions.
#include <gtest/gtest.h>

#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;

// Picks the navigation family that navigate runs: an in-place expression lookup, an expression
// copy, a statement copy, an in-place call lookup, or a function's parameter production.
enum class Nav { Mutable, Copy, Statement, Call, Parameters };

// The kind reached (a parameter count for Parameters), or the error.
std::string navigate(Nav nav, const char* source, const char* path) {
  pyparse::Module module = testing::parse(source);
  // Copy, Statement and Parameters clone into `into`, which lives only for this call, so the
  // result is reduced at once to a kind name or a count.
  pyparse::Arena into;
  std::string result;
  // error_of turns schema, stale and syntax errors into text, so one string compares successes and
  // failures alike.
  std::string error = error_of([&] {
    switch (nav) {
      case Nav::Mutable: result = expression_kind_name(expression_at_path_mut(module, path)); break;
      case Nav::Copy: result = expression_kind_name(clone_expression_at_path(module.body, path, into)); break;
      case Nav::Statement: result = statement_kind_name(clone_statement_at_path(module.body, path, into)); break;
      case Nav::Call: result = expression_kind_name(call_at_path_mut(module, path)); break;
      case Nav::Parameters:
        // Only the `args` field is counted: for "def f(a, b, *c, d)" it holds a and b, giving "2",
        // because *c is the vararg and d is keyword-only.
        result = std::to_string(function_at_parameter_path(module.body, path, into)->args.size());
        break;
    }
  });
  // "no error" means the lambda finished, so `result` was set.
  return error == "no error" ? result : error;
}

// Each row gives a family, a source, a path and the expected kind, count or error text. The
// families accept different fields: only Copy accepts the root when it is a single expression
// statement, and only Copy enters `del` targets. The mutable family alone enters keyword values,
// comparators, slices and a starred value. Statement paths may enter only statement suites.
TEST(Navigation, FamiliesEnterTheirOwnFields) {
  const struct {
    Nav nav;
    const char* source;
    const char* path;
    const char* expected;
  } cases[] = {
      // Roots.
      {Nav::Copy, "f(x)\n", "", "Call"},
      {Nav::Copy, "f(x)\ng\n", ".", "expression path must resolve to an expression node"},
      {Nav::Copy, "x = 1\n", "", "expression path must resolve to an expression node"},
      {Nav::Mutable, "f(x)\n", "", "expression path cannot be the module root"},
      {Nav::Statement, "f(x)\n", "", "statement path cannot be the module root"},
      {Nav::Call, "f(x)\n", "", "call expression path cannot be the module root"},
      {Nav::Parameters, "def f(a): pass\n", "", "parameter production path must resolve to a function"},
      // Entry texts.
      {Nav::Mutable, "f(x)\n", "orelse[0]/value", "native expression path expected body segment, got `orelse`"},
      {Nav::Copy, "f(x)\n", "body/value", "body expression segment requires an index"},
      {Nav::Statement, "f(x)\n", "body[1]", "native statement body index is out of range"},
      {Nav::Call, "f(x)\n", "value", "native call path expected body segment, got `value`"},
      {Nav::Parameters, "def f(a): pass\n", "body", "body parameter segment requires an index"},
      // Del targets: copies only.
      {Nav::Copy, "del a, b\n", "body[0]/targets[1]", "Name"},
      {Nav::Mutable, "del a\n", "body[0]/targets[0]",
       "native expression path cannot enter statement field `targets` on Delete"},
      {Nav::Call, "x = f()\n", "body[0]/targets[0]", "native call path cannot enter statement field `targets` on Assign"},
      // Keyword values: the mutable family only, and only with "value".
      {Nav::Mutable, "f(k=g(1))\n", "body[0]/value/keywords[0]/value", "Call"},
      {Nav::Mutable, "f(k=g(1))\n", "body[0]/value/keywords[0]", "native keyword expression path requires a value field"},
      {Nav::Mutable, "f(k=g(1))\n", "body[0]/value/keywords[0]/value[0]",
       "native keyword expression path requires a value field"},
      {Nav::Mutable, "f(k=g(1))\n", "body[0]/value/keywords", "call keywords segment requires an index"},
      {Nav::Mutable, "f(k=g(1))\n", "body[0]/value/keywords[1]/value", "native call keyword index is out of range"},
      {Nav::Copy, "f(k=g(1))\n", "body[0]/value/keywords[0]/value", "native expression path cannot enter field `keywords` on Call"},
      // Fields only the mutable family enters.
      {Nav::Mutable, "a[b] < c\n", "body[0]/value/comparators[0]", "Name"},
      {Nav::Mutable, "a[b] < c\n", "body[0]/value/left/slice", "Name"},
      {Nav::Mutable, "f(*a)\n", "body[0]/value/args[0]/value", "Name"},
      {Nav::Copy, "a < c\n", "body[0]/value/comparators[0]", "native expression path cannot enter field `comparators` on Compare"},
      // List elements.
      {Nav::Mutable, "f(a)\n", "body[0]/value/args", "args expression segment requires an index"},
      {Nav::Mutable, "f(a)\n", "body[0]/value/args[1]", "native expression index is out of range"},
      {Nav::Copy, "f(a)\n", "body[0]/value/args", "args locator segment requires an index"},
      {Nav::Copy, "f(a)\n", "body[0]/value/args[1]", "native locator expression index is out of range"},
      {Nav::Call, "f(g(a))\n", "body[0]/value/args", "call args segment requires an index"},
      {Nav::Call, "f(g(a))\n", "body[0]/value/args[1]", "native call arg index is out of range"},
      // Calls.
      {Nav::Call, "a + f(x)\n", "body[0]/value/left", "native call path cannot enter field `left` on BinOp"},
      {Nav::Call, "a + f(x)\n", "body[0]/value", "native call path resolved to BinOp"},
      {Nav::Call, "o.m(x)(y)\n", "body[0]/value/func", "Call"},
      {Nav::Call, "def f():\n    return\n", "body[0]/body[0]/value", "return call value is missing"},
      {Nav::Mutable, "def f():\n    return\n", "body[0]/body[0]/value", "return expression value is missing"},
      // Suites.
      {Nav::Mutable, "x = 1\n", "body[0]/orelse[0]", "statement suite path does not select a body"},
      {Nav::Call, "x = 1\n", "body[0]/orelse[0]", "statement suite path does not select a body"},
      {Nav::Statement, "x = 1\n", "body[0]/orelse[0]", "native statement path cannot enter field `orelse` on Assign"},
      {Nav::Statement, "if a:\n    b\n", "body[0]/test", "native statement path cannot enter field `test` on If"},
      {Nav::Statement, "if a:\n    b\nelse:\n    c = 1\n", "body[0]/orelse[0]", "Assign"},
      {Nav::Statement, "try:\n    a\nfinally:\n    b\n", "body[0]/finalbody[1]", "statement index is out of range"},
      {Nav::Mutable, "for a in b:\n    f(c)\n", "body[0]/body[0]", "expression path must include a statement expression field"},
      {Nav::Call, "for a in b:\n    f(c)\n", "body[0]/body[0]", "call expression path must include a statement expression field"},
      {Nav::Mutable, "for a in b:\n    f(c)\n", "body[0]/iter",
       "native expression path cannot enter statement field `iter` on For"},
      {Nav::Mutable, "with a:\n    f(c)\n", "body[0]/body[0]/value/args[0]", "Name"},
      {Nav::Mutable, "match v:\n    case 1:\n        f(c)\n", "body[0]/cases[0]/body[0]/value", "Call"},
      // Parameter productions.
      {Nav::Parameters, "def f(a, b, *c, d): pass\n", "body[0]", "2"},
      {Nav::Parameters, "async def f(a): pass\n", "body[0]", "1"},
      {Nav::Parameters, "class C: pass\n", "body[0]", "native parameter production expected function, got ClassDef"},
      {Nav::Parameters, "class C:\n    def f(a): pass\n", "body[0]/body[0]",
       "parameter production path must point at a function statement"},
      {Nav::Parameters, "def f(a): pass\n", "body[1]", "native parameter body index is out of range"},
  };
  // The source and path are streamed with each failure, so a failing row can be found in the
  // table.
  for (const auto& c : cases) EXPECT_EQ(navigate(c.nav, c.source, c.path), c.expected) << c.source << " @ " << c.path;
}

TEST(Navigation, CopiesAreIndependentAndKeepRanges) {
  pyparse::Module module = testing::parse("x = f(a, [b, c])\n");
  pyparse::Module other;
  // The copy goes into another module's arena, so it shares no storage with `module`.
  pyparse::Expr* copy = clone_expression_at_path(module.body, "body[0]/value", *other.arena);
  auto* original = pyparse::as<pyparse::AssignStmt>(module.body[0])->value;
  EXPECT_NE(copy, original);
  // Source ranges are copied as well, so positions in the copy are still those of the original
  // text.
  EXPECT_EQ(copy->range.start, original->range.start);
  EXPECT_EQ(copy->range.end, original->range.end);
  // Clearing the copy's args leaves the original's two args, which shows that the list is not
  // shared.
  pyparse::as<pyparse::CallExpr>(copy)->args.clear();
  EXPECT_EQ(pyparse::as<pyparse::CallExpr>(original)->args.size(), 2u);
}

TEST(LocatorConversions, MarkerElifAndCallArgumentPaths) {
  // The trailing "/value" is dropped: "body[2]/body[0]/value" becomes "body[2]/body[0]" and
  // "/value" becomes "". A path without that suffix, such as "body[2]" or "value", is returned as
  // it is.
  EXPECT_EQ(marker_statement_path("body[2]/body[0]/value"), "body[2]/body[0]");
  EXPECT_EQ(marker_statement_path("body[2]"), "body[2]");
  EXPECT_EQ(marker_statement_path("/value"), "");
  EXPECT_EQ(marker_statement_path("value"), "value");

  // The trailing "/test" of an if or elif test is dropped; any other last segment, or a path with
  // nothing before "test", raises.
  EXPECT_EQ(elif_statement_path("body[3]/test"), "body[3]");
  EXPECT_EQ(elif_statement_path("body[3]/orelse[0]/test"), "body[3]/orelse[0]");
  EXPECT_EQ(error_of([] { elif_statement_path("body[3]/value"); }), "elif locator must point at an if-test expression");
  EXPECT_EQ(error_of([] { elif_statement_path("test"); }), "elif locator does not include a statement path");

  // The last args or keywords segment is split off; for "keywords[1]/value" the trailing value
  // goes too, so the parent is still the call at "body[0]/value".
  CallArgumentParent parent = call_argument_parent_path("body[0]/value/args[2]");
  EXPECT_EQ(parent.parent_path, "body[0]/value");
  EXPECT_EQ(parent.last.name, "args");
  EXPECT_EQ(parent.last.index, 2u);
  parent = call_argument_parent_path("body[0]/value/keywords[1]/value");
  EXPECT_EQ(parent.parent_path, "body[0]/value");
  EXPECT_EQ(parent.last.name, "keywords");
  EXPECT_EQ(error_of([] { call_argument_parent_path("args[2]"); }),
            "native call-argument splice expected a parent expression path");
  // A negative index is rejected as an invalid path index, not treated as an index out of range.
  EXPECT_EQ(error_of([] { call_argument_parent_path("body[0]/value/args[-2]"); }),
            "invalid native AST path index `args[-2]`");
}

}  // namespace
}  // namespace velmora
