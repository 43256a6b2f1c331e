/*
 * Converts between native values and Python objects in both directions. The makers wrap each C API
 * constructor in `checked`, so a null result surfaces as PythonError. The `as_` readers return
 * nullopt when they refuse a value. The integer readers go through `index_of`, which keeps an int
 * or calls `__index__`, and then let the C API check the range. `clear_refusal` clears the
 * refusal's exception unless it is not an `Exception`, in which case it is thrown on.
 * `type_qualname` and `raise_not_instance` build TypeError text that names the offending value's
 * type.
 */
#include "binding/convert.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>

#include "binding/errors.h"

namespace velmora::binding {
namespace {

// Clears a refused conversion's exception unless it must travel on.
void clear_refusal() {
  // PyErr_ExceptionMatches tests the exception currently set, so this must only be called with one
  // set; KeyboardInterrupt and SystemExit fail the test and stay set for the PythonError.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError();
  PyErr_Clear();
}

// A strong reference to an exact int for `value` (int or __index__), or null
// with the conversion's exception set.
PyRef index_of(PyObject* value) {
  // An int or int subclass is kept as is, turned into a strong reference, so `__index__` is never
  // called for it.
  if (PyLong_Check(value)) return PyRef::borrow(value);
  // Other types go through `__index__`; a null result (no `__index__`, or it raised) leaves the
  // exception set and the empty PyRef tells the caller it was refused.
  return PyRef::steal(PyNumber_Index(value));
}

}  // namespace

PyRef py_str(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
PyRef py_u64(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyRef py_i64(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyRef py_f64(double value) { return checked(PyFloat_FromDouble(value)); }
// True, False and None are singletons: this only adds a reference to the existing object and
// cannot fail.
PyRef py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
PyRef py_none() { return PyRef::borrow(Py_None); }
PyRef py_optional_u64(std::optional<std::uint64_t> value) {
  return value ? py_u64(*value) : py_none();
}
PyRef new_dict() { return checked(PyDict_New()); }
PyRef new_list(Py_ssize_t size) { return checked(PyList_New(size)); }

std::optional<std::uint64_t> as_u64(PyObject* value) {
  PyRef number = index_of(value);
  if (number) {
    unsigned long long result = PyLong_AsUnsignedLongLong(number.get());
    // The C API's error marker is -1 cast to unsigned, which is also the legal value 2**64-1, so
    // PyErr_Occurred decides; for example, -5 raises OverflowError here and ends as nullopt.
    if (!(result == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return result;
  }
  // Reached both when `index_of` failed and when the range check raised; in either case an
  // exception is set for clear_refusal to inspect.
  clear_refusal();
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(PyObject* value) {
  std::optional<std::uint64_t> wide = as_u64(value);
  // For example, 4294967296 passes as_u64 but exceeds UINT32_MAX, so it is refused with no Python
  // exception ever raised.
  if (!wide || *wide > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*wide);
}

std::optional<std::int64_t> as_i64(PyObject* value) {
  PyRef number = index_of(value);
  if (number) {
    long long result = PyLong_AsLongLong(number.get());
    // -1 is itself a valid result, so only a set exception marks failure.
    if (!(result == -1 && PyErr_Occurred())) return result;
  }
  clear_refusal();
  return std::nullopt;
}

std::optional<std::string_view> as_text(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  // A str holding lone surrogates cannot be encoded, so this returns null and the value is
  // refused.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) {
    clear_refusal();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<bool> as_bool(PyObject* value) {
  // Identity checks against the two bool instances, so ints such as 1 and 0 are never taken as
  // bools.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  // NumPy bool scalars ("numpy.bool_", "numpy.bool" since NumPy 2).
  PyTypeObject* type = Py_TYPE(value);
  // The type's `__module__` and name are read directly, so this check never imports numpy.
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  PyRef name = PyRef::steal(PyType_GetName(type));
  // A type without `__module__` raises AttributeError, which is cleared, so the value is refused
  // rather than failing.
  if (!module || !name) {
    clear_refusal();
    return std::nullopt;
  }
  // A class may set `__module__` to a non-str, hence the type check before comparing.
  if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
      (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
       PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0)) {
    // PyObject_IsTrue gives 1, 0, or -1 with an exception set.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) {
      clear_refusal();
      return std::nullopt;
    }
    return truth == 1;
  }
  return std::nullopt;
}

std::string type_qualname(PyObject* value) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
  if (name) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data) return std::string(data, static_cast<std::size_t>(size));
  }
  // Clears a failure from either step, so this never leaves an exception set and can be used while
  // building an error message.
  PyErr_Clear();
  return "<failed to extract type name>";
}

void raise_not_instance(PyObject* value, std::string_view expected) {
  std::string message = value == Py_None
                            ? fmt::format("'None' is not an instance of '{}'", expected)
                            : fmt::format("'{}' object is not an instance of '{}'", type_qualname(value),
                                          expected);
  // If making the text fails, its own exception (such as MemoryError) is thrown instead of the
  // TypeError.
  PyRef text = py_str(message);
  PyErr_SetObject(PyExc_TypeError, text.get());
  throw PythonError();
}

}  // namespace velmora::binding
