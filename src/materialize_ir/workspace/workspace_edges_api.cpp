// The workspace functions that apply one edge or overlay of an assembly state
// to a workspace. One order of checks serves all six: open engine; owners of
// the workspace, the state and the edge or overlay; the edge's or overlay's
// state; the workspace, state and row indexes; the operation key or overlay
// kind; the target occurrence, whose template must be the workspace's; the
// target record; the source and its production. Productions come from the
// source template's stored tree, as registered.
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "materialize_ir/edits/call_argument_splice.h"
#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/engine_text_errors.h"
#include "materialize_ir/materialization_functions.h"
#include "materialize_ir/occurrences/claimed_markers.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/source_text_places.h"
#include "materialize_ir/paths/record_locator.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/schema_fail.h"
#include "materialize_ir/workspace/workspace_compaction.h"
#include "materialize_ir/workspace/workspace_pass.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/operation_keys.h"
#include "pyparse/stack_limit.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// The texts of one function of the family.
struct FamilyTexts {
  // Compared with the edge's operation key in EdgeCall; apply_identifier_overlay passes an empty
  // string here because it checks overlay kinds itself.
  std::string_view accepted;  // operation key or overlay kind
  const char* cannot_apply;  // {} the key or kind
  const char* mismatch;      // the target occurrence's template is not the workspace's
};

// Each of the four edge functions hands its own table to EdgeCall, so an edge of the wrong
// operation fails with that function's own wording.
constexpr FamilyTexts kExpressionEdge{operation_key::kReplaceExpression,
                                      "native expression materializer cannot apply `{}`",
                                      "workspace template does not match expression edge target occurrence"};
constexpr FamilyTexts kBlockEdge{operation_key::kSpliceBodyAtMarker,
                                 "native block materializer cannot apply `{}`",
                                 "workspace template does not match block edge target occurrence"};
constexpr FamilyTexts kParameterEdge{operation_key::kSpliceParameters,
                                     "native parameter materializer cannot apply `{}`",
                                     "workspace template does not match parameter edge target occurrence"};
constexpr FamilyTexts kCallArgumentEdge{operation_key::kSpliceCallArguments,
                                        "native call-argument materializer cannot apply `{}`",
                                        "workspace template does not match call-argument edge target occurrence"};

// The handles of one call: engine, workspace, state, then the edge or overlay.
struct FamilyCall {
  // Bound to argument 0, borrowed exclusively through family_params, because the edits and passes
  // change workspace rows through it.
  EngineState& engine;
  const RowIdentity& workspace;
  const RowIdentity& state;
  const StateRowIdentity& member;
  // Declared after `engine` and `workspace` because it is built from them. As a member, its
  // destructor runs when the apply function returns or throws, even from the first check. It
  // checks the workspace index itself, so a stale index skips compaction.
  const CompactWorkspaceAfterEdit compaction;  // when the call ends, whatever its outcome

  // Argument positions follow family_params: 0 engine, 1 workspace, 2 state, 3 edge or overlay.
  // The external overlay function also reads a text at position 4.
  explicit FamilyCall(Call& call)
      : engine(call.get_mut<EngineState>(0)),
        workspace(call.get<RowIdentity>(1)),
        state(call.get<RowIdentity>(2)),
        member(call.get<StateRowIdentity>(3)),
        compaction(engine, workspace.index) {
    pyparse::StackLimit::refresh_current_thread();  // the edits and passes walk the tree
  }

  // Open engine, owners, the member's state, the workspace index (unless
  // `with_workspace` is false), the state and the member's index.
  const AssemblyState& checked_state(bool edge, bool with_workspace) const {
    // The checks run in this order, so with several bad handles the first of them decides which
    // error is raised.
    require_open(engine);
    require_same_owner(engine, workspace.owner_id);
    require_same_owner(engine, state.owner_id);
    require_same_owner(engine, member.owner_id);
    // A member handle records the index of the state it came from, and that index must equal the
    // state handle's.
    if (member.state_index != state.index) {
      throw StaleHandleError(edge ? "edge belongs to another native assembly state"
                                  : "overlay belongs to another native assembly state");
    }
    const AssemblyState* row = nullptr;
    // Only the external overlay function passes false. It resolves the workspace later, through
    // edited_row.
    if (with_workspace) {
      if (workspace.index >= engine.workspaces.size()) {
        throw StaleHandleError("unknown native materialization workspace handle");
      }
      // With a workspace, the state row comes through resolve_assembly_state_row. Without one, the
      // bounds check below stands in its place.
      row = &resolve_assembly_state_row(static_cast<const EngineState&>(engine), state.index);
    } else {
      if (state.index >= engine.assembly_states.size()) throw StaleHandleError("unknown native assembly state handle");
      row = &engine.assembly_states[state.index];
    }
    // The member index is checked against the table of its own kind, edges or overlays, in the
    // resolved state.
    if (member.index >= (edge ? row->edges.size() : row->overlays.size())) {
      throw StaleHandleError(edge ? "unknown native edge handle" : "unknown native overlay handle");
    }
    return *row;
  }

  // The target occurrence's template, which must be the workspace's.
  const NativeTemplate& matching_target(const AssemblyState& row, const RecordRef& target,
                                        const FamilyTexts& texts) const {
    // The occurrence index is bounds-checked before its template id is read.
    if (target.occurrence >= row.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    const std::uint64_t template_id = row.occurrences[target.occurrence].template_id;
    // A target whose template is not the workspace's is reported as a schema error with the
    // family's text, not as a stale handle.
    if (template_id != engine.workspaces[workspace.index].template_id) schema_fail(texts.mismatch);
    return resolve_template_row(engine, template_id);
  }

  // Indexes the row without checking again. It is used only after checked_state has bounds-checked
  // workspace.index. It gives the arena that source productions are cloned into.
  pyparse::Module& tree() const { return engine.workspaces[workspace.index].tree; }
  // The row again, for the edit (open engine, index).
  MaterializationWorkspace& edited_row() const { return resolve_workspace_row(engine, workspace.index); }
  pyparse::Module& edited_tree() const { return edited_row().tree; }
};

// An edge function's checks up to its source template.
struct EdgeCall {
  FamilyCall handles;
  const EdgeRow* edge = nullptr;
  const NativeTemplate* target = nullptr;
  // Target record's locator within the target template; it is the path at which the edit is
  // applied.
  std::string_view target_path;
  const NativeTemplate* source = nullptr;

  EdgeCall(Call& call, const FamilyTexts& texts) : handles(call) {
    const AssemblyState& state = handles.checked_state(true, true);
    edge = &state.edges[handles.member.index];
    // The key is compared before anything else about the edge is resolved, so a wrong operation
    // fails even if its occurrences are stale.
    if (edge->operation_key != texts.accepted) schema_fail(texts.cannot_apply, edge->operation_key);
    target = &handles.matching_target(state, edge->target, texts);
    target_path = resolve_template_record_locator(*target, edge->target.record);
    // The source occurrence is bounds-checked here because it is not covered by matching_target.
    if (edge->source_occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    source = &resolve_template_row(handles.engine, state.occurrences[edge->source_occurrence].template_id);
    // Productions are cloned from the source template's parser IR, so a template without it cannot
    // be an edge source.
    if (!source->parser_ir) schema_fail("native source template does not carry native parser IR");
  }

  const pyparse::Seq<pyparse::Stmt*>& source_statements() const { return source->parser_ir->body; }
  // Locator of the source record for a surface, used as the path of the production to copy.
  const std::string& production_path(std::string_view surface) const {
    return resolve_unique_record_locator(*source, surface);
  }
};

PyRef apply_expression_edge(Call& call) {
  EdgeCall edge(call, kExpressionEdge);
  // The clone goes into the workspace tree's own arena, so the spliced nodes live as long as the
  // tree. If the replacement throws, they stay there unreachable until compaction.
  pyparse::Expr* expression = clone_expression_at_path(
      edge.source_statements(), edge.production_path(surface::kExpressionProduction), *edge.handles.tree().arena);
  replace_expression_at_path(edge.handles.edited_tree(), edge.target_path, expression);
  return binding::py_none();
}

PyRef apply_block_edge(Call& call) {
  EdgeCall edge(call, kBlockEdge);
  // The target locator names a marker, and the block is spliced at the statement path that
  // marker_statement_path derives from it.
  const std::string_view statement_path = marker_statement_path(edge.target_path);
  // The whole body of the source template is cloned, not a single production.
  pyparse::Seq<pyparse::Stmt*> statements = clone_stmt_list(edge.source_statements(), *edge.handles.tree().arena);
  splice_statements_at_path(edge.handles.edited_tree(), statement_path, statements);
  return binding::py_none();
}

PyRef apply_parameter_edge(Call& call) {
  EdgeCall edge(call, kParameterEdge);
  const std::uint64_t record = edge.edge->target.record;
  // The record index is checked against the target template before its resource name is used as
  // the name of the parameter hole.
  if (record >= edge.target->records.size()) throw StaleHandleError("unknown native template record");
  const std::string& hole = edge.target->records[record].resource_name;
  pyparse::Arguments* parameters = function_at_parameter_path(
      edge.source_statements(), edge.production_path(surface::kParameterProduction), *edge.handles.tree().arena);
  splice_parameters_at_hole(edge.handles.edited_tree(), edge.target_path, hole, *parameters);
  return binding::py_none();
}

PyRef apply_call_argument_edge(Call& call) {
  EdgeCall edge(call, kCallArgumentEdge);
  // The payload splits the source's call arguments into positional and keyword parts, and both are
  // spliced at the target path.
  CallArgumentPayload payload = funcargs_production_payload(
      edge.source_statements(), edge.production_path(surface::kFuncargsProduction), *edge.handles.tree().arena);
  splice_call_arguments_at_path(edge.handles.edited_tree(), edge.target_path, payload.positional, payload.keywords);
  return binding::py_none();
}

PyRef apply_identifier_overlay(Call& call) {
  FamilyCall handles(call);
  const AssemblyState& state = handles.checked_state(false, true);
  const OverlayRow& overlay = state.overlays[handles.member.index];
  // A suffix overlay renames the record's name with marker::kArgSuffix appended; any other kind
  // but the two identifier kinds is refused.
  const bool suffixed = overlay.kind == kIdentifierSuffixOverlayKind;
  if (overlay.kind != kIdentifierOverlayKind && !suffixed) {
    schema_fail("native identifier materializer cannot apply `{}` overlay", overlay.kind);
  }
  const NativeTemplate& target = handles.matching_target(
      state, overlay.target, {"", "", "workspace template does not match identifier overlay target occurrence"});
  if (overlay.target.record >= target.records.size()) throw StaleHandleError("unknown native template record handle");
  // Copied, because the suffix may be appended to it.
  std::string old_name = target.records[overlay.target.record].resource_name;
  if (suffixed) old_name += marker::kArgSuffix;
  MaterializationWorkspace& row = handles.edited_row();
  // The names are checked before the tree is copied, so a bad pair fails without the cost of a
  // copy.
  check_identifier_overlay_names(old_name, overlay.source_label);
  // The rename runs on a copy that replaces the tree when it ends. The pass's count is returned to
  // Python as an integer.
  std::uint64_t count = run_pass_on_copy(row, [&](pyparse::Module& tree) {
    return rename_identifier_in_statements(tree.body, *tree.arena, old_name, overlay.source_label);
  });
  return binding::py_u64(count);
}

PyRef apply_external_overlay_literal(Call& call) {
  FamilyCall handles(call);
  // The workspace index is not checked here; edited_row resolves it inside the error wrapper. The
  // target need not be of the workspace's template.
  const AssemblyState& state = handles.checked_state(false, false);
  const OverlayRow& overlay = state.overlays[handles.member.index];
  if (overlay.kind != kExternalOverlayKind) schema_fail("native external materializer cannot apply `{}` overlay", overlay.kind);
  const std::string name = overlay.source_label;
  return raising_engine_text_errors([&] {
    // The expression source (argument 4) is parsed before the row is resolved, so a bad literal
    // fails before the workspace is touched.
    ExternalLiteral literal = parse_external_literal(call.text(4));
    MaterializationWorkspace& row = handles.edited_row();
    // The markers that this occurrence's external overlays target, where the
    // workspace holds a copy of its template: each is its own overlay's.
    std::vector<std::uint64_t> siblings;
    const std::uint64_t occurrence = overlay.target.occurrence;
    // If the target occurrence is out of range or of another template, siblings stays empty and
    // claimed_markers is given no overlays.
    if (occurrence < state.occurrences.size() && state.occurrences[occurrence].template_id == row.template_id) {
      // Takes every overlay of the state whose target is this occurrence, whatever its kind,
      // including this overlay itself.
      for (std::uint64_t id = 0; id < state.overlays.size(); ++id) {
        if (state.overlays[id].target.occurrence == occurrence) siblings.push_back(id);
      }
    }
    const std::vector<ClaimedMarker> claimed = claimed_markers(handles.engine, state, siblings);
    // The places come from the workspace template's source lines, or from null when its template
    // id is out of range.
    const LineTablePlaces places(row.template_id < handles.engine.templates.size()
                                     ? handles.engine.templates[row.template_id].source_lines.get()
                                     : nullptr);
    // The value carries this overlay's index, the same kind of id as the entries of siblings.
    const ExternalValue external{name, literal.expression, handles.member.index};
    std::uint64_t count = run_pass_on_copy(row, [&](pyparse::Module& tree) {
      return bind_externals_in_statements(tree.body, *tree.arena, {&external, 1},
                                          ExternalSetting{&places, nullptr, claimed});
    });
    return binding::py_u64(count);
  });
}

// Every function but the external overlay one takes exactly these four arguments. Its last
// argument is an edge or an overlay handle.
std::vector<Param> family_params(Param member) {
  return {engine_param("engine", Borrow::Exclusive), workspace_param(), state_param(), member};
}

}  // namespace

const binding::Function kWorkspaceApplyExpressionEdge{"materialization_workspace_apply_expression_edge",
                                                      family_params(edge_param()), apply_expression_edge};
const binding::Function kWorkspaceApplyBlockEdge{"materialization_workspace_apply_block_edge",
                                                 family_params(edge_param()), apply_block_edge};
const binding::Function kWorkspaceApplyParameterEdge{"materialization_workspace_apply_parameter_edge",
                                                     family_params(edge_param()), apply_parameter_edge};
const binding::Function kWorkspaceApplyCallArgumentEdge{"materialization_workspace_apply_call_argument_edge",
                                                        family_params(edge_param()), apply_call_argument_edge};
// The external overlay function adds a fifth, text argument for the literal's source.
const binding::Function kWorkspaceApplyExternalOverlayLiteral{
    "materialization_workspace_apply_external_overlay_literal",
    {engine_param("engine", Borrow::Exclusive), workspace_param(), state_param(), overlay_param(),
     Param::text("expression_source")},
    apply_external_overlay_literal};
const binding::Function kWorkspaceApplyIdentifierOverlay{"materialization_workspace_apply_identifier_overlay",
                                                         family_params(overlay_param()), apply_identifier_overlay};

}  // namespace velmora
