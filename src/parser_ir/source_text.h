// Source text of a converted module, through Python's own `ast.unparse`.
#pragma once

#include <Python.h>

#include "binding/py_ref.h"

namespace velmora::parser_ir {

// `ast.unparse(module)`; the result must be a str (else the binding layer's
// TypeError). Throws PythonError.
binding::PyRef unparse_module(PyObject* module);

}  // namespace velmora::parser_ir
