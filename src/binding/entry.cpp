/*
 * Turns C++ exceptions into Python exceptions where native code returns to the interpreter.
 * raise_current_exception rethrows the exception being handled, matches it by type, and sets the
 * corresponding Python exception. Unmatched exceptions go to a BaseException-derived class that
 * internal_fault_class creates on first use. An allocation failure while building a message
 * becomes MemoryError, and anything else that escapes ends the process.
 */
#include "binding/entry.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace velmora::binding {
namespace {

constexpr const char* kFaultWithoutText = "native code faulted without a message";

[[noreturn]] void abort_at_boundary() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

void set_with_text(PyObject* type, const std::string& text) {
  // "replace" substitutes invalid UTF-8 bytes, so the message still decodes instead of raising
  // UnicodeDecodeError.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!message) return;  // the decoder's own exception (memory) stays set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void raise_internal_fault(const std::string& text) {
  PyObject* cls = internal_fault_class();
  // Without the class there is no exception to report the fault with, so the process ends.
  if (!cls) abort_at_boundary();
  set_with_text(cls, text.empty() ? std::string(kFaultWithoutText) : text);
}

}  // namespace

void prepare_thread_for_exceptions() noexcept {
  thread_local bool prepared = false;  // its access allocates this module's block
  if (prepared) return;
  // The first call on a thread creates the runtime's per-thread exception record.
  abi::__cxa_eh_globals* globals = abi::__cxa_get_globals();  // the C++ runtime's
  asm volatile("" : : "r"(globals) : "memory");  // the call must not be left out
  prepared = true;
}

PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;
  if (!cls) {
    cls = PyErr_NewException("_velmora_native_engine.NativeInternalFault", PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_current_exception() noexcept {
  // Building a message may itself run out of memory: that becomes MemoryError.
  try {
    try {
      // Rethrowing inside the inner try lets the typed catches sort the exception, while the outer
      // handlers catch failures from those handlers.
      throw;
    } catch (const SchemaError& error) {
      set_with_text(PyExc_ValueError, "native schema error: " + error.message());
    } catch (const StaleHandleError& error) {
      set_with_text(PyExc_RuntimeError, "native stale handle: " + error.message());
    } catch (const StackExhaustedError& error) {
      set_with_text(PyExc_RecursionError, error.message());
    } catch (const PythonError&) {
      // A PythonError with nothing set would give null without an exception, so it is reported as
      // an internal fault.
      if (!PyErr_Occurred()) raise_internal_fault("native code lost a Python exception");
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const InternalFault& fault) {
      raise_internal_fault(fault.message());
    } catch (...) {
      raise_internal_fault("");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    abort_at_boundary();
  }
}

}  // namespace velmora::binding
