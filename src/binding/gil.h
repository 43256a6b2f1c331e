// Releases the interpreter lock for a scope. Code inside must not touch any
// Python object; an exception leaving the scope re-acquires the lock first.
#pragma once

#include <Python.h>

namespace velmora::binding {

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace velmora::binding
