// The extension module: one definition, one exec slot filling a fresh module
// object with every name in a fixed order (each also appended to __all__).
#include <Python.h>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "module/module_info.h"
#include "module/sections.h"
#ifdef VELMORA_HAVE_PARSER_IR
#include "parser_ir/python_ast.h"
#endif
#include "pyparse/interrupt_check.h"
#include "surface_registry/surface_registry.h"

namespace velmora {
namespace {

void fill_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    binding::raise_not_instance(module, "module");
  }
#ifdef VELMORA_HAVE_PARSER_IR
  // Imported with the module, in each interpreter that imports it, so that no
  // call imports on its way: a child forked while a thread of its parent was
  // importing `ast` would wait for that import for good.
  parser_ir::python_ast_module();
#endif
  // Long parses, walks, conversions, searches and batches stop when a Python
  // signal handler raises (Ctrl-C, an alarm).
  pyparse::install_interrupt_check(&binding::check_signals);
  add_module_information(module);
  add_self_test(module);
  register_engine_section(module);
#ifdef VELMORA_HAVE_MATERIALIZE_IR
  register_materialization_workspace_api(module);
#endif
  register_handle_classes(module);
#ifdef VELMORA_HAVE_TEMPLATE_EXTRACT
  add_register_template_snapshot(module);
#endif
#ifdef VELMORA_HAVE_TEMPLATE_PACKAGE_V2
  add_lower_template_package_v2(module);
#endif
#ifdef VELMORA_HAVE_OCCURRENCE_STORE
  register_assembly_state_functions(module);
#endif
#ifdef VELMORA_HAVE_PARSER_IR
  register_parser_api(module);
#endif
  register_surface_bundle_section(module);
#ifdef VELMORA_HAVE_TEMPLATE_EXTRACT
  register_template_extract_functions(module);
#endif
#ifdef VELMORA_HAVE_TEMPLATE_PACKAGE_V2
  register_template_package_v2_functions(module);
#endif
}

int module_exec(PyObject* module) {
  return binding::guarded_status([&] { fill_module(module); });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_velmora_native_engine",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmora

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora_native_engine() {
  return PyModuleDef_Init(&velmora::g_definition);
}
