// EngineHandle: the Python class owning one EngineState.
#pragma once

#include <Python.h>

#include "binding/binding.h"
#include "engine/engine_state.h"

namespace velmora {

const binding::Class<EngineState>& engine_handle_class();

// The `engine` (or `handle`, `left`, `right`) parameter: an EngineHandle,
// borrowed shared or exclusive for the call. Read it with
// `call.get<EngineState>(i)` or `call.get_mut<EngineState>(i)`.
inline binding::Param engine_param(const char* name, binding::Borrow borrow) {
  return binding::Param::handle<&engine_handle_class>(name, borrow);
}

// The engine snapshot dict.
binding::PyRef engine_snapshot_dict(const EngineState& engine);

// Adds EngineHandle, the engine_ functions and HANDLE_KIND_ENGINE.
void register_engine_section(PyObject* module);

// Adds self_test (the module information section adds it after capabilities).
void add_self_test(PyObject* module);

}  // namespace velmora
