/*
 * Looks up a workspace row and the template and locator rows reached from it, each behind bounds
 * checks that throw StaleHandleError. The handle overloads check that the engine is open and the
 * handle's owner before the index. The template and locator lookups only bounds-check their ids
 * against the engine's and the template's tables.
 */
#include "materialize_ir/workspace/workspace_rows.h"

#include "binding/errors.h"

namespace velmora {

const MaterializationWorkspace& checked_workspace(const EngineState& engine, const RowIdentity& workspace) {
  require_open(engine);
  require_same_owner(engine, workspace.owner_id);
  if (workspace.index >= engine.workspaces.size()) {
    throw StaleHandleError("unknown native materialization workspace handle");
  }
  return engine.workspaces[workspace.index];
}

MaterializationWorkspace& checked_workspace(EngineState& engine, const RowIdentity& workspace) {
  // The mutable overload reuses the const checks, so both overloads fail the same way and in the
  // same order, then hands back the element without its const.
  checked_workspace(static_cast<const EngineState&>(engine), workspace);
  return engine.workspaces[workspace.index];
}

const NativeTemplate& workspace_template(const EngineState& engine, const MaterializationWorkspace& row) {
  // The template id stored in the workspace is checked here and not trusted, since it indexes the
  // engine's template table directly.
  if (row.template_id >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  return engine.templates[row.template_id];
}

const TemplateLocator& workspace_locator(const NativeTemplate& template_row, std::uint64_t locator_id) {
  // The locator id is checked only against this template's own locator table.
  if (locator_id >= template_row.locators.size()) throw StaleHandleError("unknown native locator");
  return template_row.locators[locator_id];
}

}  // namespace velmora
