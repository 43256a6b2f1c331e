// Pausing the interpreter's cyclic garbage collector while a result is built.
//
// Every object made while a result grows stays reachable from it, so a
// collection in between could free nothing: it would only rescan the growing
// result (and whatever else is alive), again and again for a large one.
// Collection resumes, as it was, before any caller code runs again.
#pragma once

#include <Python.h>

namespace velmora::binding {

class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

}  // namespace velmora::binding
