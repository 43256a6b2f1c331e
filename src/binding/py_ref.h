// Owned and borrowed Python references, made explicit in types.
#pragma once

#include <Python.h>

#include <utility>

#include "binding/errors.h"

namespace velmora::binding {

// Owns one strong reference (or none). Releases it on destruction.
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef& other) : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(ptr_); }

  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* ptr) { return PyRef(ptr); }
  // Takes a new strong reference to a borrowed one (may be null).
  static PyRef borrow(PyObject* ptr) {
    Py_XINCREF(ptr);
    return PyRef(ptr);
  }

  PyObject* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Hands the reference over to the caller.
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  void reset() { Py_CLEAR(ptr_); }

 private:
  explicit PyRef(PyObject* ptr) : ptr_(ptr) {}
  PyObject* ptr_ = nullptr;
};

// Takes over a new reference returned by the C API; throws PythonError when it
// is null (the interpreter's exception stays set).
inline PyRef checked(PyObject* ptr) {
  if (!ptr) throw PythonError();
  return PyRef::steal(ptr);
}

// Throws PythonError when a C API status is negative.
inline void check_status(int status) {
  if (status < 0) throw PythonError();
}

}  // namespace velmora::binding
