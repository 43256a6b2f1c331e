// Parsing, validating, storing and snapshotting surface bundles.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/py_ref.h"
#include "engine/engine_state.h"
#include "surface_registry/surface_bundle.h"

namespace velmora {

// Reads and checks a bundle dict; SchemaError on a refusal, PythonError for
// what Python raised while reading. Changes nothing.
SurfaceBundle parse_surface_bundle(PyObject* bundle);

// "duplicate {kind} keys: [..]" with each repeated key once, in the order of
// its first repeat.
void check_duplicate_surface_keys(const std::vector<SurfaceEntry>& surfaces);
void check_duplicate_operation_keys(const std::vector<OperationEntry>& operations);
void check_duplicate_pattern_keys(const std::vector<PatternEntry>& patterns);

// The snapshot dict (keys alphabetical at every level); a new dict per call.
binding::PyRef surface_bundle_to_dict(const SurfaceBundle& bundle);

binding::PyRef surface_entries_to_list(const std::vector<SurfaceEntry>& surfaces);
binding::PyRef pattern_entries_to_list(const std::vector<PatternEntry>& patterns);
binding::PyRef field_expectations_to_list(const std::vector<FieldExpectation>& expectations);

// The engine's bundle, or SchemaError "surface bundle has not been registered".
const SurfaceBundle& registered_surface_bundle(const EngineState& engine);

// Adds register_surface_bundle and surface_bundle_snapshot.
void register_surface_bundle_section(PyObject* module);

}  // namespace velmora
