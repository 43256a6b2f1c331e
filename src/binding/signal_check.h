// Looking for signals from native code that holds the interpreter lock: runs
// the Python handlers of the signals that arrived (on the main thread; a due
// collection on any thread), with the collector as the program set it even
// inside a GcPause (gc_pause.h). The handlers can reach every object made so
// far: see pyparse/interrupt_check.h for what that asks of the loops that look.
#pragma once

namespace velmora::binding {

// Throws PythonError when a handler raised.
void check_signals();

}  // namespace velmora::binding
