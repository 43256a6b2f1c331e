// assembly_state_materialization_plan_snapshot: the operations that the
// materialization of an assembly performs (one per edge, then one per
// overlay), the hygiene steps that go with them, the artifact to produce and a
// few counts, as a new dict on every call. Nothing in the engine reads it back.
//
// Plans of large states hold tens of thousands of small dicts: their keys and
// the record-state texts are made once per call.
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_values.h"
#include "occurrence_store/hygiene_stream.h"
#include "occurrence_store/materialization_plan.h"
#include "occurrence_store/operation_keys.h"
#include "occurrence_store/record_state_walk.h"
#include "occurrence_store/state_argument.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::PyRef;

namespace {

// Each enumerator indexes kPlanKeyTexts and PlanWriter::keys_, so this enum and that array must
// change together; count_ gives their size.
enum class PlanKey : std::uint8_t {
  artifact_requests,
  boundary_marker_count,
  captures,
  colliding_names,
  debug_views,
  edge_count,
  edge_id,
  final_local_name,
  hygiene_stream,
  live_record_count,
  managed_import_request_count,
  marker,
  module_path,
  name,
  occurrence_id,
  operation_key,
  operation_stream,
  order,
  original_symbol,
  overlay_count,
  overlay_id,
  overlay_kind,
  record_id,
  root_occurrence_id,
  satisfied_record_count,
  source_label,
  source_occurrence_id,
  target_record_id,
  target_scope_id,
  target_state,
  unresolved_capable_record_count,
  unresolved_live_record_count,
  count_
};

// A missing text would not fail to compile: std::array fills the remaining slots with empty views.
constexpr std::array<std::string_view, static_cast<std::size_t>(PlanKey::count_)> kPlanKeyTexts = {
    "artifact_requests",
    "boundary_marker_count",
    "captures",
    "colliding_names",
    "debug_views",
    "edge_count",
    "edge_id",
    "final_local_name",
    "hygiene_stream",
    "live_record_count",
    "managed_import_request_count",
    "marker",
    "module_path",
    "name",
    "occurrence_id",
    "operation_key",
    "operation_stream",
    "order",
    "original_symbol",
    "overlay_count",
    "overlay_id",
    "overlay_kind",
    "record_id",
    "root_occurrence_id",
    "satisfied_record_count",
    "source_label",
    "source_occurrence_id",
    "target_record_id",
    "target_scope_id",
    "target_state",
    "unresolved_capable_record_count",
    "unresolved_live_record_count",
};

// The dict writer of one plan: keys made once, record states and the latest
// operation key kept as strs.
class PlanWriter {
 public:
  PlanWriter() {
    // Each key str is made once per writer and shared by every dict it fills.
    for (std::size_t k = 0; k < keys_.size(); ++k) keys_[k] = binding::py_str(kPlanKeyTexts[k]);
  }

  void set(PyObject* dict, PlanKey key, PyRef value) const {
    // check_status raises if PyDict_SetItem fails; the dict takes its own reference to the value.
    binding::check_status(PyDict_SetItem(dict, keys_[static_cast<std::size_t>(key)].get(), value.get()));
  }
  void set_u64(PyObject* dict, PlanKey key, std::uint64_t value) const { set(dict, key, binding::py_u64(value)); }
  void set_str(PyObject* dict, PlanKey key, std::string_view value) const { set(dict, key, binding::py_str(value)); }
  void set_none(PyObject* dict, PlanKey key) const { set(dict, key, binding::py_none()); }
  void set_optional_u64(PyObject* dict, PlanKey key, std::optional<std::uint64_t> value) const {
    set(dict, key, binding::py_optional_u64(value));
  }
  void set_names(PyObject* dict, PlanKey key, const std::vector<std::string_view>& names) const {
    PyRef list = binding::new_list(static_cast<Py_ssize_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // PyList_SetItem steals the reference, so the str is released into the pre-sized list,
      // filling each slot once.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), binding::py_str(names[i]).release());
    }
    set(dict, key, std::move(list));
  }

  // The record state of `ref`, as a str shared by the entries.
  void set_target_state(PyObject* dict, RecordStateWalk& states, RecordRef ref) {
    // The three slots are filled in the order states are first seen; an empty view marks a free
    // slot. For example, "live" and then "dead" take slots 0 and 1.
    const std::string_view text = states.state(ref);
    for (auto& [known, object] : states_) {
      if (known == text) return set(dict, PlanKey::target_state, object);
      if (known.empty()) {
        object = binding::py_str(text);
        known = text;
        return set(dict, PlanKey::target_state, object);
      }
    }
    // A fourth distinct state text would find no free slot and gets a fresh str on each call.
    set_str(dict, PlanKey::target_state, text);
  }

  // A new operation-stream entry with its six keys in order, all None: copying
  // a prototype skips the growth of a dict filled key by key past five keys.
  PyRef operation_entry() {
    // The prototype is built on the first call; each copy keeps its key order, so values set later
    // keep that order. Edge entries leave overlay_id None, and overlay entries leave
    // source_occurrence_id None.
    if (!operation_entry_) {
      operation_entry_ = binding::new_dict();
      for (PlanKey key : {PlanKey::captures, PlanKey::operation_key, PlanKey::order, PlanKey::overlay_id,
                          PlanKey::source_occurrence_id, PlanKey::target_record_id}) {
        set_none(operation_entry_.get(), key);
      }
    }
    return binding::checked(PyDict_Copy(operation_entry_.get()));
  }

  // Neighbouring entries mostly share their operation key.
  void set_operation_key(PyObject* dict, std::string_view key) {
    // The null check makes the first call always create a str; after that, a new str is made only
    // when the text changes.
    if (!last_operation_key_ || key != last_operation_key_text_) {
      last_operation_key_ = binding::py_str(key);
      last_operation_key_text_.assign(key);
    }
    set(dict, PlanKey::operation_key, last_operation_key_);
  }

 private:
  std::array<PyRef, static_cast<std::size_t>(PlanKey::count_)> keys_;
  std::array<std::pair<std::string_view, PyRef>, 3> states_;  // "live", "satisfied", "dead" as met
  PyRef last_operation_key_;
  std::string last_operation_key_text_;
  PyRef operation_entry_;
};

// One dict per edge, in edge order, then one per overlay, in overlay order.
PyRef operation_stream_list(const AssemblyState& state, PlanWriter& writer) {
  // One walk serves both loops, so the target states of edges and overlays come from the same view
  // of the state.
  RecordStateWalk states(state);
  // The list is sized for every edge and overlay up front, and at fills each slot exactly once.
  PyRef list = binding::new_list(static_cast<Py_ssize_t>(state.edges.size() + state.overlays.size()));
  Py_ssize_t at = 0;
  for (std::size_t e = 0; e < state.edges.size(); ++e) {
    const EdgeRow& edge = state.edges[e];
    PyRef entry = writer.operation_entry();
    PyRef captures = binding::new_dict();
    writer.set_u64(captures.get(), PlanKey::edge_id, e);
    writer.set_target_state(captures.get(), states, edge.target);
    writer.set(entry.get(), PlanKey::captures, std::move(captures));
    writer.set_operation_key(entry.get(), edge.operation_key);
    // order is written as a signed integer, unlike the other counts.
    writer.set(entry.get(), PlanKey::order, binding::py_i64(edge.order));
    writer.set_u64(entry.get(), PlanKey::source_occurrence_id, edge.source_occurrence);
    writer.set(entry.get(), PlanKey::target_record_id, record_ref_pair(edge.target));
    PyList_SetItem(list.get(), at++, entry.release());
  }
  // A buffer for for_overlay, reused across overlays.
  std::string key_buffer;
  for (std::size_t v = 0; v < state.overlays.size(); ++v) {
    const OverlayRow& overlay = state.overlays[v];
    PyRef entry = writer.operation_entry();
    PyRef captures = binding::new_dict();
    writer.set_u64(captures.get(), PlanKey::overlay_id, v);
    writer.set_str(captures.get(), PlanKey::overlay_kind, overlay.kind);
    writer.set_str(captures.get(), PlanKey::source_label, overlay.source_label);
    writer.set_target_state(captures.get(), states, overlay.target);
    writer.set(entry.get(), PlanKey::captures, std::move(captures));
    writer.set_operation_key(entry.get(), operation_key::for_overlay(overlay.kind, key_buffer));
    // Overlays have no order of their own and always get 0.
    writer.set_u64(entry.get(), PlanKey::order, 0);
    writer.set_u64(entry.get(), PlanKey::overlay_id, v);
    writer.set(entry.get(), PlanKey::target_record_id, record_ref_pair(overlay.target));
    PyList_SetItem(list.get(), at++, entry.release());
  }
  return list;
}

// Joins the segments with dots, so {"a","b","c"} gives "a.b.c" and no segments give "".
std::string dotted(const std::vector<std::string_view>& segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) text += '.';
    text += segments[i];
  }
  return text;
}

// The captures dict of one hygiene entry, keys in the order of its kind.
PyRef hygiene_captures(const HygieneCaptures& captures, PlanWriter& writer) {
  PyRef dict = binding::new_dict();
  PyObject* out = dict.get();
  // std::visit dispatches on the held alternative; the static_assert in the last branch makes a
  // newly added alternative fail to compile instead of being written as a gate.
  std::visit(
      [&](const auto& entry) {
        using Entry = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<Entry, RootCollision>) {
          writer.set_names(out, PlanKey::colliding_names, entry.colliding_names);
          writer.set_u64(out, PlanKey::root_occurrence_id, entry.root_occurrence);
        } else if constexpr (std::is_same_v<Entry, ManagedImportRequest>) {
          writer.set_str(out, PlanKey::final_local_name, entry.final_local_name);
          writer.set_str(out, PlanKey::module_path, dotted(*entry.module_path));
          writer.set(out, PlanKey::original_symbol,
                     entry.original_symbol ? binding::py_str(*entry.original_symbol) : binding::py_none());
          writer.set_u64(out, PlanKey::root_occurrence_id, entry.root_occurrence);
        } else if constexpr (std::is_same_v<Entry, EdgeCollision>) {
          writer.set_names(out, PlanKey::colliding_names, entry.colliding_names);
          writer.set_u64(out, PlanKey::source_occurrence_id, entry.source_occurrence);
        } else if constexpr (std::is_same_v<Entry, BoundaryMarker>) {
          writer.set_str(out, PlanKey::marker, entry.marker);
          writer.set_str(out, PlanKey::name, entry.name);
          writer.set_u64(out, PlanKey::occurrence_id, entry.occurrence);
        } else {
          static_assert(std::is_same_v<Entry, HygieneGate>);
          writer.set_u64(out, PlanKey::live_record_count, entry.live_record_count);
          writer.set_optional_u64(out, PlanKey::root_occurrence_id, entry.root_occurrence);
          writer.set_u64(out, PlanKey::satisfied_record_count, entry.satisfied_record_count);
          writer.set_u64(out, PlanKey::unresolved_capable_record_count, entry.unresolved_capable_record_count);
          writer.set_u64(out, PlanKey::unresolved_live_record_count, entry.unresolved_live_record_count);
        }
      },
      captures);
  return dict;
}

PyRef hygiene_stream_list(const HygieneStream& stream, PlanWriter& writer) {
  PyRef list = binding::new_list(static_cast<Py_ssize_t>(stream.entries.size()));
  Py_ssize_t at = 0;
  for (const HygieneEntry& hygiene : stream.entries) {
    // Hygiene entries are built key by key, not from the operation prototype, and have four keys.
    PyRef entry = binding::new_dict();
    writer.set(entry.get(), PlanKey::captures, hygiene_captures(hygiene.captures, writer));
    writer.set_operation_key(entry.get(), hygiene.operation_key);
    writer.set(entry.get(), PlanKey::record_id,
               hygiene.record ? record_ref_pair(*hygiene.record) : binding::py_none());
    writer.set_u64(entry.get(), PlanKey::target_scope_id, hygiene.target_scope_id);
    PyList_SetItem(list.get(), at++, entry.release());
  }
  return list;
}

// Bundle and operation keys first: nothing is built before they pass.
PyRef build_materialization_plan(const EngineState& engine, const AssemblyState& state,
                                 std::optional<std::uint64_t> root) {
  // An unregistered key raises here, before the hygiene stream or any Python object is built.
  require_plan_operation_keys(registered_surface_bundle(engine), state);
  const HygieneStream hygiene = build_hygiene_stream(engine, state, root);
  PlanWriter writer;
  PyRef plan = binding::new_dict();
  PyObject* out = plan.get();
  PyRef artifacts = binding::new_list();
  // The artifact list always holds this one entry.
  binding::list_append(artifacts.get(), binding::py_str("python_ast"));
  writer.set(out, PlanKey::artifact_requests, std::move(artifacts));
  PyRef debug_views = binding::new_dict();
  writer.set_u64(debug_views.get(), PlanKey::edge_count, state.edges.size());
  writer.set_u64(debug_views.get(), PlanKey::overlay_count, state.overlays.size());
  // The two hygiene counts are added only when non-zero, so debug_views holds two to four keys.
  if (hygiene.boundary_marker_count) {
    writer.set_u64(debug_views.get(), PlanKey::boundary_marker_count, hygiene.boundary_marker_count);
  }
  if (hygiene.managed_import_count) {
    writer.set_u64(debug_views.get(), PlanKey::managed_import_request_count, hygiene.managed_import_count);
  }
  writer.set(out, PlanKey::debug_views, std::move(debug_views));
  // The hygiene stream is written before the operation stream and shares the writer's cached strs
  // with it.
  writer.set(out, PlanKey::hygiene_stream, hygiene_stream_list(hygiene, writer));
  writer.set(out, PlanKey::operation_stream, operation_stream_list(state, writer));
  // root_occurrence_id is None when there is no root.
  writer.set_optional_u64(out, PlanKey::root_occurrence_id, root);
  return plan;
}

// Checks in this order: open engine, owner, state range, root; then the plan's own.
PyRef assembly_state_materialization_plan_snapshot(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  // checked_state validates ownership and range before the root is chosen.
  const AssemblyState& state = checked_state(engine, call.get<RowIdentity>(1));
  // A requested root out of range raises here; with none requested the first live parentless
  // occurrence is used, if any.
  const std::optional<std::uint64_t> root = select_plan_root(state, call.optional_u64(2));
  return build_materialization_plan(engine, state, root);
}

}  // namespace

// The engine is borrowed shared, and root_occurrence_index may be None.
const binding::Function kAssemblyStateMaterializationPlanSnapshot{
    "assembly_state_materialization_plan_snapshot",
    {engine_param("engine", Borrow::Shared), state_param(), binding::Param::u64_or_none("root_occurrence_index")},
    &assembly_state_materialization_plan_snapshot};

}  // namespace velmora
