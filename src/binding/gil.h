// Running native work with the interpreter lock released.
//
// The lock is taken back in the ordinary flow of `without_gil`, never from a
// destructor: while the interpreter shuts down, taking the lock ends a daemon
// thread with pthread_exit, whose forced unwind must be able to leave every
// frame on its way (leaving a noexcept frame, as every destructor is, calls
// std::terminate). A thread ended that way unwinds without the lock, so the
// frames between the entry wrapper and a lock release hold no Python reference
// of their own; the entry wrapper abandons the call's argument references
// (Call::run).
#pragma once

#include <Python.h>

#include <exception>

namespace velmora::binding {

// Runs `work()` with the interpreter lock released (results go out through
// its captures); an exception from `work` is rethrown once the lock is held
// again. `work` must not touch any Python object.
template <class Work>
void without_gil(Work&& work) {
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::binding
