// extract_template_snapshot followed by register_template_snapshot, inside an
// embedded interpreter: the stored template holds exactly what extraction made.
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_state.h"
#include "pyparse/parser.h"
#include "template_extract/inventory_extract.h"
#include "template_extract/structural_inventory_snapshot.h"
#include "template_extract/template_key.h"
#include "template_extract/template_snapshot_registration.h"

namespace velmora {
namespace {

// Global test environment: the interpreter is started once before any test and finalized after all
// of them, so every `PyRef` and Python C API call in the tests below runs inside a live
// interpreter.
class EmbeddedPython : public ::testing::Environment {
 public:
  // `PYTHONHOME` must be set before `Py_Initialize`. The final argument 1 overwrites any value
  // already in the environment with the build-time `VELMORA_TEST_PYTHON_HOME`.
  void SetUp() override {
    setenv("PYTHONHOME", VELMORA_TEST_PYTHON_HOME, 1);
    Py_Initialize();
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// Every test starts from a fresh engine whose `surface_bundle` is set to an empty `SurfaceBundle`.
EngineState engine_with_bundle() {
  EngineState engine = new_engine_state();
  engine.surface_bundle = SurfaceBundle{};
  return engine;
}

// Reference extraction that the stored templates are compared against. A parse failure is only a
// non-fatal expectation carrying the parser's message, so `inventory_extract` still runs on
// whatever the module holds.
std::vector<InventoryRecord> extracted(std::string_view source, std::uint32_t line_number) {
  pyparse::Module module;
  std::string error;
  EXPECT_TRUE(pyparse::parse_python_module(source, "<t>", module, error)) << error;
  return inventory_extract(source, module, line_number);
}

// `ASSERT_EQ` inside a void helper returns only from the helper; the calling test keeps running
// after a failed insert.
void set_item(PyObject* dict, const char* key, binding::PyRef value) {
  ASSERT_EQ(PyDict_SetItemString(dict, key, value.get()), 0);
}

// Covers an empty source, two statement holes, a class method with a parameter hole and a starred
// hole plus export/keep, and a string literal holding non-ASCII UTF-8 bytes.
const char* const kSources[] = {
    "",
    "velmora_hole(a)\nvelmora_hole(b)\n",
    "class Outer:\n    def run(self, p__velmora_param_hole__):\n        return f(*velmora_hole(v))\n"
    "velmora_export(x)\nvelmora_keep(x)\n",
    "x = '\xc3\xa9'\ndef velmora_params(a__velmora_arg__):\n    pass\n",
};

// Sources are registered in order, so `templates[t]` is the t-th source and its `locator_base` is
// the sum of all earlier record counts. The empty source yields one block record, so the second
// template's base is 1. The two-hole source yields three records, so the third template's base is
// 4.
TEST(SnapshotRoundTrip, StoredTemplateEqualsTheExtraction) {
  EngineState engine = engine_with_bundle();
  std::uint64_t expected_base = 0;
  for (std::size_t t = 0; t < std::size(kSources); ++t) {
    std::string_view source = kSources[t];
    // The same line number 5 goes to both extraction and `extracted()`, so the summary reads
    // "compile line=5 records=N".
    binding::PyRef snapshot = extract_template_snapshot(engine, source, "<t>", 5);
    binding::PyRef handle = register_template_snapshot(engine, snapshot.get());
    ASSERT_TRUE(handle) << t;
    ASSERT_EQ(engine.templates.size(), t + 1);

    const NativeTemplate& stored = engine.templates[t];
    const std::vector<InventoryRecord> records = extracted(source, 5);
    EXPECT_EQ(stored.template_key, template_key_for_source(source));
    EXPECT_EQ(stored.source_summary, "compile line=5 records=" + std::to_string(records.size()));
    EXPECT_EQ(stored.locator_base, expected_base);
    // A snapshot made by extraction leaves both `package_v2` and `parser_ir` unset.
    EXPECT_FALSE(stored.package_v2);
    EXPECT_FALSE(stored.parser_ir);
    ASSERT_EQ(stored.locators.size(), records.size());
    ASSERT_EQ(stored.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const InventoryRecord& r = records[i];
      const TemplateLocator& l = stored.locators[i];
      const TemplateRecord& s = stored.records[i];
      // Extraction sets no parent locator; the test below shows explicit values are kept as given.
      EXPECT_FALSE(l.parent_locator_id);
      EXPECT_EQ(l.ast_path, r.ast_path);
      EXPECT_EQ(l.authored_summary, r.authored_summary);
      EXPECT_EQ(l.materialization_anchor, r.materialization_anchor);
      EXPECT_EQ(l.role_key, r.role_key);
      EXPECT_EQ(s.code_owner, r.code_owner);
      EXPECT_EQ(s.inventory_kind, r.inventory_kind);
      EXPECT_EQ(s.resource_name, r.resource_name);
      EXPECT_EQ(s.semantic_summary, r.semantic_summary);
      EXPECT_EQ(s.surface_key, r.surface_key);
      // `locator_id` is the index within this template, not offset by `locator_base`.
      EXPECT_EQ(s.locator_id, i);
    }
    expected_base += records.size();
  }
}

// Each snapshot's locator list is cut to `keep` entries before registering, so the bases follow
// the stored locator counts rather than the extracted records. With 3, 0, 3 and 1 kept, the bases
// are 0, 3, 3 and 6, and the next base is 6 + 1 = 7.
TEST(SnapshotRoundTrip, LocatorBasesCountEveryEarlierLocator) {
  EngineState engine = engine_with_bundle();
  const std::pair<const char*, std::size_t> templates[] = {
      {"velmora_hole(a)\nvelmora_hole(b)\n", 3}, {"x\n", 0}, {"velmora_hole(a)\n", 3}, {"x\n", 1}};
  for (const auto& [source, keep] : templates) {
    binding::PyRef snapshot = extract_template_snapshot(engine, source, "<t>", 1);
    PyObject* locators = PyDict_GetItemString(snapshot.get(), "locators");
    // Assigning `nullptr` to the slice deletes items from `keep` to the end; `PY_SSIZE_T_MAX` is
    // clamped to the list length.
    ASSERT_EQ(PyList_SetSlice(locators, Py_ssize_t(keep), PY_SSIZE_T_MAX, nullptr), 0);
    register_template_snapshot(engine, snapshot.get());
  }
  std::vector<std::uint64_t> bases;
  for (const NativeTemplate& t : engine.templates) bases.push_back(t.locator_base);
  EXPECT_EQ(bases, (std::vector<std::uint64_t>{0, 3, 3, 6}));
  EXPECT_EQ(template_store_next_locator_base(engine.templates), 7u);
}

// Reads the snapshot directly with base 0, without registering it. A `parent_locator_id` written
// into the first locator dict comes back as 99, while the second locator, left untouched, stays
// empty.
TEST(SnapshotRoundTrip, ParentLocatorIdsAreKeptAsGiven) {
  EngineState engine = engine_with_bundle();
  binding::PyRef snapshot = extract_template_snapshot(engine, "velmora_hole(a)\n", "<t>", 1);
  PyObject* locators = PyDict_GetItemString(snapshot.get(), "locators");
  // `PyList_GetItem` returns a borrowed reference to the first locator dict, and `set_item` writes
  // into that dict in place.
  set_item(PyList_GetItem(locators, 0), "parent_locator_id", binding::py_u64(99));
  NativeTemplate stored = read_template_snapshot(snapshot.get(), 0);
  EXPECT_EQ(stored.locators[0].parent_locator_id, std::optional<std::uint64_t>(99));
  EXPECT_FALSE(stored.locators[1].parent_locator_id);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmora::EmbeddedPython);
  return RUN_ALL_TESTS();
}
