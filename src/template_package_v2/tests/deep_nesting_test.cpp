// The package walks on deeply nested trees and small thread stacks: each walk
// either finishes or fails with the nesting error, never overruns the stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "package_test_support.h"
#include "pyparse/tests/run_on_thread.h"

namespace velmora {
namespace {

using pyparse::testing::run_on_thread;

// This is the exact message every walk that runs out of room must report; any other error text
// fails the check.
constexpr const char* kTooDeep = "template source nests too deeply to walk";

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// As deep as the parser accepts, each with a ref and a marker at the bottom.
std::vector<std::string> deep_sources() {
  const std::string ref = "velmora_ref('a')";
  std::string blocks;
  // Builds 99 function definitions, each indented four spaces deeper than the last, with the ref
  // inside the innermost one.
  for (int i = 0; i < 99; ++i) blocks += std::string(4 * i, ' ') + "def f" + std::to_string(i) + "():\n";
  blocks += std::string(4 * 99, ' ') + "x = " + ref + "\n";
  // Each source nests one construct deeply: calls, lists around a walrus, lambdas, not, a + chain,
  // attributes, subscripts, parenthesized targets, and nested defs.
  return {
      "x = " + repeat("f(", 199) + ref + repeat(")", 199) + "\n",
      "x = " + repeat("[", 198) + "(y := " + ref + ")" + repeat("]", 198) + "\n",
      "x = " + repeat("lambda: ", 990) + ref + "\n",
      "x = " + repeat("not ", 990) + ref + "\n",
      "x = " + ref + repeat(" + 1", 990) + "\n",
      "x = " + ref + repeat(".b", 990) + "\n",
      "x = " + ref + repeat("[0]", 990) + "\n",
      repeat("(", 199) + "a__velmora_arg__," + repeat(")", 199) + " = 1\n",
      "for " + repeat("(", 199) + "a," + repeat(")", 199) + " in velmora_for(x):\n    pass\n",
      blocks,
  };
}

TEST(DeepNesting, WalksFinishOrFailWithTheNestingError) {
  const std::vector<std::string> sources = deep_sources();
  std::vector<std::unique_ptr<testing::Scanned>> trees;
  for (const std::string& source : sources) {
    trees.push_back(std::make_unique<testing::Scanned>());
    // Parsing runs here on the normal stack, so only the package walks run on the small stacks.
    trees.back()->module = testing::parse(source);
  }
  // The walks run on stacks of 64 KiB, 256 KiB and 8 MiB.
  for (std::size_t stack : {std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{8} << 20}) {
    int failures = 0;
    run_on_thread(stack, [&] {
      for (std::size_t i = 0; i < trees.size(); ++i) {
        testing::Scanned& s = *trees[i];
        // A fresh package and collector are set up on each run, because the same trees are walked
        // again for every stack size.
        s.package = TemplatePackage{};
        s.collector = MarkerCollector{};
        const std::string message = testing::schema_error_of([&] {
          s.scopes = collect_module_scopes(s.module.body, source_line_index_build(sources[i]), 1);
          scan_module_markers(s.module.body, s.scopes, s.package, s.collector);
          scan_module_refs(s.module.body, s.package);
        });
        if (!message.empty()) {
          EXPECT_EQ(message, kTooDeep) << "source " << i << ", stack " << stack;
          ++failures;
        } else {
          // Each source holds a marker site, so a walk that finishes must have recorded rows.
          EXPECT_FALSE(s.package.markers.empty()) << "source " << i;
        }
      }
    });
    if (stack == (std::size_t{8} << 20)) {
      EXPECT_EQ(failures, 0);  // an ordinary stack holds every tree the parser accepts
    } else if (stack == (std::size_t{64} << 10)) {
      EXPECT_GT(failures, 0);
    }
  }
}

}  // namespace
}  // namespace velmora
