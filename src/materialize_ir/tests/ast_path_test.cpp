// Path parsing, suite steps, kind resolution and record locator lookups.
#include <gtest/gtest.h>

#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/record_locator.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {
namespace {

using testing::error_of;

// "name[index]" pieces joined by "/", or the error.
std::string parsed(std::string_view text) {
  // Each segment renders as its name, plus a bracketed index only when one was parsed. A leading
  // "+" or leading zeros therefore vanish ("body[+3]" renders as "body[3]"), while an empty
  // segment between or after slashes still leaves its slash.
  std::string out;
  // error_of runs the lambda and yields the thrown message, or "no error" when nothing is thrown;
  // the comparisons below rely on that sentinel.
  std::string error = error_of([&] {
    bool first = true;
    for (const AstPathSegment& segment : parse_ast_path(text)) {
      if (!first) out += '/';
      first = false;
      out += segment.name;
      if (segment.index) out.append("[").append(std::to_string(*segment.index)).append("]");
    }
  });
  // No path case here renders as the text "no error", so the sentinel cannot be mistaken for a
  // parsed result.
  return error == "no error" ? out : error;
}

// The index range is the full unsigned 64-bit one: 18446744073709551615 parses and one more is
// refused. An index takes at most one leading "+", and no bare sign, minus or space. A second
// bracket pair on one segment is an index error, while an unclosed bracket is a segment error
// naming only the bad segment.
TEST(AstPath, ParsesSegmentsAndRefusesMalformedOnes) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"./body[0]", "./body[0]"},
      {"body[+3]/value", "body[3]/value"},
      {"body[003]", "body[3]"},
      {"body[18446744073709551615]", "body[18446744073709551615]"},
      {"[0]", "[0]"},
      {"body[0]/", "body[0]/"},
      {"//x", "//x"},
      {"body[-1]", "invalid native AST path index `body[-1]`"},
      {"body[]", "invalid native AST path index `body[]`"},
      {"body[+]", "invalid native AST path index `body[+]`"},
      {"body[-]", "invalid native AST path index `body[-]`"},
      {"body[++1]", "invalid native AST path index `body[++1]`"},
      {"body[ 1]", "invalid native AST path index `body[ 1]`"},
      {"body[18446744073709551616]", "invalid native AST path index `body[18446744073709551616]`"},
      {"body[99999999999999999999999]", "invalid native AST path index `body[99999999999999999999999]`"},
      {"body[1][2]", "invalid native AST path index `body[1][2]`"},
      {"body[1", "invalid native AST path segment `body[1`"},
      {"body[", "invalid native AST path segment `body[`"},
      {"body[0]/value[x", "invalid native AST path segment `value[x`"},
  };
  // Streaming the input labels which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// The path is stepped from a try statement with one handler and no finally block. An unindexed
// "finalbody" still needs an index even though the field is empty.
TEST(AstPath, SuiteStepsNeedBranchBodiesAndIndexes) {
  pyparse::Module module = testing::parse("try:\n    a\nexcept E:\n    b\n");
  pyparse::Stmt* statement = module.body[0];
  auto step = [&](std::string_view path) {
    return error_of([&] {
      AstPath segments = parse_ast_path(path);
      auto result = step_into_suite(statement, segments);
      // A null result, as for "cases" on a try statement, becomes its own error so it shows apart
      // from both success and the stepping errors.
      if (!result) throw SchemaError("no suite");
    });
  };
  EXPECT_EQ(step("handlers[0]/body[0]"), "no error");
  EXPECT_EQ(step("handlers[0]"), "branch statement path must enter its body");
  EXPECT_EQ(step("handlers[0]/orelse[0]"), "branch statement path must enter its body");
  EXPECT_EQ(step("handlers[1]/body[0]"), "handler index is out of range");
  EXPECT_EQ(step("handlers"), "handlers path segment requires an index");
  EXPECT_EQ(step("finalbody"), "finalbody path segment requires an index");  // present, empty
  EXPECT_EQ(step("body"), "body path segment requires an index");
  EXPECT_EQ(step("body[1]"), "statement index is out of range");
  EXPECT_EQ(step("cases[0]/body[0]"), "no suite");
}

// The kind is resolved from module.body, so the path must open with an indexed body segment; "."
// and "orelse" are refused there even though the parser accepts them. An unindexed statement body
// resolves to StmtList, and anything after it is ignored. An index on a single-expression field
// such as "value[7]" is ignored too. A del statement's targets resolve like an assignment's.
TEST(ResolveLocatorKind, ReachesStatementsExpressionsAndSuites) {
  pyparse::Module module = testing::parse(
      "def f():\n    pass\n"
      "x = f(a, [b, c])\n"
      "try:\n    pass\nexcept E:\n    pass\n"
      "def g():\n    return\n"
      "match v:\n    case 1:\n        y\n"
      "del q\n");
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "Module"},
      {".", "Module"},
      {"body[0]", "FunctionDef"},
      {"body[0]/body[0]", "Pass"},
      {"body[0]/body", "StmtList"},
      {"body[0]/body/whatever", "StmtList"},
      {"body[0]/body[1]", "native locator body index is out of range"},
      {"body[1]/value", "Call"},
      {"body[1]/value/args[1]/elts[0]", "Name"},
      {"body[1]/targets[0]", "Name"},
      {"body[1]/value[7]", "Call"},
      {"body[1]/value/func", "Name"},
      {"body[1]/value/args", "args locator segment requires an index"},
      {"body[1]/value/args[2]", "native locator expression index is out of range"},
      {"body[1]/value/keywords[0]", "native locator cannot resolve expression field `keywords` on Call"},
      {"body[1]/orelse[0]", "native locator cannot resolve statement field `orelse` on Assign"},
      {"body[2]/handlers[0]", "branch statement path must enter its body"},
      {"body[2]/handlers[1]/body[0]", "handler index is out of range"},
      {"body[2]/handlers", "handlers path segment requires an index"},
      {"body[2]/handlers[0]/body[0]", "Pass"},
      {"body[3]/body[0]/value", "return locator value is missing"},
      {"body[4]/cases[0]/body[0]/value", "Name"},
      {"body[4]/cases[1]/body[0]", "case index is out of range"},
      {"body[5]/targets[0]", "Name"},
      {"orelse[0]", "native locator expected body segment, got `orelse`"},
      {"./body[0]", "native locator expected body segment, got `.`"},
      {"body", "body locator segment requires an index"},
      {"body[6]", "native locator body index is out of range"},
      {"body[0]/", "native locator cannot resolve statement field `` on FunctionDef"},
  };
  // The kind or the error lands in one string, so each row needs a single comparison.
  for (const auto& c : cases) {
    std::string kind;
    std::string error = error_of([&] { kind = resolve_locator_kind(module.body, c.path); });
    EXPECT_EQ(error == "no error" ? kind : error, c.expected) << c.path;
  }
}

// Each record's locator_id is a position in row.locators; the "dangling" record points at 9, past
// the two locators.
TEST(RecordLocators, ByIndexAndByUniqueSurfaceKey) {
  NativeTemplate row;
  row.locators = {TemplateLocator{std::nullopt, "body[0]/value", "", "", ""},
                  TemplateLocator{std::nullopt, "body[1]", "", "", ""}};
  auto record = [](std::string surface, std::uint64_t locator) {
    TemplateRecord r;
    r.surface_key = std::move(surface);
    r.locator_id = locator;
    return r;
  };
  row.records = {record("velmora.surface.expression.production", 0), record("twice", 1), record("twice", 1),
                 record("dangling", 9)};
  // Record handle 0 is the expression-production record, whose locator 0 gives "body[0]/value".
  // Handle 4 is past the four records, and handle 3 is the dangling one.
  EXPECT_EQ(resolve_template_record_locator(row, 0), "body[0]/value");
  EXPECT_EQ(error_of([&] { resolve_template_record_locator(row, 4); }),
            "stale: unknown native template record handle");
  EXPECT_EQ(error_of([&] { resolve_template_record_locator(row, 3); }), "stale: unknown native locator");
  // Lookup by surface key needs exactly one matching record: two "twice" records fail even though
  // they share a locator. A missing key fails, and a unique key whose locator is out of range
  // reports the same stale error as lookup by handle.
  EXPECT_EQ(resolve_unique_record_locator(row, surface::kExpressionProduction), "body[0]/value");
  EXPECT_EQ(error_of([&] { resolve_unique_record_locator(row, "twice"); }),
            "native template has multiple `twice` records");
  EXPECT_EQ(error_of([&] { resolve_unique_record_locator(row, surface::kElifProduction); }),
            "native template has no `velmora.surface.elif.production` record");
  EXPECT_EQ(error_of([&] { resolve_unique_record_locator(row, "dangling"); }), "stale: unknown native locator");
}

}  // namespace
}  // namespace velmora
