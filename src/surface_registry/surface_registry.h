// Parsing, validating, storing and snapshotting surface bundles.
#pragma once

#include <Python.h>

#include "binding/py_ref.h"
#include "engine/engine_state.h"
#include "surface_registry/surface_bundle.h"

namespace velmora {

// Reads and checks a bundle dict; SchemaError on a refusal, PythonError for
// what Python raised while reading. Changes nothing.
SurfaceBundle parse_surface_bundle(PyObject* bundle);

// The snapshot dict (keys alphabetical at every level); a new dict per call.
binding::PyRef surface_bundle_to_dict(const SurfaceBundle& bundle);

// The engine's bundle, or SchemaError "surface bundle has not been registered".
const SurfaceBundle& registered_surface_bundle(const EngineState& engine);

// Adds register_surface_bundle and surface_bundle_snapshot.
void register_surface_bundle_section(PyObject* module);

}  // namespace velmora
