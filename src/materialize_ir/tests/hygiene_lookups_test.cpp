// What hygiene looks up as it reads a scope: where a read stands, only for
// the read it refuses (finding it walks the tree from its root), and which
// managed name an identifier is, with private names and the marker suffix.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/cpython_builtin_names.h"
#include "materialize_ir/passes/hygiene/names_of_interest.h"
#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

// Counts the places asked for; every place is line 1.
class CountedPlaces final : public SourcePlaces {
 public:
  mutable int asked = 0;

 private:
  Place locate(const pyparse::Stmt&, const pyparse::Expr*) const override {
    ++asked;
    return Place{};
  }
};

std::string repeated(std::string_view text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(HygieneLookups, AReadIsPlacedOnlyWhereItIsRefused) {
  const struct {
    std::string source;
    std::string error;
    int asked;
  } cases[] = {
      {"velmora_pyimport(module=os)\nos = 1\n" + repeated("if c:\n    x = os\n", 300), "no error", 0},
      {"velmora_pyimport(module=json, as_=__file__)\n__file__ = 1\n" + repeated("y = __file__\n", 300) +
           "del __file__\nz = __file__\n",
       "`__file__` at line 1 is read where the module may not have bound it, so Python finds the module's own "
       "`__file__` there, which no alias of the template's own `__file__` can stand for: bind `__file__` before "
       "that read, or give the managed import of `__file__` another name",
       1},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    const CountedPlaces places;
    EXPECT_EQ(testing::error_of([&] {
                lower_marker_statements(module.body, *module.arena, LoweringContext{places, cpython_builtins()});
              }),
              c.error);
    EXPECT_EQ(places.asked, c.asked) << c.source.substr(0, 60);
  }
}

TEST(HygieneLookups, AnIdentifierIsTheFirstManagedNameItSpells) {
  // The root is class `C`: its private names are spelled mangled.
  const std::vector<std::string_view> names = {"a", "a__velmora_arg__", "__p", "_C__q", "b", ""};
  const hygiene::NamesOfInterest interest(names, "C");
  const struct {
    std::string_view text;
    std::string_view mangling;
    std::ptrdiff_t name;
  } cases[] = {
      {"a", "", 0},
      {"a__velmora_arg__", "", 0},  // `a` marked, and the name `a__velmora_arg__`: the first
      {"a__velmora_arg____velmora_arg__", "", 1},
      {"b__velmora_arg__", "", 4},
      {"__velmora_arg__", "", 5},
      {"c", "", -1},
      {"b__velmora_arg__x", "", -1},
      {"__p", "C", 2},    // private in the root class
      {"__q", "C", 3},
      {"__p", "D", -1},   // a nested class mangles by its own name
      {"__p", "", -1},    // not in a class: the name as it stands
      {"_C__p", "", 2},
      {"_C__p", "C", 2},  // no private name: not mangled again
      {"__a", "C", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interest.find(c.text, c.mangling), c.name) << c.text << " in " << c.mangling;
  }
}

}  // namespace
}  // namespace velmora
