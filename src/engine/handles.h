// Handle classes: small immutable objects naming an engine row by numbers.
// They hold no reference into the engine; functions check them against the
// engine they are given (open engine, same owner, state scope, index range).
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/binding.h"

namespace velmora {

// NativeTemplateHandle, NativeAssemblyStateHandle, NativeMaterializationWorkspaceHandle.
struct RowIdentity {
  std::uint64_t owner_id = 0;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
};

// NativeOccurrenceHandle, NativeEdgeHandle, NativeOverlayHandle.
struct StateRowIdentity {
  std::uint64_t owner_id = 0;
  std::uint64_t state_index = 0;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
};

// NativeRecordHandle.
struct RecordIdentity {
  std::uint64_t owner_id = 0;
  std::uint64_t state_index = 0;
  std::uint64_t occurrence_index = 0;
  std::uint64_t template_record_index = 0;
  std::uint64_t generation = 0;
};

const binding::Class<RowIdentity>& template_handle_class();
const binding::Class<RowIdentity>& assembly_state_handle_class();
const binding::Class<RowIdentity>& workspace_handle_class();
const binding::Class<StateRowIdentity>& occurrence_handle_class();
const binding::Class<StateRowIdentity>& edge_handle_class();
const binding::Class<StateRowIdentity>& overlay_handle_class();
const binding::Class<RecordIdentity>& record_handle_class();

// New handle objects (generation is 0 for every handle the engine makes).
binding::PyRef new_template_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation);
binding::PyRef new_assembly_state_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation);
binding::PyRef new_workspace_handle(std::uint64_t owner_id, std::uint64_t index, std::uint64_t generation);
binding::PyRef new_occurrence_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                                     std::uint64_t generation);
binding::PyRef new_edge_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                               std::uint64_t generation);
binding::PyRef new_overlay_handle(std::uint64_t owner_id, std::uint64_t state_index, std::uint64_t index,
                                  std::uint64_t generation);
binding::PyRef new_record_handle(const RecordIdentity& identity);

// Handle parameters (class check and shared borrow at argument conversion,
// note naming the parameter). Read with `call.get<RowIdentity>(i)` and so on;
// optional ones with `call.get_optional<StateRowIdentity>(i)`.
inline binding::Param template_param(const char* name = "template") {
  return binding::Param::handle<&template_handle_class>(name);
}
inline binding::Param state_param(const char* name = "state") {
  return binding::Param::handle<&assembly_state_handle_class>(name);
}
inline binding::Param workspace_param(const char* name = "workspace") {
  return binding::Param::handle<&workspace_handle_class>(name);
}
inline binding::Param occurrence_param(const char* name = "occurrence") {
  return binding::Param::handle<&occurrence_handle_class>(name);
}
inline binding::Param optional_occurrence_param(const char* name = "parent_occurrence") {
  return binding::Param::optional_handle<&occurrence_handle_class>(name);
}
inline binding::Param edge_param(const char* name = "edge") {
  return binding::Param::handle<&edge_handle_class>(name);
}
inline binding::Param overlay_param(const char* name = "overlay") {
  return binding::Param::handle<&overlay_handle_class>(name);
}
inline binding::Param record_param(const char* name = "record") {
  return binding::Param::handle<&record_handle_class>(name);
}

// Adds the six handle classes of the handle section, in their fixed order.
void register_handle_classes(PyObject* module);

}  // namespace velmora
