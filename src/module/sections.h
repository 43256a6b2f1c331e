// Registration sections run by the module's exec slot, in this order:
//   engine, materialization workspace, handles and assembly, parser, surface
//   bundle, template extraction, package v2.
// Each adds its names through binding::module_add (name appended to __all__,
// then the attribute set) and throws on the first failure.
#pragma once

#include <Python.h>

namespace velmora {

// src/engine
void register_engine_section(PyObject* module);
void register_handle_classes(PyObject* module);

// src/template_extract: `register_template_snapshot`, added by the handle
// section right after the six handle classes.
void add_register_template_snapshot(PyObject* module);
// src/template_extract: extract_template_snapshot, compile_validate_source.
void register_template_extract_functions(PyObject* module);

// src/materialize_ir: NativeMaterializationWorkspaceHandle, the
// materialization_workspace_ functions, assembly_state_materialize_to_python_ast
// and HANDLE_KIND_MATERIALIZATION_WORKSPACE (second section); first, it keeps
// the interpreter's builtins where hygiene finds them (interpreter_builtins.h).
void register_materialization_workspace_api(PyObject* module);

// src/template_package_v2: `lower_template_package_v2_from_registered_template`,
// added by the handle section right after `register_template_snapshot`.
void add_lower_template_package_v2(PyObject* module);
// src/template_package_v2: extract_template_package_v2_snapshot,
// register_template_package_v2_source, template_package_v2_snapshot (last section).
void register_template_package_v2_functions(PyObject* module);

// src/occurrence_store: the twelve assembly_state_ functions of the handle
// section, after `lower_template_package_v2_from_registered_template`.
void register_assembly_state_functions(PyObject* module);

// src/parser_ir: NativeModule and the six parser functions.
void register_parser_api(PyObject* module);

// src/surface_registry
void register_surface_bundle_section(PyObject* module);

}  // namespace velmora
