// Reading a structural-inventory snapshot (template form) back into a stored
// template of an engine.
#pragma once

#include <Python.h>

#include "binding/py_ref.h"
#include "template_extract/template_store.h"

namespace velmora {

struct EngineState;

// Reads `snapshot` (a dict or dict subclass) into a NativeTemplate whose
// `locator_base` is `locator_base`. Throws SchemaError for a refused field;
// what Python raises while reading passes through as PythonError. Leaves no
// trace on failure.
NativeTemplate read_template_snapshot(PyObject* snapshot, std::uint64_t locator_base);

// The body of `register_template_snapshot` after argument conversion: checks the
// engine, reads the snapshot, appends the template and returns its handle.
binding::PyRef register_template_snapshot(EngineState& engine, PyObject* snapshot);

}  // namespace velmora
