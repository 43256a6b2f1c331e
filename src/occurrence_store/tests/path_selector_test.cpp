#include "occurrence_store/path_selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/errors.h"

namespace velmora {
namespace {

// The match, or the schema error text.
std::string outcome(const PathSelector& selector, const std::vector<std::string>& path) {
  std::vector<std::string_view> segments(path.begin(), path.end());
  try {
    return match_path_selector(selector, segments) ? "match" : "no match";
  } catch (const SchemaError& error) {
    return error.message();
  }
}

const std::string kEmptyPart = "invalid path selector: empty path selector part";
std::string reserved(const std::string& quoted_part) {
  return "invalid path selector: reserved path selector character in " + quoted_part;
}

struct Case {
  PathSelector selector;
  std::vector<std::string> path;
  std::string expected;
};

TEST(PathSelector, MatchesByPartKind) {
  const std::vector<Case> cases = {
      {{}, {}, "match"},
      {{}, {"a"}, "no match"},
      {{"*"}, {}, "match"},
      {{"*"}, {"a", "b", "c"}, "match"},
      {{"+"}, {}, "no match"},
      {{"+"}, {"a", "b"}, "match"},
      {{"?"}, {}, "match"},
      {{"?"}, {"a"}, "match"},
      {{"?"}, {"a", "b"}, "no match"},
      {{"."}, {}, "no match"},
      {{"."}, {"a"}, "match"},
      {{".", "."}, {"a", "b"}, "match"},
      {{".", "."}, {"a", "b", "c"}, "no match"},
      {{"a", "*"}, {"a"}, "match"},
      {{"a", "*"}, {"a", "b", "c"}, "match"},
      {{"a", "*"}, {"b"}, "no match"},
      {{"+", "x"}, {"q", "x"}, "match"},
      {{"+", "x"}, {"q", "r", "x"}, "match"},
      {{"+", "x"}, {"x"}, "no match"},
      {{"?", "x"}, {"x"}, "match"},
      {{"?", "x"}, {"q", "x"}, "match"},
      {{"?", "x"}, {"q", "r", "x"}, "no match"},
      {{"*", "b", "*"}, {"a", "b", "c"}, "match"},
      {{"*", "b", "*"}, {"a", "c"}, "no match"},
      // Literals are compared byte for byte; only the five reserved characters are refused.
      {{"é"}, {"é"}, "match"},
      {{"a-b", "c d"}, {"a-b", "c d"}, "match"},
      {{"A"}, {"a"}, "no match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.selector, c.path), c.expected) << ::testing::PrintToString(c.selector) << " against "
                                                       << ::testing::PrintToString(c.path);
  }
}

TEST(PathSelector, MalformedPartsFailOnlyWhenReachedAndInEvaluationOrder) {
  const std::vector<Case> cases = {
      // A literal that does not match stops the evaluation before the bad part.
      {{"a", "b.c"}, {"x"}, "no match"},
      {{"a", "b.c"}, {"a", "y"}, reserved("\"b.c\"")},
      {{"a", ""}, {"a"}, kEmptyPart},
      {{"a", ""}, {"b"}, "no match"},
      // The reserved scan comes before the end-of-segments test.
      {{"x.y"}, {}, reserved("\"x.y\"")},
      // "+" and "." meeting the end of the segments go no further; "*" and "?" do.
      {{"+", ""}, {}, "no match"},
      {{".", ""}, {}, "no match"},
      {{"*", ""}, {}, kEmptyPart},
      {{"?", "**"}, {}, reserved("\"**\"")},
      // "*" first advances the part: the later bad part is reached before a
      // segment is consumed.
      {{"*", "a", "b/"}, {"a", "q"}, reserved("\"b/\"")},
      // Every spelling with a reserved character, and the quoted form.
      {{"/"}, {"/"}, reserved("\"/\"")},
      {{".."}, {"x"}, reserved("\"..\"")},
      {{"a*"}, {"x"}, reserved("\"a*\"")},
      {{"q?\"\\\t\n"}, {}, reserved("\"q?\\\"\\\\\\t\\n\"")},
      {{"+x"}, {}, reserved("\"+x\"")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.selector, c.path), c.expected) << ::testing::PrintToString(c.selector) << " against "
                                                       << ::testing::PrintToString(c.path);
  }
}

TEST(PathSelector, FirstReachedOfSeveralMalformedParts) {
  // "+" tries consuming and advancing before consuming and staying: with two
  // segments, (part 1, segment 1) is reached before (part 1, segment 2).
  EXPECT_EQ(outcome({"+", "", "x.y"}, {"a", "b"}), kEmptyPart);
  EXPECT_EQ(outcome({"?", "a", "x/y"}, {"a"}), reserved("\"x/y\""));
  EXPECT_EQ(outcome({"?", "b", "x/y"}, {"a"}), "no match");
}

TEST(PathSelector, LongSelectorsAndPathsRunWithoutRecursion) {
  // 100,000 stars deep: the evaluation chain is as long as the selector.
  const PathSelector stars(100000, "*");
  EXPECT_EQ(outcome(stars, {}), "match");
  EXPECT_EQ(outcome(stars, {"a", "b"}), "match");
  PathSelector stars_then_bad = stars;
  stars_then_bad.push_back("");
  EXPECT_EQ(outcome(stars_then_bad, {}), kEmptyPart);

  // The memo keeps "*", "*" against a long path to one step per position pair.
  const std::vector<std::string> long_path(20000, "s");
  EXPECT_EQ(outcome({"*", "*", "t"}, long_path), "no match");
  EXPECT_EQ(outcome({"*", "*", "s"}, long_path), "match");
  const PathSelector dots(2000, ".");
  EXPECT_EQ(outcome(dots, std::vector<std::string>(2000, "s")), "match");
  EXPECT_EQ(outcome(dots, std::vector<std::string>(2001, "s")), "no match");
}

}  // namespace
}  // namespace velmora
