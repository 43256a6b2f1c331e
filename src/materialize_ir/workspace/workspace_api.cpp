// The workspace functions that create, inspect, lower and read back a
// workspace: each names its workspace first (open engine, owner, index).
#include <string_view>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/engine_text_errors.h"
#include "materialize_ir/materialization_functions.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/workspace/workspace_compaction.h"
#include "materialize_ir/workspace/workspace_pass.h"
#include "materialize_ir/workspace/workspace_rows.h"
#include "parser_ir/module_conversion.h"
#include "parser_ir/source_text.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// Clones the template's parser IR into a new workspace row, appends it, and returns a handle. The
// index is read before push_back, so it is the new row's position. If building the handle throws,
// the row is popped again so the engine is not left with a workspace no handle names.
PyRef workspace_create(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& template_handle = call.get<RowIdentity>(1);
  require_open(engine);
  require_same_owner(engine, template_handle.owner_id);
  // An index past the template list means the handle is stale and raises StaleHandleError, not
  // SchemaError.
  if (template_handle.index >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  const NativeTemplate& template_row = engine.templates[template_handle.index];
  if (!template_row.parser_ir) throw SchemaError("native template does not carry native parser IR");
  const std::uint64_t index = engine.workspaces.size();
  pyparse::InterruptPoll poll(kInterruptPollNodes);  // a large template takes long to copy
  // `template_id` stores the template's index within this engine.
  MaterializationWorkspace row{template_row.parser_ir->clone(poll), template_handle.index};
  // The arena size right after the whole-tree clone is the starting value of compacted_bytes.
  row.compacted_bytes = row.tree.arena->bytes_used();
  engine.workspaces.push_back(std::move(row));
  try {
    return new_workspace_handle(engine.owner_id, index, 0);
  } catch (...) {
    engine.workspaces.pop_back();
    throw;
  }
}

// Returns a dict with the body length, the kind name of each top-level statement, a fixed kind,
// the template's locator count and the template id.
PyRef workspace_snapshot(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const MaterializationWorkspace& row = checked_workspace(engine, call.get<RowIdentity>(1));
  const NativeTemplate& template_row = workspace_template(engine, row);
  std::vector<std::string_view> kinds;
  kinds.reserve(row.tree.body.size());
  for (const pyparse::Stmt* statement : row.tree.body) kinds.push_back(statement_kind_name(statement));
  PyRef result = binding::new_dict();
  binding::dict_set_u64(result.get(), "body_len", row.tree.body.size());
  binding::dict_set_str_list(result.get(), "body_kinds", std::move(kinds));
  binding::dict_set_str(result.get(), "kind", "materialization-workspace");
  binding::dict_set_u64(result.get(), "locator_count", template_row.locators.size());
  binding::dict_set_u64(result.get(), "template_id", row.template_id);
  return result;
}

// The locator comes from the template the workspace was cloned from, but its path is resolved
// against the workspace's current tree.
PyRef workspace_resolve_locator(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const MaterializationWorkspace& row = checked_workspace(engine, call.get<RowIdentity>(1));
  const std::uint64_t locator_id = call.u64(2);
  const TemplateLocator& locator = workspace_locator(workspace_template(engine, row), locator_id);
  const char* resolved_kind = resolve_locator_kind(row.tree.body, locator.ast_path);
  PyRef result = binding::new_dict();
  binding::dict_set_str(result.get(), "ast_path", locator.ast_path);
  binding::dict_set_u64(result.get(), "locator_id", locator_id);
  binding::dict_set_str(result.get(), "resolved_kind", resolved_kind);
  binding::dict_set_u64(result.get(), "template_id", row.template_id);
  return result;
}

// Works like locator resolution, but takes the path from the caller, so the result has no
// locator_id.
PyRef workspace_resolve_ast_path(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const MaterializationWorkspace& row = checked_workspace(engine, call.get<RowIdentity>(1));
  const std::string_view ast_path = call.text(2);
  const char* resolved_kind = resolve_locator_kind(row.tree.body, ast_path);
  PyRef result = binding::new_dict();
  binding::dict_set_str(result.get(), "ast_path", ast_path);
  binding::dict_set_str(result.get(), "resolved_kind", resolved_kind);
  binding::dict_set_u64(result.get(), "template_id", row.template_id);
  return result;
}

PyRef workspace_replace_statement_with_pass(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& workspace = call.get<RowIdentity>(1);
  // The compaction object is constructed before any lookup or edit, so it is alive for the whole
  // edit and is destroyed when the function returns.
  const CompactWorkspaceAfterEdit compaction(engine, workspace.index);
  MaterializationWorkspace& checked = checked_workspace(engine, workspace);
  const TemplateLocator& locator = workspace_locator(workspace_template(engine, checked), call.u64(2));
  // A locator on an expression statement's value becomes the path of the statement itself, for
  // example "body[2]/body[0]/value" becomes "body[2]/body[0]".
  const std::string_view statement_path = marker_statement_path(locator.ast_path);
  raising_engine_text_errors([&] {
    // The pass node is allocated in the workspace tree's own arena, the arena of the tree it is
    // inserted into.
    pyparse::Stmt* pass = make_pass_statement(*checked.tree.arena);
    MaterializationWorkspace& row = resolve_workspace_row(engine, workspace.index);
    replace_statement_at_path(row.tree, statement_path, pass);
  });
  return binding::py_none();
}

PyRef workspace_lower_literal_refs(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const CompactWorkspaceAfterEdit compaction(engine, call.get<RowIdentity>(1).index);
  MaterializationWorkspace& row = checked_workspace(engine, call.get<RowIdentity>(1));
  // The lowering runs through run_pass_on_copy, and the value the pass returns is handed back to
  // Python as an unsigned integer.
  return binding::py_u64(raising_engine_text_errors([&] {
    return run_pass_on_copy(row, [](pyparse::Module& tree) { return lower_literal_refs_once(tree.body, *tree.arena); });
  }));
}

PyRef workspace_to_python_ast(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const MaterializationWorkspace& row = checked_workspace(engine, call.get<RowIdentity>(1));
  // The caller's location_policy text is passed through unchanged; the binding supplies
  // "fix_missing" when it is omitted.
  return module_to_python_ast(row.tree, "", call.text(2));
}

}  // namespace

// Binding table: each entry gives the Python-visible name, the parameters and the implementation.
// Functions that change the engine borrow it exclusively, and readers borrow it shared.
const binding::Function kWorkspaceCreate{
    "materialization_workspace_create", {engine_param("engine", Borrow::Exclusive), template_param()},
    workspace_create};

const binding::Function kWorkspaceSnapshot{
    "materialization_workspace_snapshot", {engine_param("engine", Borrow::Shared), workspace_param()},
    workspace_snapshot};

const binding::Function kWorkspaceResolveLocator{
    "materialization_workspace_resolve_locator",
    {engine_param("engine", Borrow::Shared), workspace_param(), Param::u64("locator_id")},
    workspace_resolve_locator};

const binding::Function kWorkspaceResolveAstPath{
    "materialization_workspace_resolve_ast_path",
    {engine_param("engine", Borrow::Shared), workspace_param(), Param::text("ast_path")},
    workspace_resolve_ast_path};

const binding::Function kWorkspaceReplaceStatementWithPass{
    "materialization_workspace_replace_statement_with_pass",
    {engine_param("engine", Borrow::Exclusive), workspace_param(), Param::u64("locator_id")},
    workspace_replace_statement_with_pass};

const binding::Function kWorkspaceLowerLiteralRefs{
    "materialization_workspace_lower_literal_refs", {engine_param("engine", Borrow::Exclusive), workspace_param()},
    workspace_lower_literal_refs};

const binding::Function kWorkspaceCopyToPythonAst{
    "materialization_workspace_copy_to_python_ast",
    {engine_param("engine", Borrow::Shared), workspace_param(), Param::text("location_policy", "fix_missing")},
    workspace_to_python_ast};

const binding::Function kWorkspaceToSource{
    "materialization_workspace_to_source",
    {engine_param("engine", Borrow::Shared), workspace_param(), Param::text("location_policy", "fix_missing")},
    [](Call& call) -> PyRef {
      // Source text is produced by building the Python AST first and unparsing it, so this
      // function takes the same location_policy.
      PyRef module = workspace_to_python_ast(call);
      return parser_ir::unparse_module(module.get());
    }};

}  // namespace velmora
