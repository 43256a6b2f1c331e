// The entry wrapper: every module function, method, getter and slot runs its
// body through it, so no C++ exception ever crosses into the interpreter.
//   SchemaError      -> ValueError   "native schema error: {message}"
//   StaleHandleError -> RuntimeError "native stale handle: {message}"
//   StackExhaustedError -> RecursionError "{message}"
//   PythonError      -> the exception already set, unchanged
//   std::bad_alloc   -> MemoryError
//   InternalFault and anything else -> the internal-fault exception, a class
//                       derived directly from BaseException
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <string_view>

#include "binding/errors.h"
#include "binding/py_ref.h"

namespace velmora::binding {

// Raises the exception currently being handled (call only inside a catch
// block) as the matching Python exception.
void raise_current_exception() noexcept;

// The internal-fault class, created once per process (borrowed reference).
PyObject* internal_fault_class();

// Makes the calling thread's per-thread data for C++ exceptions exist: the
// C++ runtime's and this module's thread-local blocks, which the C library
// allocates on a thread's first use and, failing that, ends the process. A
// thread's first exception is often std::bad_alloc, so this must happen before
// the body can run out of memory. Cheap after the thread's first call.
void prepare_thread_for_exceptions() noexcept;

// Marks a function that catches the forced unwind of a thread that the
// interpreter ends while it waits for the lock (gil.h), to rethrow it. That
// unwind carries no C++ object, so the caught reference binds to null, which
// the undefined-behaviour sanitizer would report. (GCC does not apply the
// narrower no_sanitize("null") to templates.)
#define VELMORA_PASSES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

// Runs a body returning PyRef; returns a new reference, or nullptr with the
// Python exception set. Not noexcept: a forced unwind passes through.
template <class Body>
VELMORA_PASSES_FORCED_UNWIND PyObject* guarded(Body&& body) {
  prepare_thread_for_exceptions();
  try {
    PyRef result = body();
    if (!result) throw InternalFault("native function returned no value");
    return result.release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

// As `guarded`, for slots that report 0 / -1.
template <class Body>
VELMORA_PASSES_FORCED_UNWIND int guarded_status(Body&& body) {
  prepare_thread_for_exceptions();
  try {
    body();
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

// Error values with their fixed prefixes added when raised.
inline SchemaError native_schema_error(std::string message) { return SchemaError(std::move(message)); }
inline StaleHandleError native_stale_handle_error(std::string message) {
  return StaleHandleError(std::move(message));
}

}  // namespace velmora::binding
