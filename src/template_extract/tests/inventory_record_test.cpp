/*
 * Checks the record constructors and helpers one by one: summary text, the hole
 * kind/surface/anchor table per `MarkerContext`, removal of owner-name suffixes, supply lookup
 * over a record list, and the template key format.
 */
#include <gtest/gtest.h>

#include "template_extract/inventory_record.h"
#include "template_extract/template_key.h"

namespace velmora {
namespace {

// An empty owner vector writes "." while `{""}` writes "owner=" with nothing after it. Nested
// owners are joined with "/", and `build_path` is "." in all three.
TEST(InventoryRecord, SemanticSummaryJoinsOwnerOrWritesDot) {
  EXPECT_EQ(marker_hole_record_new("body[0]/value", "body", 1, MarkerContext::statement, {})
                .semantic_summary,
            "hole.block name=body owner=. build_path=.");
  EXPECT_EQ(identifier_demand_record_new("p", "x", 3, {"Outer", "run"}).semantic_summary,
            "identifier.demand name=x owner=Outer/run build_path=.");
  EXPECT_EQ(identifier_supply_record_new("p", "", 3, {""}).semantic_summary,
            "identifier.supply name= owner= build_path=.");
}

TEST(InventoryRecord, AuthoredSummary) {
  EXPECT_EQ(authored_summary_at_line("x", 12), "x at line 12");
  // The line number is printed in full decimal, up to the largest 64-bit unsigned value.
  EXPECT_EQ(authored_summary_at_line("", 18446744073709551615u), " at line 18446744073709551615");
}

// `call_argument` maps exactly like `expression`, and `role_key` equals `inventory_kind` in every
// row.
TEST(InventoryRecord, HoleTableByContext) {
  struct Row {
    MarkerContext context;
    const char* kind;
    const char* surface;
    const char* anchor;
  };
  const Row rows[] = {
      {MarkerContext::statement, "hole.block", "velmora.surface.block.hole", "splice-body-at-marker"},
      {MarkerContext::expression, "hole.expr", "velmora.surface.expression.hole", "replace-expression"},
      {MarkerContext::call_argument, "hole.expr", "velmora.surface.expression.hole", "replace-expression"},
      {MarkerContext::starred, "hole.positional_variadic", "velmora.surface.funcargs.hole", "splice-call-arguments"},
      {MarkerContext::double_starred, "hole.named_variadic", "velmora.surface.funcargs.hole", "splice-call-arguments"},
  };
  for (const Row& row : rows) {
    InventoryRecord r = marker_hole_record_new("p", "n", 4, row.context, {"A"});
    EXPECT_EQ(r.inventory_kind, row.kind);
    EXPECT_EQ(r.role_key, row.kind);
    EXPECT_EQ(r.surface_key, row.surface);
    EXPECT_EQ(r.materialization_anchor, row.anchor);
    EXPECT_EQ(r.authored_summary, "n at line 4");
    EXPECT_EQ(r.code_owner, std::vector<std::string>{"A"});
  }
}

// At most one suffix is removed. With `__velmora_keep__` followed by `__velmora_arg__`, only the
// trailing `__velmora_arg__` goes. `owner_path_extend` returns a new path and leaves `outer`
// unchanged.
TEST(InventoryRecord, OwnerEntryDropsAtMostOneSuffixInFixedOrder) {
  EXPECT_EQ(owner_path_entry("Shape__velmora_arg__"), "Shape");
  EXPECT_EQ(owner_path_entry("run__velmora_param_hole__"), "run");
  EXPECT_EQ(owner_path_entry("x__velmora_keep__"), "x");
  EXPECT_EQ(owner_path_entry("a__velmora_keep____velmora_arg__"), "a__velmora_keep__");
  EXPECT_EQ(owner_path_entry("__velmora_arg__"), "");
  EXPECT_EQ(owner_path_entry("plain"), "plain");
  const OwnerPath outer{"A"};
  EXPECT_EQ(owner_path_extend(outer, "b__velmora_arg__"), (OwnerPath{"A", "b"}));
  EXPECT_EQ(outer, OwnerPath{"A"});
}

// A match needs the supply kind and an exact, case-sensitive name; a demand with the same name
// does not count.
TEST(InventoryRecord, SupplyExistsLooksAtKindAndName) {
  std::vector<InventoryRecord> records;
  records.push_back(identifier_demand_record_new("p", "x", 1, {}));
  EXPECT_FALSE(identifier_supply_exists(records, "x"));
  records.push_back(identifier_supply_record_new("q", "x", 2, {}));
  EXPECT_TRUE(identifier_supply_exists(records, "x"));
  EXPECT_FALSE(identifier_supply_exists(records, "X"));
}

// The key is "template:" followed by 16 lowercase hex digits of the source's SHA-256 digest, and a
// one-byte change in the source changes the key.
TEST(TemplateKey, FirstSixteenHexDigitsOfSha256) {
  EXPECT_EQ(template_key_for_source("abc"), "template:ba7816bf8f01cfea");
  EXPECT_EQ(template_key_for_source(""), "template:e3b0c44298fc1c14");
  EXPECT_NE(template_key_for_source("abd"), template_key_for_source("abc"));
}

}  // namespace
}  // namespace velmora
