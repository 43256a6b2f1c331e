// The checks that name a workspace of an engine.
#pragma once

#include "engine/engine_state.h"
#include "engine/handles.h"

namespace velmora {

// Open engine, the handle's owner, the row's index.
MaterializationWorkspace& checked_workspace(EngineState& engine, const RowIdentity& workspace);
const MaterializationWorkspace& checked_workspace(const EngineState& engine, const RowIdentity& workspace);

// The template a workspace was copied from: StaleHandleError "unknown native template handle".
const NativeTemplate& workspace_template(const EngineState& engine, const MaterializationWorkspace& row);

// One locator of that template: StaleHandleError "unknown native locator".
const TemplateLocator& workspace_locator(const NativeTemplate& template_row, std::uint64_t locator_id);

}  // namespace velmora
