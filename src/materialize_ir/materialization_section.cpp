// The materialization section, second of the module: the workspace handle
// class, the fifteen functions and the workspace handle kind, in their fixed order.
#include "engine/handles.h"
#include "materialize_ir/interpreter_builtins.h"
#include "materialize_ir/materialization_functions.h"
#include "module/sections.h"

namespace velmora {

void register_materialization_workspace_api(PyObject* module) {
  // Called before anything is added to `module`, so it runs ahead of every registration below.
  remember_interpreter_builtins();
  // The handle class is added before any function, which is the first step of the fixed order the
  // section keeps: class, fifteen functions, then the handle-kind string.
  binding::add_class(module, workspace_handle_class());
  binding::add_function<kWorkspaceCreate>(module);
  binding::add_function<kWorkspaceSnapshot>(module);
  binding::add_function<kWorkspaceResolveLocator>(module);
  binding::add_function<kWorkspaceResolveAstPath>(module);
  binding::add_function<kWorkspaceReplaceStatementWithPass>(module);
  binding::add_function<kWorkspaceApplyExpressionEdge>(module);
  binding::add_function<kWorkspaceApplyBlockEdge>(module);
  binding::add_function<kWorkspaceApplyParameterEdge>(module);
  binding::add_function<kWorkspaceApplyCallArgumentEdge>(module);
  binding::add_function<kWorkspaceLowerLiteralRefs>(module);
  binding::add_function<kWorkspaceApplyExternalOverlayLiteral>(module);
  binding::add_function<kWorkspaceApplyIdentifierOverlay>(module);
  // The one assembly-state function is registered between the overlay functions and
  // kWorkspaceCopyToPythonAst, so it is not grouped with its declaration header.
  binding::add_function<kAssemblyStateMaterializeToPythonAst>(module);
  binding::add_function<kWorkspaceCopyToPythonAst>(module);
  binding::add_function<kWorkspaceToSource>(module);
  // Added last, after all fifteen functions, as a plain string attribute of the module.
  binding::module_add_str(module, "HANDLE_KIND_MATERIALIZATION_WORKSPACE", "materialization-workspace");
}

}  // namespace velmora
