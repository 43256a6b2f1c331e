// The module functions of the materialization section, in their files.
#pragma once

#include "binding/binding.h"

namespace velmora {

// assembly_materialization_api.cpp
extern const binding::Function kAssemblyStateMaterializeToPythonAst;

// workspace_api.cpp
extern const binding::Function kWorkspaceCreate;
// Each of these constants is registered by register_materialization_workspace_api, which adds them
// in an order that differs from the order they are declared in here.
extern const binding::Function kWorkspaceSnapshot;
extern const binding::Function kWorkspaceResolveLocator;
extern const binding::Function kWorkspaceResolveAstPath;
extern const binding::Function kWorkspaceReplaceStatementWithPass;
extern const binding::Function kWorkspaceLowerLiteralRefs;
extern const binding::Function kWorkspaceCopyToPythonAst;
extern const binding::Function kWorkspaceToSource;

// workspace_edges_api.cpp
extern const binding::Function kWorkspaceApplyExpressionEdge;
extern const binding::Function kWorkspaceApplyBlockEdge;
extern const binding::Function kWorkspaceApplyParameterEdge;
extern const binding::Function kWorkspaceApplyCallArgumentEdge;
// The two overlay functions are registered after kWorkspaceLowerLiteralRefs, not beside the four
// edge functions declared above them.
extern const binding::Function kWorkspaceApplyExternalOverlayLiteral;
extern const binding::Function kWorkspaceApplyIdentifierOverlay;

}  // namespace velmora
