// Building a whole package: header, inventory rows, scope rows, pyimport,
// managed-import and comment rows, and the intern order across the steps.
#include <gtest/gtest.h>

#include "package_test_support.h"
#include "template_extract/template_key.h"

namespace velmora {
namespace {

using testing::join;
using testing::parse;
using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;
using testing::text;

// Parses the source, builds its line index and passes both to build_template_package; line_number
// and signature default to 1 and "sig" so tests can leave them out.
TemplatePackage build(std::string_view source, std::uint32_t line_number = 1,
                      std::string_view signature = "sig") {
  pyparse::Module module = parse(source);
  return build_template_package(source, module, source_line_index_build(source), line_number, signature);
}

// The string table opens with the three header texts (signature, key, summary), then takes each
// later text in the order the build steps first intern it; a text seen before, such as f in the
// scope step, gets no new entry.
TEST(PackageBuild, TablesFollowTheStepsInFirstUseOrder) {
  const std::string source = "def f(a):\n    velmora_hole(n)\n";
  TemplatePackage p = build(source, 7);
  const std::string key = template_key_for_source(source);
  EXPECT_EQ(p.string_table,
            (Views{"sig", key, "compile line=7 records=2",
                   // locator and record of the hole, then of the whole-template production
                   "hole.block", "n at line 2", "splice-body-at-marker", "velmora.surface.block.hole", "n",
                   "f", "hole.block name=n owner=f build_path=.", "production.block", "__block__ at line 7",
                   "copy-block", "velmora.surface.block.production", "__block__",
                   "production.block name=__block__ owner=. build_path=.",
                   // scopes: kinds and the parameter (f is known by now)
                   "module", "function", "a",
                   // the marker
                   "hole", "velmora_hole"}));
  // AST paths in first-use order: the hole call, "." for the production, "" for the module scope,
  // body[0] for the function scope, and body[0]/body[0] as the marker's statement path.
  EXPECT_EQ(p.ast_path_table, (Views{"body[0]/body[0]/value", ".", "", "body[0]", "body[0]/body[0]"}));
  // Id 0 is the owner path {f} of the hole record and id 1 the empty owner path of the production
  // record.
  EXPECT_EQ(p.path_table, (std::vector<Views>{{"f"}, {}}));
  // Module locals are {f}, module arguments are empty, and the function's locals and arguments
  // share the set {a}, as the ids checked below show.
  ASSERT_EQ(p.binding_sets.size(), 3u);  // {f}, {}, {a}
  EXPECT_EQ(join(binding_set_strs(p, 0)), "f");
  EXPECT_EQ(join(binding_set_strs(p, 2)), "a");

  // The hole record, the function scope and the marker are owned by {f} (path 0); the production
  // record and the module scope by the empty path (path 1).
  EXPECT_EQ(
      (std::vector<std::uint64_t>{p.records[0].owner_path, p.records[1].owner_path, p.scopes[0].owner_path,
                                  p.scopes[1].owner_path, p.markers[0].owner_path}),
      (std::vector<std::uint64_t>{0, 1, 1, 0, 0}));
  EXPECT_EQ((std::vector<std::uint64_t>{p.scopes[0].local_bindings, p.scopes[0].arguments,
                                        p.scopes[1].local_bindings, p.scopes[1].arguments}),
            (std::vector<std::uint64_t>{0, 1, 2, 2}));
  // The module scope takes the line number passed in (7), while the function scope keeps its line
  // in the source (1).
  EXPECT_EQ(p.scopes[0].start_line, 7u);
  EXPECT_EQ(p.scopes[1].start_line, 1u);
  EXPECT_EQ((std::vector<std::string>{p.surface_bundle_signature, p.template_key, p.source_summary}),
            (std::vector<std::string>{"sig", key, "compile line=7 records=2"}));
  // The first locator has no parent, and the hole record points at it.
  EXPECT_FALSE(p.locators[0].parent_locator_id.has_value());
  EXPECT_EQ(p.records[0].locator_id, 0u);
}

// Equal texts share one string id, so the summary or the key moves up to slot 1, yet the package
// fields still carry all three header texts.
TEST(PackageBuild, HeaderTextsSurviveASignatureEqualToTheKeyOrSummary) {
  const std::string source = "x = 1\n";
  const std::string key = template_key_for_source(source);
  TemplatePackage p = build(source, 1, key);
  EXPECT_EQ(p.string_table[0], key);
  EXPECT_EQ(p.string_table[1], "compile line=1 records=1");
  EXPECT_EQ((std::vector<std::string>{p.surface_bundle_signature, p.template_key, p.source_summary}),
            (std::vector<std::string>{key, key, "compile line=1 records=1"}));
  // Here the signature equals the summary, so slot 1 holds the key instead.
  TemplatePackage q = build(source, 1, "compile line=1 records=1");
  EXPECT_EQ(q.source_summary, "compile line=1 records=1");
  EXPECT_EQ(q.string_table[1], key);
}

// With no def or class the only scope is the module at the empty AST path, with no parent and the
// given start line; plain code yields no marker rows.
TEST(PackageBuild, SourceWithoutDefinitionsHasOnlyTheModuleScope) {
  TemplatePackage p = build("x = 1\nprint(x)\n", 3);
  ASSERT_EQ(p.scopes.size(), 1u);
  EXPECT_EQ(p.string_at(p.scopes[0].scope_kind), "module");
  EXPECT_EQ(p.ast_path_at(p.scopes[0].ast_path), "");
  EXPECT_FALSE(p.scopes[0].parent_scope_id.has_value());
  EXPECT_EQ(p.scopes[0].start_line, 3u);
  EXPECT_TRUE(p.markers.empty());
}

// Renders a managed-import row as marker id, scope, final local name, dotted module path or "-",
// original symbol or "-", and flags.
std::string render_managed(const TemplatePackage& p, const ManagedImportRow& m) {
  std::string out = "#" + std::to_string(m.marker_id) + " scope=" + std::to_string(m.scope_id) + " " +
                    text(p, m.final_local_name) +
                    " from=" + (m.module_path ? join(testing::path_texts(p, *m.module_path), ".") : "-") +
                    " symbol=" + (m.original_symbol ? text(p, *m.original_symbol) : "-");
  return out + " [" + join(m.flags) + "]";
}

// Six pyimport markers covering names lists, an alias, bare modules, a string module and
// duplicated names, the last one inside a function.
TEST(PackageBuild, PyimportsAndTheirManagedImports) {
  TemplatePackage p = build(
      "velmora_pyimport(module=a.b, names=(x, y))\nvelmora_pyimport(module=c, as_=z)\n"
      "velmora_pyimport(module=os)\nvelmora_pyimport(module=a.b)\nvelmora_pyimport(module='s', names=(w, "
      "w))\n"
      "def f():\n    velmora_pyimport(module=e, names=v, as_=u)\n");
  std::vector<std::string> pyimports;
  for (const PyimportMarkerRow& r : p.pyimport_markers) {
    pyimports.push_back(
        "#" + std::to_string(r.pyimport_marker_id) + " marker=" + std::to_string(r.marker_id) +
        " module=" + (r.module_path ? join(testing::path_texts(p, *r.module_path), ".") : "-") +
        " names=" + join(string_ids_to_strs(p, r.names)) + " as=" + (r.as_name ? text(p, *r.as_name) : "-") +
        " [" + join(r.flags) + "]");
  }
  // A names argument makes a from_import; without it the import is plain; a quoted module gives no
  // module path and adds dynamic_module.
  EXPECT_EQ(pyimports, (std::vector<std::string>{
                           "#0 marker=0 module=a.b names=x,y as=- [from_import]",
                           "#1 marker=1 module=c names= as=z [plain_import]",
                           "#2 marker=2 module=os names= as=- [plain_import]",
                           "#3 marker=3 module=a.b names= as=- [plain_import]",
                           "#4 marker=4 module=- names=w,w as=- [from_import,dynamic_module]",
                           "#5 marker=5 module=e names=v as=u [from_import]",
                       }));
  std::vector<std::string> managed;
  for (const ManagedImportRow& m : p.managed_imports) managed.push_back(render_managed(p, m));
  // Each from_import name gives its own row, duplicates included; a plain import is named by its
  // alias, else by its module. Marker 3 (a.b with no alias) has no row; the function's import is
  // in scope 1.
  EXPECT_EQ(managed, (std::vector<std::string>{
                         "#0 scope=0 x from=a.b symbol=x [from_import]",
                         "#0 scope=0 y from=a.b symbol=y [from_import]",
                         "#1 scope=0 z from=c symbol=- [plain_import]",
                         "#2 scope=0 os from=os symbol=- [plain_import]",
                         "#4 scope=0 w from=- symbol=w [from_import,dynamic_module]",
                         "#4 scope=0 w from=- symbol=w [from_import,dynamic_module]",
                         "#5 scope=1 v from=e symbol=v [from_import]",
                     }));
  // Managed-import ids run 0, 1, 2 in row order, and each row's source order equals its marker id.
  for (std::size_t i = 0; i < p.managed_imports.size(); ++i) {
    EXPECT_EQ(p.managed_imports[i].managed_import_id, i);
    EXPECT_EQ(p.managed_imports[i].source_order, p.managed_imports[i].marker_id);
  }
}

// Comment rows follow scan order, and only for a string-literal payload: velmora_comment(x) is
// marker 2 but gets no comment row, so the rows are markers 0 and 3.
TEST(PackageBuild, CommentsInScanOrder) {
  TemplatePackage p =
      build("velmora_comment('one')\nvelmora_keep(k)\nvelmora_comment(x)\nvelmora_comment('two')\n");
  ASSERT_EQ(p.comment_markers.size(), 2u);
  EXPECT_EQ((std::vector<std::uint64_t>{p.comment_markers[0].marker_id, p.comment_markers[1].marker_id}),
            (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(p.string_at(p.comment_markers[1].payload), "two");
  for (const CommentMarkerRow& c : p.comment_markers) {
    // Every comment row carries the same two flags, in this order.
    EXPECT_EQ(join(c.flags), "strip_for_executable,preserve_for_commented_source");
  }
}

// SchemaError messages from the hole rules, the boundary keyword rules and the ref scan all reach
// the caller of build unchanged.
TEST(PackageBuild, RuleErrorsOfEveryStageReachTheCaller) {
  EXPECT_EQ(testing::schema_error_of([] { build("velmora_hole('x')\n"); }),
            "velmora_hole name argument must be a bare identifier");
  EXPECT_EQ(testing::schema_error_of([] { build("velmora_pass(x, bound=1)\n"); }),
            "boundary keyword `bound` must be a literal True/False");
  EXPECT_EQ(testing::schema_error_of([] { build("x = 1\nvelmora_ref('a')\n"); }),
            "unsupported velmora_ref statement context");
}

TEST(PackageBuild, StoredTemplateCarriesRowsPackageAndTree) {
  // The parameter with the hole suffix and the returned hole add two records to the production,
  // hence records=3 below.
  const std::string source = "def f(a__velmora_param_hole__):\n    return velmora_hole(v)\n";
  CompiledTemplatePackage compiled;
  compiled.module = parse(source);
  compiled.lines = source_line_index_build(source);
  compiled.package = build_template_package(source, compiled.module, compiled.lines, 4, "sig");
  TemplateStore store;
  // The last stored template has base 2 and five locators, so the next free base is 2 + 5 = 7.
  store.push_back(NativeTemplate{});
  store.back().locators.resize(5);
  store.back().locator_base = 2;
  NativeTemplate stored = package_template(std::move(compiled), template_store_next_locator_base(store));
  EXPECT_EQ(stored.locator_base, 7u);
  ASSERT_TRUE(stored.package_v2);
  ASSERT_TRUE(stored.parser_ir);
  EXPECT_EQ(stored.parser_ir->body.size(), 1u);
  ASSERT_TRUE(stored.source_lines);
  // Line one is 32 bytes with its newline and line two is 27, so the starts are 0, 32 and 32 + 27
  // = 59; the final start is the end of the source.
  EXPECT_EQ(stored.source_lines->line_starts, (std::vector<std::uint64_t>{0, 32, 59}));
  const TemplatePackage& p = *stored.package_v2;
  EXPECT_EQ(stored.template_key, template_key_for_source(source));
  EXPECT_EQ(stored.source_summary, "compile line=4 records=3");
  ASSERT_EQ(stored.locators.size(), 3u);
  ASSERT_EQ(stored.records.size(), 3u);
  // Every stored locator and record carries as owned text what the package row holds as ids, has
  // no parent locator, and points at the locator with its own index.
  for (std::size_t i = 0; i < 3; ++i) {
    const TemplateLocator& l = stored.locators[i];
    const TemplateRecord& r = stored.records[i];
    EXPECT_EQ(l.ast_path, p.ast_path_at(p.locators[i].ast_path));
    EXPECT_EQ(l.role_key, p.string_at(p.locators[i].role_key));
    EXPECT_EQ(l.authored_summary, p.string_at(p.locators[i].authored_summary));
    EXPECT_EQ(l.materialization_anchor, p.string_at(p.locators[i].materialization_anchor));
    EXPECT_FALSE(l.parent_locator_id);
    EXPECT_EQ(Views(r.code_owner.begin(), r.code_owner.end()), p.path_at(p.records[i].owner_path));
    EXPECT_EQ(r.inventory_kind, p.string_at(p.records[i].inventory_kind));
    EXPECT_EQ(r.surface_key, p.string_at(p.records[i].surface_key));
    EXPECT_EQ(r.semantic_summary, p.string_at(p.records[i].semantic_summary));
    EXPECT_EQ(r.locator_id, i);
  }
  // The parameter hole record names the resource a, the parameter without its suffix, and is owned
  // by f.
  EXPECT_EQ(stored.records[0].resource_name, "a");
  EXPECT_EQ(stored.records[0].code_owner, (Strings{"f"}));
}

}  // namespace
}  // namespace velmora
