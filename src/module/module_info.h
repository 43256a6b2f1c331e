// version() and capabilities(): fixed facts of this build.
#pragma once

#include <Python.h>

namespace velmora {

inline constexpr const char* kEngineVersion = "1.0.7";

// Adds version and capabilities.
void add_module_information(PyObject* module);

}  // namespace velmora
