/*
 * Defines the Python handle classes for template, assembly-state, workspace, occurrence, edge,
 * overlay and record rows, each a Class over one of three plain identity structs. Getters return a
 * kind string fixed per class and some of the identity's numbers, and the snapshot methods return
 * a dict of owner id, kind, indexes and generation. Each Class is a function-local static built on
 * first use, so the new_*_handle makers, the Param helpers in the header and
 * register_handle_classes share one instance per class. Handles store numbers only, and checks
 * against an engine happen in the functions that take them.
 */
#include "engine/handles.h"

namespace velmora {

using namespace binding;

namespace {

// Shared by the two RowIdentity snapshot methods; only the kind string differs between them.
PyRef handle_identity_dict(std::uint64_t owner_id, const char* kind, std::uint64_t index,
                           std::uint64_t generation) {
  PyRef dict = new_dict();
  dict_set_u64(dict.get(), "owner_id", owner_id);
  dict_set_str(dict.get(), "kind", kind);
  dict_set_u64(dict.get(), "index", index);
  dict_set_u64(dict.get(), "generation", generation);
  return dict;
}

// Differs from handle_identity_dict only by the added state_index key, which names the assembly
// state the row lives in.
PyRef state_row_identity_dict(const StateRowIdentity& id, const char* kind) {
  PyRef dict = new_dict();
  dict_set_u64(dict.get(), "owner_id", id.owner_id);
  dict_set_str(dict.get(), "kind", kind);
  dict_set_u64(dict.get(), "state_index", id.state_index);
  dict_set_u64(dict.get(), "index", id.index);
  dict_set_u64(dict.get(), "generation", id.generation);
  return dict;
}

// Overloads let the index getters of both identity structs use one name.
PyRef index_of(const RowIdentity& id) { return py_u64(id.index); }
PyRef index_of(const StateRowIdentity& id) { return py_u64(id.index); }
PyRef state_index_of(const StateRowIdentity& id) { return py_u64(id.state_index); }

// The method's class name has to match the Class name below.
const Method<RowIdentity> kTemplateSnapshot{
    "NativeTemplateHandle", "snapshot", {}, [](const RowIdentity& id, Call&) {
      return handle_identity_dict(id.owner_id, "template", id.index, id.generation);
    }};
const Method<RowIdentity> kAssemblyStateSnapshot{
    "NativeAssemblyStateHandle", "snapshot", {}, [](const RowIdentity& id, Call&) {
      return handle_identity_dict(id.owner_id, "assembly-state", id.index, id.generation);
    }};
const Method<StateRowIdentity> kOccurrenceSnapshot{
    "NativeOccurrenceHandle", "snapshot", {},
    [](const StateRowIdentity& id, Call&) { return state_row_identity_dict(id, "occurrence"); }};
const Method<StateRowIdentity> kEdgeSnapshot{
    "NativeEdgeHandle", "snapshot", {},
    [](const StateRowIdentity& id, Call&) { return state_row_identity_dict(id, "edge"); }};
const Method<StateRowIdentity> kOverlaySnapshot{
    "NativeOverlayHandle", "snapshot", {},
    [](const StateRowIdentity& id, Call&) { return state_row_identity_dict(id, "overlay"); }};
// Written out by hand because a record has two row indexes, occurrence_index and
// template_record_index, instead of the single index the helpers write.
const Method<RecordIdentity> kRecordSnapshot{
    "NativeRecordHandle", "snapshot", {}, [](const RecordIdentity& id, Call&) {
      PyRef dict = new_dict();
      dict_set_u64(dict.get(), "owner_id", id.owner_id);
      dict_set_str(dict.get(), "kind", "record");
      dict_set_u64(dict.get(), "state_index", id.state_index);
      dict_set_u64(dict.get(), "occurrence_index", id.occurrence_index);
      dict_set_u64(dict.get(), "template_record_index", id.template_record_index);
      dict_set_u64(dict.get(), "generation", id.generation);
      return dict;
    }};

}  // namespace

// Built once on first call; later calls return the same object.
const Class<RowIdentity>& template_handle_class() {
  static const Class<RowIdentity> cls{"NativeTemplateHandle",
                                      {{"kind", [](const RowIdentity&) { return py_str("template"); }},
                                       {"index", [](const RowIdentity& id) { return index_of(id); }}},
                                      {method<kTemplateSnapshot>()}};
  return cls;
}

const Class<RowIdentity>& assembly_state_handle_class() {
  static const Class<RowIdentity> cls{
      "NativeAssemblyStateHandle",
      {{"kind", [](const RowIdentity&) { return py_str("assembly-state"); }},
       {"index", [](const RowIdentity& id) { return index_of(id); }}},
      {method<kAssemblyStateSnapshot>()}};
  return cls;
}

// Unlike the other classes, it has a generation getter but no index getter and no snapshot method,
// and register_handle_classes does not add it to the module.
const Class<RowIdentity>& workspace_handle_class() {
  static const Class<RowIdentity> cls{
      "NativeMaterializationWorkspaceHandle",
      {{"kind", [](const RowIdentity&) { return py_str("materialization-workspace"); }},
       {"generation", [](const RowIdentity& id) { return py_u64(id.generation); }}}};
  return cls;
}

const Class<StateRowIdentity>& occurrence_handle_class() {
  static const Class<StateRowIdentity> cls{
      "NativeOccurrenceHandle",
      {{"kind", [](const StateRowIdentity&) { return py_str("occurrence"); }},
       {"index", [](const StateRowIdentity& id) { return index_of(id); }},
       {"state_index", [](const StateRowIdentity& id) { return state_index_of(id); }}},
      {method<kOccurrenceSnapshot>()}};
  return cls;
}

const Class<StateRowIdentity>& edge_handle_class() {
  static const Class<StateRowIdentity> cls{
      "NativeEdgeHandle",
      {{"kind", [](const StateRowIdentity&) { return py_str("edge"); }},
       {"index", [](const StateRowIdentity& id) { return index_of(id); }},
       {"state_index", [](const StateRowIdentity& id) { return state_index_of(id); }}},
      {method<kEdgeSnapshot>()}};
  return cls;
}

const Class<StateRowIdentity>& overlay_handle_class() {
  static const Class<StateRowIdentity> cls{
      "NativeOverlayHandle",
      {{"kind", [](const StateRowIdentity&) { return py_str("overlay"); }},
       {"index", [](const StateRowIdentity& id) { return index_of(id); }},
       {"state_index", [](const StateRowIdentity& id) { return state_index_of(id); }}},
      {method<kOverlaySnapshot>()}};
  return cls;
}

// Its getters omit state_index, which only the snapshot dict exposes.
const Class<RecordIdentity>& record_handle_class() {
  static const Class<RecordIdentity> cls{
      "NativeRecordHandle",
      {{"kind", [](const RecordIdentity&) { return py_str("record"); }},
       {"occurrence_index", [](const RecordIdentity& id) { return py_u64(id.occurrence_index); }},
       {"template_record_index", [](const RecordIdentity& id) { return py_u64(id.template_record_index); }}},
      {method<kRecordSnapshot>()}};
  return cls;
}

PyRef new_template_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation) {
  // The braces fill RowIdentity in field order, so the arguments must come as owner_id, index,
  // generation.
  return template_handle_class().make({owner_id, index, generation});
}
PyRef new_assembly_state_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation) {
  return assembly_state_handle_class().make({owner_id, index, generation});
}
PyRef new_workspace_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation) {
  return workspace_handle_class().make({owner_id, index, generation});
}
PyRef new_occurrence_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                            std::uint64_t generation) {
  // StateRowIdentity field order: owner_id, state_index, index, generation, the same order as the
  // parameters.
  return occurrence_handle_class().make({owner_id, state_index, index, generation});
}
PyRef new_edge_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                      std::uint64_t generation) {
  return edge_handle_class().make({owner_id, state_index, index, generation});
}
PyRef new_overlay_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                         std::uint64_t generation) {
  return overlay_handle_class().make({owner_id, state_index, index, generation});
}
// Takes the whole struct because a record identity has five numbers.
PyRef new_record_handle(const RecordIdentity& identity) { return record_handle_class().make(identity); }

// Adds six classes, with record before edge and overlay; the workspace class is left out of this
// list.
void register_handle_classes(PyObject* module) {
  add_class(module, template_handle_class());
  add_class(module, assembly_state_handle_class());
  add_class(module, occurrence_handle_class());
  add_class(module, record_handle_class());
  add_class(module, edge_handle_class());
  add_class(module, overlay_handle_class());
}

}  // namespace velmora
