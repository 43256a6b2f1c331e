/*
 * Tests the line-start table on edge-case sources, the offset-to-line lookup at boundaries and
 * past the end, and that statements of many kinds report their real start line.
 */
#include "template_syntax/source_line_index.h"

#include <gtest/gtest.h>

#include <string>

#include "pyparse/parser.h"

namespace velmora {
namespace {

using Starts = std::vector<std::uint64_t>;

TEST(SourceLineIndex, OnlyLineFeedEndsALine) {
  struct Case {
    std::string_view source;
    Starts starts;
  };
  // Only LF counts: in the CR LF case the LF at offset 2 puts line two at 3, while CR, FF and VT
  // start nothing; in the UTF-8 case five bytes, two for é and the closing quote put the LF at 8.
  const Case cases[] = {
      {"", {0}},
      {"a\nb", {0, 2}},
      {"a\n", {0, 2}},
      {"a\r\nb", {0, 3}},
      {"a\rb\x0c\x0b" "c", {0}},
      {"x = '\xc3\xa9'\ny", {0, 9}},  // é is two bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_line_index_build(c.source).line_starts, c.starts)
        << ::testing::PrintToString(std::string(c.source));
  }
}

TEST(SourceLineIndex, OffsetLookupCountsStartsAtOrBefore) {
  const auto index = source_line_index_build("a\nb");
  EXPECT_EQ(source_line_index_line_of(index, 0), 1u);
  EXPECT_EQ(source_line_index_line_of(index, 1), 1u);  // the LF belongs to the line it ends
  EXPECT_EQ(source_line_index_line_of(index, 2), 2u);
  // 4000000000 still fits the uint32_t parameter; every start is below it, so all of them count
  // and the last line results.
  EXPECT_EQ(source_line_index_line_of(index, 4000000000u), 2u);  // past the end: last line
  const auto empty = source_line_index_build("");
  EXPECT_EQ(source_line_index_line_of(empty, 7), 1u);
  const auto trailing = source_line_index_build("a\n");
  // A trailing LF opens an empty second line, and offset 2, its start, lands there.
  EXPECT_EQ(source_line_index_line_of(trailing, 2), 2u);
}

// Every statement kind reports the line it really starts on.
TEST(SourceLineIndex, StatementStartLineIsTheRealLineForEveryKind) {
  const std::string_view kinds[] = {
      "for x in y:\n    pass\n", "x += 1\n", "while x:\n    pass\n", "raise E\n", "pass\n",
      "if x:\n    pass\n", "import os\n", "f()\n", "del x\n", "assert x\n", "global g\n",
      "type T = int\n", "match x:\n    case 1:\n        pass\n",
      "try:\n    pass\nexcept* E:\n    pass\n",
  };
  for (std::string_view kind : kinds) {
    std::string source = "\n\n\n\n" + std::string(kind);
    pyparse::Module module;
    std::string error;
    ASSERT_TRUE(pyparse::parse_python_module(source, "<test>", module, error)) << error;
    ASSERT_EQ(module.body.size(), 1u) << kind;
    const auto index = source_line_index_build(source);
    EXPECT_EQ(statement_start_line(*module.body[0], index), 5u) << kind;
  }
}

}  // namespace
}  // namespace velmora
