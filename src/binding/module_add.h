// Adding names to the module: every name is appended to `__all__` (created as
// an empty list when missing) and then set as the module attribute.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/class_object.h"
#include "binding/py_ref.h"

namespace velmora::binding {

// Throws PythonError (or InternalFault when `__all__` cannot take the name).
void module_add(PyObject* module, std::string_view name, PyRef value);

// The class object under its class name (created on first use).
void add_class(PyObject* module, const ClassBase& cls);

// A text constant.
void module_add_str(PyObject* module, std::string_view name, std::string_view value);

}  // namespace velmora::binding
