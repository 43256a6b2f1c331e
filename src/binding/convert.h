// Native values to Python objects and back.
//
// Makers return owned references and throw PythonError (the interpreter's own
// exception, MemoryError included, stays set) when the object cannot be made.
// The `as_` conversions of caller values return nullopt when the value is
// refused; the Python exception the conversion raised is then cleared, unless
// it is not an `Exception` (KeyboardInterrupt, SystemExit), which is thrown on
// as PythonError.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/py_ref.h"

namespace velmora::binding {

PyRef py_str(std::string_view utf8);
PyRef py_u64(std::uint64_t value);
PyRef py_i64(std::int64_t value);
PyRef py_f64(double value);
PyRef py_bool(bool value);
PyRef py_none();
PyRef py_optional_u64(std::optional<std::uint64_t> value);
PyRef new_dict();
PyRef new_list(Py_ssize_t size = 0);

// int (or subclass) directly, anything else through __index__; 0..2**64-1.
std::optional<std::uint64_t> as_u64(PyObject* value);
// As as_u64, then at most 4294967295.
std::optional<std::uint32_t> as_u32(PyObject* value);
// int or __index__; -2**63..2**63-1.
std::optional<std::int64_t> as_i64(PyObject* value);
// str (or subclass) encodable as UTF-8. The view lives as long as `value`.
std::optional<std::string_view> as_text(PyObject* value);
// True/False themselves, or a NumPy bool scalar by its truth value.
std::optional<bool> as_bool(PyObject* value);

// True for dict and dict subclasses.
inline bool is_dict(PyObject* value) { return PyDict_Check(value); }

// Qualified name of the value's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* value);

// Sets TypeError "'{}' object is not an instance of '{}'" (or "'None' is not
// an instance of '{}'") and throws PythonError.
[[noreturn]] void raise_not_instance(PyObject* value, std::string_view expected);

}  // namespace velmora::binding
