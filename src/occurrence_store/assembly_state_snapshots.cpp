// assembly_state_snapshot (the state form of the structural inventory, with
// every template and locator of the engine) and assembly_state_index_snapshot
// (the six record indexes, key by key). Row dicts list their keys
// alphabetically.
#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_values.h"
#include "occurrence_store/state_argument.h"
#include "surface_registry/surface_registry.h"
#include "template_extract/structural_inventory_snapshot.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::PyRef;

namespace {

// One dict per row, in row order; `fill(dict, id, row)` sets its keys.
template <class Rows, class Fill>
PyRef row_list(const Rows& rows, Fill fill) {
  // Each dict gets the row's position as its id, since every row's id is its position in its list.
  PyRef list = binding::new_list();
  for (std::size_t id = 0; id < rows.size(); ++id) {
    PyRef entry = binding::new_dict();
    fill(entry.get(), id, rows[id]);
    binding::list_append(list.get(), std::move(entry));
  }
  return list;
}

PyRef template_list(const TemplateStore& templates) {
  // The template id written here is the template's position `t` in the TemplateStore, the same
  // number an occurrence stores in template_id.
  return row_list(templates, [](PyObject* entry, std::size_t t, const NativeTemplate& stored) {
    binding::dict_set_u64(entry, "record_count", stored.records.size());
    binding::dict_set_str(entry, "source_summary", stored.source_summary);
    binding::dict_set_u64(entry, "template_id", t);
    binding::dict_set_str(entry, "template_key", stored.template_key);
  });
}

// Locator ids are engine-wide: a template's locator_base plus the local id.
PyRef locator_list(const TemplateStore& templates) {
  // Local locator ids become engine-wide by adding the template's locator_base; a parent id is
  // shifted by the same base. For example, base 10 with local parent 2 gives parent_locator_id 12,
  // so a parent always names a locator of the same template.
  PyRef list = binding::new_list();
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const NativeTemplate& stored = templates[t];
    for (std::size_t l = 0; l < stored.locators.size(); ++l) {
      const TemplateLocator& locator = stored.locators[l];
      PyRef entry = binding::new_dict();
      binding::dict_set_str(entry.get(), "ast_path", locator.ast_path);
      binding::dict_set_str(entry.get(), "authored_summary", locator.authored_summary);
      binding::dict_set_u64(entry.get(), "locator_id", stored.locator_base + l);
      binding::dict_set_str(entry.get(), "materialization_anchor", locator.materialization_anchor);
      std::optional<std::uint64_t> parent;
      if (locator.parent_locator_id) parent = stored.locator_base + *locator.parent_locator_id;
      binding::dict_set_optional_u64(entry.get(), "parent_locator_id", parent);
      binding::dict_set_str(entry.get(), "role_key", locator.role_key);
      binding::dict_set_u64(entry.get(), "template_id", t);
      binding::list_append(list.get(), std::move(entry));
    }
  }
  return list;
}

PyRef occurrence_list(const AssemblyState& state, BuildPathLists& build_paths) {
  return row_list(state.occurrences, [&](PyObject* entry, std::size_t o, const OccurrenceRow& occurrence) {
    // The build path is the segment list of the occurrence's tree node, taken from the shared
    // `build_paths` instead of being walked again for each row.
    binding::dict_set_object(entry, "build_path", build_paths.list(occurrence.build_path));
    binding::dict_set_u64(entry, "occurrence_id", o);
    binding::dict_set_optional_u64(entry, "parent_occurrence_id", occurrence.parent_occurrence);
    binding::dict_set_u64(entry, "template_id", occurrence.template_id);
  });
}

// Records are listed occurrence by occurrence and record by record within each, which is ascending
// RecordRef order. Each record appears once per occurrence of its template, with its locator id
// made engine-wide.
PyRef record_list(const EngineState& engine, const AssemblyState& state) {
  PyRef list = binding::new_list();
  for (std::size_t o = 0; o < state.occurrences.size(); ++o) {
    const OccurrenceRow& occurrence = state.occurrences[o];
    const NativeTemplate& placed = occurrence_template(engine, occurrence);
    for (std::size_t r = 0; r < placed.records.size(); ++r) {
      const TemplateRecord& record = placed.records[r];
      const RecordRef ref{o, r};
      const bool satisfied = state.satisfied_records.contains(ref);
      PyRef entry = binding::new_dict();
      binding::dict_set_object(entry.get(), "code_owner", binding::str_list(record.code_owner));
      binding::dict_set_str(entry.get(), "inventory_kind", record.inventory_kind);
      binding::dict_set_u64(entry.get(), "locator_id", placed.locator_base + record.locator_id);
      binding::dict_set_u64(entry.get(), "occurrence_id", o);
      binding::dict_set_object(entry.get(), "record_id", record_ref_pair(ref));
      binding::dict_set_str(entry.get(), "resource_name", record.resource_name);
      binding::dict_set_str(entry.get(), "semantic_summary", record.semantic_summary);
      PyRef record_state = binding::new_dict();
      binding::dict_set_bool(record_state.get(), "satisfied", satisfied);
      // `visible` is true exactly when record_state would answer "live"; `satisfied` only reflects
      // membership in satisfied_records.
      binding::dict_set_bool(record_state.get(), "visible", record_is_open(state, ref));
      binding::dict_set_object(entry.get(), "state", std::move(record_state));
      binding::dict_set_str(entry.get(), "surface_key", record.surface_key);
      binding::dict_set_u64(entry.get(), "template_record_id", r);
      binding::list_append(list.get(), std::move(entry));
    }
  }
  return list;
}

PyRef edge_list(const AssemblyState& state) {
  return row_list(state.edges, [](PyObject* entry, std::size_t e, const EdgeRow& edge) {
    binding::dict_set_u64(entry, "edge_id", e);
    binding::dict_set_str(entry, "operation_key", edge.operation_key);
    binding::dict_set_order(entry, edge.order);
    binding::dict_set_u64(entry, "source_occurrence_id", edge.source_occurrence);
    binding::dict_set_object(entry, "target_record_id", record_ref_pair(edge.target));
  });
}

PyRef overlay_list(const AssemblyState& state) {
  return row_list(state.overlays, [](PyObject* entry, std::size_t v, const OverlayRow& overlay) {
    binding::dict_set_str(entry, "kind", overlay.kind);
    binding::dict_set_u64(entry, "overlay_id", v);
    binding::dict_set_str(entry, "source_label", overlay.source_label);
    binding::dict_set_object(entry, "target_record_id", record_ref_pair(overlay.target));
  });
}

// The surface bundle and the engine's templates and locators are included in full for any state.
// The materialization section is always empty and diagnostics is always an empty list.
PyRef assembly_state_snapshot(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const AssemblyState& state = checked_state(engine, call.get<RowIdentity>(1));
  PyRef snapshot = binding::new_dict();
  PyObject* out = snapshot.get();
  binding::dict_set_str(out, "schema", kStructuralInventorySchema);
  const SurfaceBundle& bundle = registered_surface_bundle(engine);
  // One BuildPathLists over the state's tree is built before the occurrence rows and serves all of
  // them.
  BuildPathLists build_paths(state.by_build_path);
  binding::dict_set_object(out, "surface_bundle", surface_bundle_to_dict(bundle));
  binding::dict_set_object(out, "templates", template_list(engine.templates));
  binding::dict_set_object(out, "locators", locator_list(engine.templates));
  binding::dict_set_object(out, "occurrences", occurrence_list(state, build_paths));
  binding::dict_set_object(out, "records", record_list(engine, state));
  binding::dict_set_object(out, "edges", edge_list(state));
  binding::dict_set_object(out, "overlays", overlay_list(state));
  binding::dict_set_object(out, "materialization", empty_materialization_section());
  binding::dict_set_object(out, "diagnostics", binding::new_list());
  return snapshot;
}

// One {key, records} group.
void append_group(PyObject* groups, PyRef key, const RecordList& list) {
  // The list is made at its final size and each slot filled with PyList_SetItem. That call takes
  // over the reference release() hands it, so no slot is left empty and none is counted twice.
  PyRef records = binding::new_list(static_cast<Py_ssize_t>(list.refs.size()));
  for (std::size_t i = 0; i < list.refs.size(); ++i) {
    PyList_SetItem(records.get(), static_cast<Py_ssize_t>(i), record_ref_pair(list.refs[i]).release());
  }
  PyRef group = binding::new_dict();
  binding::dict_set_object(group.get(), "key", std::move(key));
  binding::dict_set_object(group.get(), "records", std::move(records));
  binding::list_append(groups, std::move(group));
}

template <class Index, class KeyValue>
PyRef group_list(const Index& index, KeyValue key_value) {
  // A std::map iterates in key order, so the groups come out in the index order of that map's
  // comparator.
  PyRef groups = binding::new_list();
  for (const auto& [key, list] : index) append_group(groups.get(), key_value(key), list);
  return groups;
}

// The build-path keys, in index order; a path is a key while it has records.
PyRef build_path_groups(const BuildPathTree& tree) {
  // `path` holds one string for each segment from the root to the node being visited. enter pushes
  // the node's segment (node 0, the empty path, has none) and leave pops it. A node with no
  // records yields no group but still leaves its segment on `path` for its descendants. For
  // example, the paths ["a"] and ["a","b"] give the keys ["a"] and then ["a","b"].
  PyRef groups = binding::new_list();
  std::vector<PyRef> path;  // segments of the node being visited
  walk_build_paths(
      tree,
      [&](std::uint64_t node) {
        if (node != 0) path.push_back(binding::py_str(tree.nodes[node].segment));
        const RecordList& records = tree.nodes[node].records;
        if (records.refs.empty()) return;
        PyRef key = binding::new_list(static_cast<Py_ssize_t>(path.size()));
        for (std::size_t i = 0; i < path.size(); ++i) {
          // PyList_SetItem takes over one reference while `path` keeps its own for later keys, so
          // each segment is increfed first.
          Py_INCREF(path[i].get());
          PyList_SetItem(key.get(), static_cast<Py_ssize_t>(i), path[i].get());
        }
        append_group(groups.get(), std::move(key), records);
      },
      [&](std::uint64_t node) {
        if (node != 0) path.pop_back();
      });
  return groups;
}

PyRef assembly_state_index_snapshot(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const AssemblyState& state = checked_state(engine, call.get<RowIdentity>(1));
  // Text keys become Python strings. by_owner keys become lists of strings, and a name-and-kind
  // pair becomes the two-element list [resource_name, inventory_kind].
  const auto text = [](const std::string& key) { return binding::py_str(key); };
  PyRef snapshot = binding::new_dict();
  PyObject* out = snapshot.get();
  binding::dict_set_object(out, "by_build_path", build_path_groups(state.by_build_path));
  binding::dict_set_object(out, "by_surface", group_list(state.by_surface, text));
  binding::dict_set_object(out, "by_resource_name", group_list(state.by_resource_name, text));
  binding::dict_set_object(out, "by_inventory_kind", group_list(state.by_inventory_kind, text));
  binding::dict_set_object(out, "by_owner", group_list(state.by_owner, [](const std::vector<std::string>& key) {
                             return binding::str_list(key);
                           }));
  binding::dict_set_object(out, "by_name_and_kind",
                           group_list(state.by_name_and_kind, [](const std::pair<std::string, std::string>& key) {
                             // The pair is copied into a two-string array so str_list can build
                             // the key list from it.
                             const std::string pair[2] = {key.first, key.second};
                             return binding::str_list(pair);
                           }));
  return snapshot;
}

}  // namespace

// Both snapshots only read the engine and the state, so they borrow the engine shared.
const binding::Function kAssemblyStateSnapshot{
    "assembly_state_snapshot", {engine_param("engine", Borrow::Shared), state_param()}, &assembly_state_snapshot};

const binding::Function kAssemblyStateIndexSnapshot{
    "assembly_state_index_snapshot", {engine_param("engine", Borrow::Shared), state_param()},
    &assembly_state_index_snapshot};

}  // namespace velmora
