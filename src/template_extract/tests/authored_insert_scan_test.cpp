// The authored-insert detector: what counts as a hit and which hit is reported.
#include <gtest/gtest.h>

#include <algorithm>

#include "template_extract/authored_insert_scan.h"
#include "test_support.h"

namespace velmora {
namespace {

// Parses the source and returns the reported line of the first authored insert; 0 means no hit.
std::uint64_t line_of_hit(std::string_view source) {
  pyparse::Module module = testing::parse(source);
  return authored_insert_line(source, module);
}

TEST(AuthoredInsertScan, NoHit) {
  // None of these has a call of the bare name: comments, strings, attribute calls, plain names,
  // keyword names, def and class names, class patterns, imports and a different letter case.
  const char* sources[] = {
      "",
      "x = 1\n",
      "# velmora_insert\ns = 'velmora_insert'\n",
      "obj.velmora_insert(a, b)\nf = velmora_insert\nf(velmora_insert=1)\ndef velmora_insert():\n    pass\n"
      "match x:\n    case velmora_insert(y):\n        pass\n",
      "import velmora_insert\nglobal velmora_insert\nclass velmora_insert:\n    pass\n",
      "Velmora_insert(a, b)\n",
  };
  for (const char* source : sources) EXPECT_EQ(line_of_hit(source), 0u) << source;
}

// Each source places a bare-name call where some expression stands: with items, type aliases,
// bases, defaults, annotations, lambdas, f-strings, match subjects and guards, decorators, except
// clauses, and del or for targets.
TEST(AuthoredInsertScan, HitsWhereverAnExpressionStands) {
  const char* sources[] = {
      "with velmora_insert(a, b):\n    pass\n",
      "type T = velmora_insert(a, b)\n",
      "type T[U: velmora_insert(a, b)] = int\n",
      "class C(velmora_insert(a, b)):\n    pass\n",
      "class C(k=velmora_insert(a, b)):\n    pass\n",
      "class C[T: velmora_insert(a, b)]:\n    pass\n",
      "def f(a=velmora_insert(a, b)):\n    pass\n",
      "def f(*, k=velmora_insert(a, b)):\n    pass\n",
      "def f(a: velmora_insert(a, b)):\n    pass\n",
      "def f(*a: velmora_insert(a, b)):\n    pass\n",
      "def f() -> velmora_insert(a, b):\n    pass\n",
      "def f[T: velmora_insert(a, b)]():\n    pass\n",
      "lambda: velmora_insert(a, b)\n",
      "[x for x in y if velmora_insert(a, b)]\n",
      "f'{velmora_insert(a, b)}'\n",
      "match velmora_insert(a, b):\n    case _:\n        pass\n",
      "match x:\n    case _ if velmora_insert(a, b):\n        pass\n",
      "{**velmora_insert(a, b)}\n",
      "f(*velmora_insert(a, b))\n",
      "velmora_insert(a, b)(c)\n",
      "obj.velmora_insert(velmora_insert(a, b))\n",
      "@velmora_insert(a)\nclass C:\n    pass\n",
      "try:\n    pass\nexcept velmora_insert(a, b):\n    pass\n",
      "del velmora_insert(a, b)[0]\n",
      "for velmora_insert(a, b).x in y:\n    pass\n",
  };
  for (const char* source : sources) {
    // The line holding the first call of the bare name.
    std::string_view text = source;
    std::size_t at = text.find("velmora_insert(");
    // Skips matches preceded by '.', which are attribute calls; the `at != 0` test keeps `text[at
    // - 1]` in range. In "obj.velmora_insert(velmora_insert(a, b))", this moves to the inner call.
    while (at != 0 && at != std::string_view::npos && text[at - 1] == '.') {
      at = text.find("velmora_insert(", at + 1);
    }
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    EXPECT_EQ(line_of_hit(source), static_cast<std::uint64_t>(line)) << source;
  }
}

TEST(AuthoredInsertScan, ReportsTheFirstHitInWalkOrder) {
  EXPECT_EQ(line_of_hit("\n\nvelmora_insert(n, v)\n"), 3u);
  EXPECT_EQ(line_of_hit("f(\n  1,\n  velmora_insert(\n    n, v))\n"), 3u);
  // A def's body comes before its decorators.
  EXPECT_EQ(line_of_hit("@velmora_insert(a)\ndef f():\n    velmora_insert(b, c)\n"), 3u);
  EXPECT_EQ(line_of_hit("x = velmora_insert(a, b)\ny = velmora_insert(c, d)\n"), 1u);
  // A hit is not descended into.
  EXPECT_EQ(line_of_hit("velmora_insert(a,\n  velmora_insert(b, c))\n"), 1u);
}

// `authored_insert_possible` is a prefilter. An ASCII source without the marker name is skipped,
// while any non-ASCII byte forces a full scan, because normalised identifiers may spell the name.
TEST(AuthoredInsertScan, NonAsciiSourcesAreAlwaysScanned) {
  // Pure ASCII without the name gives false.
  EXPECT_FALSE(authored_insert_possible("x = 1\n"));
  EXPECT_TRUE(authored_insert_possible("velmora_insert\n"));
  // The two non-ASCII bytes inside a string literal are enough to give true.
  EXPECT_TRUE(authored_insert_possible("x = '\xc3\xa9'\n"));
  // Full-width letters fold into the marker name when identifiers are normalised.
  EXPECT_EQ(line_of_hit("\n\xef\xbd\x96\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8d\xef\xbd\x8f\xef\xbd\x92"
                        "\xef\xbd\x81_insert(a, b)\n"),
            2u);
}

}  // namespace
}  // namespace velmora
