// Python's `ast` module, as every call of the engine reaches it.
#pragma once

#include <Python.h>

#include "binding/py_ref.h"

namespace velmora::parser_ir {

// `ast` as `import ast` finds it, through the import system's own entry (not
// the calling frame's `__import__`): the module sys.modules holds, imported
// afresh where it holds none; None there fails with ImportError. Throws
// PythonError.
//
// The module's exec slot calls it first, so that a call finds `ast` in
// sys.modules, fully imported, and never waits on the import system's lock
// of the module: a process forked while another thread held that lock (in
// the middle of importing `ast`) finds it held for good, and its first call
// would never return.
binding::PyRef python_ast_module();

}  // namespace velmora::parser_ir
