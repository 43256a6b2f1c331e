// Interning tables, row writers and lookups of a package.
#include "template_package_v2/package_interning.h"

#include <gtest/gtest.h>

#include "package_test_support.h"

namespace velmora {
namespace {

using testing::schema_error_of;
using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// Strings and AST paths are interned into separate tables: a repeated text gets its first id back,
// and the same text in the other table starts its own numbering.
TEST(PackageInterning, StringsAndAstPathsKeepFirstUseOrderInSeparateTables) {
  TemplatePackage p;
  EXPECT_EQ(intern_string(p, "a"), 0u);
  EXPECT_EQ(intern_string(p, "b"), 1u);
  EXPECT_EQ(intern_string(p, "a"), 0u);
  EXPECT_EQ(intern_ast_path(p, "a"), 0u);  // same text, its own table
  EXPECT_EQ(intern_ast_path(p, ""), 1u);
  EXPECT_EQ(p.string_table, (Views{"a", "b"}));
  EXPECT_EQ(p.ast_path_table, (Views{"a", ""}));
  EXPECT_EQ(p.string_lookup.size(), 2u);
}

// Each step interns a new path and then re-interns the one at i / 2, so the table grows while ids
// already given must still come back.
TEST(PackageInterning, ManyTextsKeepTheirIds) {
  TemplatePackage p;
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("body[" + std::to_string(i) + "]/value");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(intern_ast_path(p, texts[i]), i);
    ASSERT_EQ(intern_ast_path(p, texts[i / 2]), i / 2);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(intern_ast_path(p, texts[i]), i);
  EXPECT_EQ(p.ast_path_table.size(), texts.size());
  EXPECT_EQ(p.ast_path_lookup.size(), texts.size());
  // AST paths never enter the string lookup, so a find there returns no id.
  EXPECT_FALSE(p.string_lookup.find(p.string_table, "body[0]/value").id);
  // Views stay valid when the package moves.
  TemplatePackage moved = std::move(p);
  // The views in the tables point at storage that a move of the package leaves in place.
  EXPECT_EQ(moved.ast_path_at(4999), "body[4999]/value");
}

// A path interns its segments as strings only when they are new; the empty path and a prefix each
// get their own path id.
TEST(PackageInterning, PathsInternTheirSegmentsOnceAndOnlyWhenNew) {
  TemplatePackage p;
  const Views ab{"a", "b"}, ba{"b", "a"}, empty{};
  EXPECT_EQ(intern_path(p, ab), 0u);
  EXPECT_EQ(p.string_table, (Views{"a", "b"}));
  // An owned list and a viewed list with the same segments find the same path.
  EXPECT_EQ(intern_path(p, Strings{"a", "b"}), 0u);  // owned and viewed lists compare alike
  EXPECT_EQ(intern_path(p, ba), 1u);
  EXPECT_EQ(intern_path(p, empty), 2u);
  EXPECT_EQ(intern_path(p, Views{"a"}), 3u);  // a prefix is a path of its own
  EXPECT_EQ(p.string_table, (Views{"a", "b"}));
  EXPECT_EQ(p.path_table, (std::vector<Views>{{"a", "b"}, {"b", "a"}, {}, {"a"}}));
}

// Names are sorted and de-duplicated before lookup, so {y, x, y} and {x, y} are one set; its new
// names join the string table in sorted order after the z already there.
TEST(PackageInterning, BindingSetsAreSortedSetsInternedInSortedOrder) {
  TemplatePackage p;
  intern_string(p, "z");
  EXPECT_EQ(intern_binding_set(p, Views{"y", "x", "y"}), 0u);
  EXPECT_EQ(intern_binding_set(p, Views{"x", "y"}), 0u);
  EXPECT_EQ(intern_binding_set(p, Views{}), 1u);
  EXPECT_EQ(p.string_table, (Views{"z", "x", "y"}));
  EXPECT_EQ(binding_set_strs(p, 0), (Views{"x", "y"}));
  EXPECT_TRUE(p.binding_sets[1].names.empty());
  EXPECT_EQ(package_binding_set_names(p, 0), (std::set<std::string, std::less<>>{"x", "y"}));
}

// append_marker interns kind, source name, AST path and statement path, then the owner path
// segments; the operation key reuses the source name's id, and an empty resource text leaves the
// resource unset.
TEST(PackageInterning, AppendMarkerInternsInItsOrder) {
  TemplatePackage p;
  ScopeInfo scope;
  scope.owner_path = {"C", "m"};
  scope.scope_id = 4;
  EXPECT_EQ(
      append_marker(p, 9, "hole", "velmora_hole", "body[0]/value", "body[0]", scope, "", {"call_context"}),
      0u);
  EXPECT_EQ(p.string_table, (Views{"hole", "velmora_hole", "C", "m"}));
  EXPECT_EQ(p.ast_path_table, (Views{"body[0]/value", "body[0]"}));
  const MarkerRow& m = p.markers[0];
  EXPECT_EQ(m.operation_key, m.source_name);
  EXPECT_FALSE(m.resource_name.has_value());
  EXPECT_EQ((std::vector<std::uint64_t>{m.scope_id, m.source_order, *m.statement_path}),
            (std::vector<std::uint64_t>{4, 9, 1}));

  // An empty sentinel text gives no sentinel attribute, and an absent module path stays absent in
  // the managed import row.
  EXPECT_EQ(append_ref_marker(p, 0, "value", "load", "", Views{"pkg", "mod"}, {"value_form"}), 0u);
  EXPECT_EQ(append_managed_import(p, 0, 0, 0, std::nullopt, "os", std::nullopt, {"plain_import"}), 0u);
  EXPECT_EQ(p.string_table, (Views{"hole", "velmora_hole", "C", "m", "value", "load", "pkg", "mod", "os"}));
  EXPECT_FALSE(p.ref_markers[0].sentinel_attr.has_value());
  EXPECT_FALSE(p.managed_imports[0].module_path.has_value());
}

// Two markers share velmora_ref at body[0]/value, so the lookup must return the lower id, 1.
TEST(PackageInterning, MarkerRowIndexFindsTheLowestIdOrNamesWhatIsMissing) {
  TemplatePackage p;
  ScopeInfo scope;
  append_marker(p, 0, "ref", "velmora_ref", "body[1]/value", "body[1]", scope, "", {});
  append_marker(p, 1, "ref", "velmora_ref", "body[0]/value", "body[0]", scope, "", {});
  append_marker(p, 2, "ref", "velmora_ref", "body[0]/value", "body[0]", scope, "", {});
  append_marker(p, 3, "unroll", "velmora_for", "body[2]/iter", "body[2]", scope, "", {});
  MarkerRowIndex index(p);
  EXPECT_EQ(index.find_marker_id("velmora_ref", "body[0]/value"), 1u);
  EXPECT_EQ(index.find_marker_id("velmora_for", "body[2]/iter"), 3u);
  // The kind is part of the key: a velmora_ref at body[0]/value does not satisfy a velmora_for
  // lookup, and a miss throws a SchemaError naming the source name and the path.
  EXPECT_EQ(schema_error_of([&] { index.find_marker_id("velmora_for", "body[0]/value"); }),
            "native package marker row is missing for velmora_for at body[0]/value");
  EXPECT_EQ(schema_error_of([&] { index.find_marker_id("velmora_ref", "body[9]"); }),
            "native package marker row is missing for velmora_ref at body[9]");
}

// Scopes sit at "", body[1] and body[10]; a scope encloses a path only when its whole segments are
// a prefix of it.
TEST(PackageInterning, EnclosingScopeUsesWholeSegments) {
  TemplatePackage p;
  for (std::string_view path : {"", "body[1]", "body[10]"}) {
    ScopeRow row;
    row.scope_id = p.scopes.size();
    row.ast_path = intern_ast_path(p, path);
    p.scopes.push_back(row);
  }
  // body[10]/value matches body[10], not body[1]; body[100] matches neither and falls back to the
  // module at "".
  EXPECT_EQ(package_find_enclosing_scope(p, "body[10]/value"), 2u);
  EXPECT_EQ(package_find_enclosing_scope(p, "body[1]/body[0]"), 1u);
  EXPECT_EQ(package_find_enclosing_scope(p, "body[1]"), 1u);
  EXPECT_EQ(package_find_enclosing_scope(p, "body[100]"), 0u);
  // An empty package has no scope to return.
  EXPECT_EQ(package_find_enclosing_scope(TemplatePackage{}, "body[0]"), std::nullopt);
  // Empty segments do not count, so "body[0]//args/" has depth 2.
  EXPECT_EQ(ast_path_depth("body[0]//args/"), 2u);
}

}  // namespace
}  // namespace velmora
