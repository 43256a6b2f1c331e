/*
 * Turns the records of one template into the nested Python dict of a structural-inventory
 * snapshot. The template is parsed, validated and inventoried first. The records are then written
 * out three times over: as locators, as records, and under a single template and a single
 * occurrence. Record i gets i as its locator id, template record id and second record-id element,
 * so the lists stay aligned by index. One SnapshotWriter per snapshot caches the key strings and
 * repeated vocabulary strings, which lets dicts share those str objects.
 */
#include "template_extract/structural_inventory_snapshot.h"

#include <array>
#include <string>
#include <utility>

#include "binding/binding.h"
#include "engine/engine_state.h"
#include "pyparse/interrupt_check.h"
#include "surface_registry/surface_registry.h"
#include "template_extract/inventory_extract.h"
#include "template_extract/template_key.h"
#include "template_extract/template_source_parse.h"

namespace velmora {

using binding::PyRef;

namespace {

// Key strings of the nested dicts, made once per snapshot instead of once per
// item; every dict still gets its own items.
enum Key : std::size_t {
  // The enumerators must stay in the same order as kKeyText, because each one indexes that array
  // and keys_. kKeyCount sizes both of them.
  kAstPath,
  kAuthoredSummary,
  kBuildPath,
  kCodeOwner,
  kInventoryKind,
  kLocatorId,
  kMaterializationAnchor,
  kOccurrenceId,
  kParentLocatorId,
  kParentOccurrenceId,
  kRecordId,
  kResourceName,
  kRoleKey,
  kSatisfied,
  kSemanticSummary,
  kState,
  kSurfaceKey,
  kTemplateId,
  kTemplateRecordId,
  kVisible,
  kKeyCount,
};

// The texts are kept in alphabetical order, in step with the enum. A key added to one list must be
// added to the other at the same position.
constexpr std::array<std::string_view, kKeyCount> kKeyText = {
    "ast_path",         "authored_summary",     "build_path",   "code_owner",
    "inventory_kind",   "locator_id",           "materialization_anchor",
    "occurrence_id",    "parent_locator_id",    "parent_occurrence_id",
    "record_id",        "resource_name",        "role_key",     "satisfied",
    "semantic_summary", "state",                "surface_key",  "template_id",
    "template_record_id", "visible",
};

class SnapshotWriter {
 public:
  // All key strings are made once, when the writer is built, and are then shared by every dict
  // this writer fills.
  SnapshotWriter() {
    for (std::size_t i = 0; i < kKeyCount; ++i) keys_[i] = binding::py_str(kKeyText[i]);
  }

  void set(PyObject* dict, Key key, PyRef value) {
    // PyDict_SetItem takes its own references to the key and the value. The by-value PyRef
    // releases this function's reference when it returns, and a failing status is passed to
    // check_status.
    binding::check_status(PyDict_SetItem(dict, keys_[key].get(), value.get()));
  }
  void set_str(PyObject* dict, Key key, std::string_view text) { set(dict, key, binding::py_str(text)); }
  void set_u64(PyObject* dict, Key key, std::uint64_t value) { set(dict, key, binding::py_u64(value)); }
  void set_none(PyObject* dict, Key key) { set(dict, key, binding::py_none()); }
  void set_bool(PyObject* dict, Key key, bool value) { set(dict, key, binding::py_bool(value)); }

  // The vocabulary texts repeat across records: one str object per distinct text.
  void set_vocabulary(PyObject* dict, Key key, std::string_view text) {
    // The lookup is a linear scan over the distinct texts seen so far. Because role_key and
    // inventory_kind hold the same text, the record list reuses the str object that was made for a
    // locator's role key.
    for (auto& [cached, object] : vocabulary_) {
      if (cached == text) {
        set(dict, key, object);
        return;
      }
    }
    PyRef object = binding::py_str(text);
    vocabulary_.emplace_back(std::string(text), object);
    set(dict, key, std::move(object));
  }

  // The entries are gathered first: the interrupt checks run signal handlers.
  PyRef locator_list(const std::vector<InventoryRecord>& records) {
    std::vector<PyRef> entries;
    entries.reserve(records.size());
    pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
    for (std::size_t i = 0; i < records.size(); ++i) {
      interrupts.step();
      const InventoryRecord& r = records[i];
      PyRef entry = binding::new_dict();
      set_str(entry.get(), kAstPath, r.ast_path);
      set_str(entry.get(), kAuthoredSummary, r.authored_summary);
      // The index in the records vector serves as the locator id. Every locator belongs to
      // template 0 and has no parent locator.
      set_u64(entry.get(), kLocatorId, i);
      set_vocabulary(entry.get(), kMaterializationAnchor, r.materialization_anchor);
      set_none(entry.get(), kParentLocatorId);
      set_vocabulary(entry.get(), kRoleKey, r.role_key);
      set_u64(entry.get(), kTemplateId, 0);
      entries.push_back(std::move(entry));
    }
    return binding::list_of(std::move(entries));
  }

  PyRef record_list(const std::vector<InventoryRecord>& records) {
    std::vector<PyRef> entries;
    entries.reserve(records.size());
    pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
    for (std::size_t i = 0; i < records.size(); ++i) {
      interrupts.step();
      const InventoryRecord& r = records[i];
      PyRef entry = binding::new_dict();
      set(entry.get(), kCodeOwner, binding::str_list(r.code_owner));
      set_vocabulary(entry.get(), kInventoryKind, r.inventory_kind);
      set_u64(entry.get(), kLocatorId, i);
      set_u64(entry.get(), kOccurrenceId, 0);
      // The record id is the pair [0, i], where 0 is the only occurrence and i is the record's
      // index.
      const std::uint64_t record_id[2] = {0, i};
      set(entry.get(), kRecordId, binding::u64_list(record_id));
      set_str(entry.get(), kResourceName, r.resource_name);
      set_str(entry.get(), kSemanticSummary, r.semantic_summary);
      // Every record starts as visible and not yet satisfied. The nested state dict reuses the
      // writer's key strings as well.
      PyRef state = binding::new_dict();
      set_bool(state.get(), kSatisfied, false);
      set_bool(state.get(), kVisible, true);
      set(entry.get(), kState, std::move(state));
      set_vocabulary(entry.get(), kSurfaceKey, r.surface_key);
      set_u64(entry.get(), kTemplateRecordId, i);
      entries.push_back(std::move(entry));
    }
    return binding::list_of(std::move(entries));
  }

  // This is the one occurrence of the single template: id 0, no parent, and a build path of
  // ["Template"].
  PyRef occurrence_list() {
    PyRef entry = binding::new_dict();
    PyRef build_path = binding::new_list();
    binding::list_append(build_path.get(), binding::py_str("Template"));
    set(entry.get(), kBuildPath, std::move(build_path));
    set_u64(entry.get(), kOccurrenceId, 0);
    set_none(entry.get(), kParentOccurrenceId);
    set_u64(entry.get(), kTemplateId, 0);
    PyRef list = binding::new_list();
    binding::list_append(list.get(), std::move(entry));
    return list;
  }

 private:
  std::array<PyRef, kKeyCount> keys_;
  std::vector<std::pair<std::string, PyRef>> vocabulary_;
};

}  // namespace

// A fixed skeleton with empty streams, empty debug views and no root occurrence. It is the same
// whatever records were found.
PyRef empty_materialization_section() {
  PyRef section = binding::new_dict();
  binding::dict_set_object(section.get(), "artifact_requests", binding::new_list());
  binding::dict_set_object(section.get(), "debug_views", binding::new_dict());
  binding::dict_set_object(section.get(), "hygiene_stream", binding::new_list());
  binding::dict_set_object(section.get(), "operation_stream", binding::new_list());
  binding::dict_set_none(section.get(), "root_occurrence_id");
  return section;
}

// Each of these entry points builds a fresh writer, so its key strings are made again on every
// call.
PyRef inventory_occurrence_list() { return SnapshotWriter().occurrence_list(); }

PyRef inventory_record_list(const std::vector<InventoryRecord>& records) {
  return SnapshotWriter().record_list(records);
}

PyRef extract_template_snapshot(const EngineState& engine, std::string_view source,
                                std::string_view filename, std::uint32_t line_number) {
  // The engine check and the bundle lookup both happen before any parsing work.
  require_open(engine);
  const SurfaceBundle& bundle = registered_surface_bundle(engine);
  std::vector<InventoryRecord> records;
  {
    pyparse::Module module = template_source_parse_and_validate(source, filename);
    records = inventory_extract(source, module, line_number);
  }
  // The summary and key are computed from the source and the record count. No other part of the
  // snapshot is needed to compute them.
  std::string summary = template_source_summary(line_number, records.size());
  std::string key = template_key_for_source(source);
  PyRef bundle_snapshot = surface_bundle_to_dict(bundle);

  // A single writer serves the locator, occurrence and record lists, so the keys and vocabulary
  // strings are shared across all three.
  SnapshotWriter writer;
  PyRef snapshot = binding::new_dict();
  PyObject* out = snapshot.get();
  binding::dict_set_str(out, "schema", kStructuralInventorySchema);
  binding::dict_set_object(out, "surface_bundle", std::move(bundle_snapshot));

  PyRef template_entry = binding::new_dict();
  // record_count equals the length of both the locators list and the records list, because each
  // has one entry per record.
  binding::dict_set_u64(template_entry.get(), "record_count", records.size());
  binding::dict_set_string(template_entry.get(), "source_summary", std::move(summary));
  binding::dict_set_u64(template_entry.get(), "template_id", 0);
  binding::dict_set_string(template_entry.get(), "template_key", std::move(key));
  PyRef templates = binding::new_list();
  binding::list_append(templates.get(), std::move(template_entry));
  binding::dict_set_object(out, "templates", std::move(templates));

  binding::dict_set_object(out, "locators", writer.locator_list(records));
  binding::dict_set_object(out, "occurrences", writer.occurrence_list());
  binding::dict_set_object(out, "records", writer.record_list(records));
  // Edges, overlays and diagnostics are always written as empty lists by this extraction.
  binding::dict_set_object(out, "edges", binding::new_list());
  binding::dict_set_object(out, "overlays", binding::new_list());
  binding::dict_set_object(out, "materialization", empty_materialization_section());
  binding::dict_set_object(out, "diagnostics", binding::new_list());
  return snapshot;
}

}  // namespace velmora
