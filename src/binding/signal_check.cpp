/*
 * Runs PyErr_CheckSignals through GcPause::run_unpaused, throwing PythonError when it returns a
 * negative result.
 */
#include "binding/signal_check.h"

#include <Python.h>

#include "binding/errors.h"
#include "binding/gc_pause.h"

namespace velmora::binding {

void check_signals() {
  if (GcPause::run_unpaused(&PyErr_CheckSignals) < 0) throw PythonError();
}

}  // namespace velmora::binding
