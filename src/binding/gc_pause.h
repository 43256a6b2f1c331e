// Pausing the interpreter's cyclic garbage collector while a result is built.
//
// Every object made while a result grows stays reachable from it, so a
// collection in between could free nothing: it would only rescan the growing
// result (and whatever else is alive), again and again for a large one.
//
// Python code still runs while a pause holds: every look for signals runs the
// handlers of the signals that arrived. A handler sees the collector as the
// program set it, not paused, and may turn it on or off (gc.enable(),
// gc.disable()); its setting is the program's from then on. When the pause
// ends, the collector is left as the program last set it.
#pragma once

#include <Python.h>

namespace velmora::binding {

class GcPause {
 public:
  // A pause within another of the same thread leaves everything to that one.
  GcPause();
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause();

  // Runs `code`, a C API call that may run Python code (PyErr_CheckSignals
  // runs the signal handlers), with the collector as the program set it, and
  // takes the setting that code leaves as the program's; the pause then holds
  // again. Without a pause on this thread it only runs `code`. Nothing here
  // runs during an unwind that passes through `code`.
  static int run_unpaused(int (*code)());

 private:
  bool outermost_ = false;
  int program_enabled_ = 0;  // the collector as the program set it
};

}  // namespace velmora::binding
