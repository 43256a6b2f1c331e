/*
 * Turns a structural-inventory snapshot dict back into a NativeTemplate and appends it to an
 * engine's template store. Locators and records must arrive in local id order, starting at 0. Any
 * id that, once offset by the template's locator base, would pass the 64-bit range is refused. The
 * locator base is the count of locators already stored, computed before reading. The template is
 * appended only after the whole snapshot has been read, so a throw leaves the store unchanged. The
 * returned handle names the template by its store position.
 */
#include "template_extract/template_snapshot_registration.h"

#include <limits>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/engine_state.h"
#include "engine/handles.h"
#include "module/sections.h"
#include "pyparse/interrupt_check.h"
#include "surface_registry/surface_registry.h"
#include "template_extract/structural_inventory_snapshot.h"

namespace velmora {

using binding::PyRef;

namespace {

// Engine-wide ids are `locator_base` plus a local id; they must not wrap.
std::uint64_t checked_local_locator_id(std::uint64_t local, std::uint64_t locator_base,
                                       std::string_view field) {
  // Checks `local + locator_base` without computing it; with a base of max−5, a local id of 6
  // throws, while 5 passes.
  if (local > std::numeric_limits<std::uint64_t>::max() - locator_base) {
    throw SchemaError(std::string(field).append(" overflows the engine-wide locator ids"));
  }
  // The local id is returned, not the sum; engine-wide ids are formed later by adding
  // `locator_base`.
  return local;
}

TemplateLocator read_locator(PyObject* entry, std::uint64_t position, std::uint64_t locator_base) {
  // The i-th entry must carry `locator_id` i, so the ids are exactly 0, 1, 2, … with no gaps or
  // duplicates.
  if (binding::read_u64_field(entry, "locator_id") != position) {
    throw SchemaError("template locators must be ordered by local locator_id");
  }
  TemplateLocator locator;
  locator.ast_path = binding::read_string_field(entry, "ast_path");
  locator.authored_summary = binding::read_string_field(entry, "authored_summary");
  locator.materialization_anchor = binding::read_string_field(entry, "materialization_anchor");
  PyRef parent = binding::read_required_field(entry, "parent_locator_id");
  // None leaves `parent_locator_id` absent; any other value must convert to an unsigned 64-bit
  // integer.
  if (parent.get() != Py_None) {
    std::optional<std::uint64_t> id = binding::as_u64(parent.get());
    if (!id) throw SchemaError("parent_locator_id must be an unsigned integer or None");
    locator.parent_locator_id = checked_local_locator_id(*id, locator_base, "parent_locator_id");
  }
  locator.role_key = binding::read_string_field(entry, "role_key");
  return locator;
}

TemplateRecord read_record(PyObject* entry, std::uint64_t position, std::uint64_t locator_base) {
  PyRef record_id = binding::read_required_field(entry, "record_id");
  std::vector<std::uint64_t> ids;
  // Any iterable is accepted here; all of its items are converted before the shape check below.
  binding::for_each_item(record_id.get(), [&](PyObject* item) {
    std::optional<std::uint64_t> id = binding::as_u64(item);
    if (!id) throw SchemaError("record_id entries must be unsigned integers");
    ids.push_back(*id);
  });
  // For the third record (k = 2), `record_id` must be exactly [0, 2], and `template_record_id`
  // must also be 2.
  if (ids.size() != 2 || ids[0] != 0 || ids[1] != position) {
    throw SchemaError("template records must use local record ids [0, template_record_id]");
  }
  if (binding::read_u64_field(entry, "template_record_id") != position) {
    throw SchemaError("template records must be ordered by template_record_id");
  }
  TemplateRecord record;
  PyRef code_owner = binding::read_required_field(entry, "code_owner");
  record.code_owner = binding::read_string_list(code_owner.get(), "code_owner");
  record.inventory_kind = binding::read_string_field(entry, "inventory_kind");
  record.locator_id = checked_local_locator_id(binding::read_u64_field(entry, "locator_id"),
                                               locator_base, "locator_id");
  record.resource_name = binding::read_string_field(entry, "resource_name");
  record.semantic_summary = binding::read_string_field(entry, "semantic_summary");
  record.surface_key = binding::read_string_field(entry, "surface_key");
  return record;
}

// The engine is borrowed exclusively because registration appends to its template store.
const binding::Function kRegisterTemplateSnapshot{
    "register_template_snapshot",
    {engine_param("engine", binding::Borrow::Exclusive), binding::Param::dict("snapshot")},
    [](binding::Call& call) -> PyRef {
      return register_template_snapshot(call.get_mut<EngineState>(0), call.object(1));
    }};

}  // namespace

NativeTemplate read_template_snapshot(PyObject* snapshot, std::uint64_t locator_base) {
  if (binding::read_string_field(snapshot, "schema") != kStructuralInventorySchema) {
    throw SchemaError("unsupported template snapshot schema");
  }
  // The snapshot schema holds a list of templates, but this form accepts only a one-entry list.
  std::vector<PyRef> templates = binding::read_dict_list_field(snapshot, "templates");
  if (templates.size() != 1) {
    throw SchemaError("template snapshot must contain exactly one template");
  }
  NativeTemplate stored;
  stored.locator_base = locator_base;

  // One poll serves both loops, so its row count runs across locators and records together.
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  std::vector<PyRef> locators = binding::read_dict_list_field(snapshot, "locators");
  stored.locators.reserve(locators.size());
  for (std::size_t i = 0; i < locators.size(); ++i) {
    interrupts.step();
    stored.locators.push_back(read_locator(locators[i].get(), i, locator_base));
  }
  // Releases the locator dicts before the record dicts are fetched, so both lists are not held at
  // once.
  locators.clear();

  std::vector<PyRef> records = binding::read_dict_list_field(snapshot, "records");
  stored.records.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    interrupts.step();
    stored.records.push_back(read_record(records[k].get(), k, locator_base));
  }
  records.clear();

  PyObject* entry = templates[0].get();
  // Checked after the records are read, so a mismatch is reported only once every record has
  // passed its own checks.
  if (binding::read_u64_field(entry, "record_count") != stored.records.size()) {
    throw SchemaError("template record_count does not match records length");
  }
  stored.template_key = binding::read_string_field(entry, "template_key");
  stored.source_summary = binding::read_string_field(entry, "source_summary");
  return stored;
}

PyRef register_template_snapshot(EngineState& engine, PyObject* snapshot) {
  require_open(engine);
  registered_surface_bundle(engine);
  NativeTemplate stored =
      read_template_snapshot(snapshot, template_store_next_locator_base(engine.templates));
  // The store is append-only, so the size before the push is the new template's id and handle
  // index.
  const std::uint64_t index = engine.templates.size();
  engine.templates.push_back(std::move(stored));
  return new_template_handle(engine.owner_id, index, 0);
}

void add_register_template_snapshot(PyObject* module) {
  binding::add_function<kRegisterTemplateSnapshot>(module);
}

}  // namespace velmora
