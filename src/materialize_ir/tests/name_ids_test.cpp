#include "materialize_ir/passes/name_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Ids in the order names come, through many doublings of the table; a name
// met again keeps its id; names that share a prefix, or are empty, differ.
TEST(NameIds, KeepsTheOrderNamesComeInThroughGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("n" + std::to_string(i));
  texts.push_back("");
  texts.push_back("n1__velmora_arg__");
  NameIds ids;
  EXPECT_EQ(ids.find("n0"), NameIds::kNone);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [id, added] = ids.add(texts[i]);
    EXPECT_TRUE(added);
    EXPECT_EQ(id, i);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ids.find(texts[i]), i) << texts[i];
    EXPECT_EQ(ids.add(texts[i]), std::make_pair(std::uint32_t(i), false));
  }
  EXPECT_EQ(ids.size(), texts.size());
  EXPECT_EQ(ids.find("n5000"), NameIds::kNone);
  EXPECT_EQ(ids.find("n1__velmora_arg"), NameIds::kNone);
}

}  // namespace
}  // namespace velmora
