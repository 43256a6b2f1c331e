#include "binding/gc_pause.h"

namespace velmora::binding {
namespace {

// The outermost pause in effect on this thread; none while its code runs
// unpaused, so that a pause the handlers start is outermost in turn.
thread_local GcPause* held = nullptr;

}  // namespace

GcPause::GcPause() {
  if (held) return;
  outermost_ = true;
  program_enabled_ = PyGC_Disable();
  held = this;
}

GcPause::~GcPause() {
  if (!outermost_) return;
  held = nullptr;
  // Only Python code that runs outside run_unpaused could have turned the
  // collector on in between; it then stays on, as that code left it.
  if (program_enabled_) PyGC_Enable();
}

int GcPause::run_unpaused(int (*code)()) {
  GcPause* pause = held;
  if (!pause) return code();
  held = nullptr;
  if (pause->program_enabled_) PyGC_Enable();
  const int status = code();
  pause->program_enabled_ = PyGC_Disable();
  held = pause;
  return status;
}

}  // namespace velmora::binding
