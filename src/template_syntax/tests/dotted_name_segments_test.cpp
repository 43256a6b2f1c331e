/*
 * Checks which expressions dotted_name_segments splits into segments: a bare name or a chain of
 * attribute accesses, but nothing containing a call, subscript or literal.
 */
#include "template_syntax/dotted_name_segments.h"

#include <gtest/gtest.h>

#include <string>

#include "pyparse/parser.h"

namespace velmora {
namespace {

// The segments of the expression statement `source`, joined by "|", or "none".
std::string segments_of(const std::string& source) {
  pyparse::Module module;
  std::string error;
  if (!pyparse::parse_python_module(source, "<test>", module, error)) return "parse error: " + error;
  // Each case is a single expression statement, so body[0] is taken as an ExprStmt.
  const auto* statement = pyparse::as<pyparse::ExprStmt>(module.body[0]);
  auto names = dotted_name_segments(statement->value);
  if (!names) return "none";
  std::string joined;
  for (std::string_view name : *names) {
    if (!joined.empty()) joined += '|';
    joined += name;
  }
  return joined;
}

TEST(DottedNameSegments, NamesAndAttributeChains) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"x", "x"},
      {"a.b.c", "a|b|c"},
      {"f().b", "none"},
      {"a[0].b", "none"},
      {"'a.b'", "none"},
      {"a.b()", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_of(c.source), c.expected) << c.source;
}

TEST(DottedNameSegments, LongChainNeedsNoRecursion) {
  std::string source = "a";
  for (int i = 0; i < 900; ++i) source += ".b";
  // 901 one-letter segments joined by 900 separators give 1 + 900 * 2 characters, so the whole
  // 900-link chain must come back split.
  EXPECT_EQ(segments_of(source).size(), 1 + 900 * 2);
}

}  // namespace
}  // namespace velmora
