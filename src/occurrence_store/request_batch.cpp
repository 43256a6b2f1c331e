/*
 * Applies a batch of fill requests to one assembly state through a transaction opened on the first
 * request. Each request finds a single demand target with find_demand_candidates and
 * expect_single_candidate. Composable requests then record a new source occurrence and an edge,
 * with the hole kind choosing the operation key. Identifier and external requests record an
 * overlay and close the target. One event per request goes to the sink with the state, and
 * candidate counts add up in candidate_count_.
 */
#include "occurrence_store/request_batch.h"

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/operation_keys.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {
namespace {

// Maps a hole kind to the operation key its edge carries, and whether filling it closes the hole.
struct HoleOperation {
  std::string_view kind;
  std::string_view operation_key;
  bool mark_satisfied;
};

// Only an expression hole takes a single filling.
constexpr HoleOperation kHoleOperations[] = {
    {kind::kHoleBlock, operation_key::kSpliceBodyAtMarker, false},
    {kind::kHoleExpr, operation_key::kReplaceExpression, true},
    {kind::kHoleParams, operation_key::kSpliceParameters, false},
    {kind::kHoleElif, operation_key::kAppendClause, false},
    {kind::kHolePositionalVariadic, operation_key::kSpliceCallArguments, false},
    {kind::kHoleNamedVariadic, operation_key::kSpliceCallArguments, false},
};

// A linear scan of the six hole kinds. A kind outside the table is an internal fault, not a schema
// error.
const HoleOperation& hole_operation(std::string_view kind) {
  for (const HoleOperation& operation : kHoleOperations) {
    if (operation.kind == kind) return operation;
  }
  throw InternalFault("composable target of a kind outside the hole kinds");
}

void check_template_index(const EngineState& engine, std::uint64_t index) {
  require_open(engine);
  if (index >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
}

}  // namespace

// The target kinds each resource kind searches for; composable requests take every hole kind, in
// table order.
std::vector<std::string> batch_target_kinds(BatchResourceKind resource_kind) {
  switch (resource_kind) {
    case BatchResourceKind::kComposable: {
      std::vector<std::string> kinds;
      for (const HoleOperation& operation : kHoleOperations) kinds.emplace_back(operation.kind);
      return kinds;
    }
    case BatchResourceKind::kIdentifier:
      return {std::string(kind::kIdentifierDemand)};
    case BatchResourceKind::kExternal:
      return {std::string(kind::kExternalBind)};
  }
  return {};
}

AssemblyState& BatchApplication::checked_state() {
  require_open(engine_);
  if (state_index_ >= engine_.assembly_states.size()) {
    throw StaleHandleError("unknown native assembly state handle");
  }
  return engine_.assembly_states[state_index_];
}

void BatchApplication::apply(std::span<const BatchRequest> requests, BatchEventSink& sink) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    pyparse::check_interrupt();  // each request searches the whole state: a long batch must stay stoppable
    AssemblyState& state = checked_state();
    // Only the first request sets the transaction and the state pointer. Later requests reuse
    // them, while checked_state still validates the handle each time.
    if (!transaction_) {
      state_ = &state;
      transaction_.emplace(state, engine_.templates);
    }
    const BatchRequest& request = requests[i];
    std::uint64_t found = 0;
    BatchEvent event;
    switch (request.kind) {
      case BatchResourceKind::kComposable:
        event = apply_composable(request, found);
        break;
      case BatchResourceKind::kIdentifier:
        event = apply_identifier(request, found);
        break;
      case BatchResourceKind::kExternal:
        event = apply_external(request, found);
        break;
    }
    // A request that throws sends no event and adds nothing to candidate_count_.
    event.kind = request.kind;
    event.request_index = i;
    sink.event(*state_, event);
    candidate_count_ += found;
  }
}

BatchEvent BatchApplication::apply_composable(const BatchRequest& request, std::uint64_t& candidate_count) {
  if (!engine_.surface_bundle) throw SchemaError("surface bundle has not been registered");
  const std::vector<CompatibilityRule>& rules = engine_.surface_bundle->compatibility_rules;
  check_template_index(engine_, request.source_template);
  const NativeTemplate& source = engine_.templates[request.source_template];

  std::vector<RecordRef> kept;
  std::vector<std::vector<std::uint64_t>> kept_productions;
  // Keeps only candidates the compatibility rules can fill from the source template. kept and
  // kept_productions grow in step because the chosen index selects from both.
  for (RecordRef candidate : find_demand_candidates(engine_, *state_, request.search)) {
    const TemplateRecord& target = resolve_record_ref(engine_, *state_, candidate);
    std::vector<std::uint64_t> productions = production_records(rules, target, source);
    if (productions.empty()) continue;
    kept.push_back(candidate);
    kept_productions.push_back(std::move(productions));
  }
  // The count reported is taken after filtering, so it can be smaller than what the search found.
  candidate_count = kept.size();
  const std::size_t chosen =
      expect_single_candidate(engine_, *state_, request.search, kept, request.allow_equivalent_demand_sites);
  const RecordRef target = kept[chosen];

  // The template and state handles are checked again before anything is written to the
  // transaction.
  check_template_index(engine_, request.source_template);
  AssemblyState& state = checked_state();
  const HoleOperation& operation = hole_operation(resolve_record_ref(engine_, state, target).inventory_kind);
  checked_state();
  if (target.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");

  // The build path is interned by the transaction from the target occurrence's build path and the
  // request's source instance name.
  const std::uint64_t path =
      transaction_->intern_build_path(state.occurrences[target.occurrence].build_path, request.source_instance_name);
  BatchEvent event;
  event.target = target;
  event.production_records = std::move(kept_productions[chosen]);
  // The source template is appended as a new occurrence, given the target's occurrence index. The
  // edge then links the hole record to it with the hole's operation key and the request's order.
  event.source_occurrence = transaction_->append_occurrence(request.source_template, path, target.occurrence);
  event.edge_id = transaction_->append_edge(target, event.source_occurrence, operation.operation_key,
                                            request.operation_order);
  // Only an expression hole is marked satisfied here; other hole kinds can take further fillings.
  if (operation.mark_satisfied) transaction_->mark_satisfied(target);
  event.operation_key = operation.operation_key;
  event.order = request.operation_order;
  event.mark_satisfied = operation.mark_satisfied;
  return event;
}

RecordRef BatchApplication::single_demand_target(const BatchRequest& request, std::uint64_t& candidate_count) {
  const std::vector<RecordRef> candidates = find_demand_candidates(engine_, *state_, request.search);
  candidate_count = candidates.size();
  return candidates[expect_single_candidate(engine_, *state_, request.search, candidates,
                                            request.allow_equivalent_demand_sites)];
}

BatchEvent BatchApplication::apply_identifier(const BatchRequest& request, std::uint64_t& candidate_count) {
  const RecordRef target = single_demand_target(request, candidate_count);
  AssemblyState& state = checked_state();
  const TemplateRecord& record = resolve_record_ref(engine_, state, target);
  // The overlay is keyed to the target's resource name, so a nameless target is refused before the
  // transaction changes.
  if (record.resource_name.empty()) throw SchemaError(std::string(kIdentifierTargetWithoutNameMessage));

  BatchEvent event;
  event.target = target;
  event.source_label = request.identifier;
  event.overlay_id = transaction_->append_overlay(std::string(kIdentifierOverlayKind), request.identifier, target,
                                                  record.resource_name);
  // Each identifier demand is filled once: the target is closed as soon as its overlay exists.
  transaction_->mark_satisfied(target);
  return event;
}

BatchEvent BatchApplication::apply_external(const BatchRequest& request, std::uint64_t& candidate_count) {
  const RecordRef target = single_demand_target(request, candidate_count);
  AssemblyState& state = checked_state();
  // The label is the target's name as the state's identifier overlays bind it.
  const IdentifierBindings no_request_bindings;
  const MergedBindings overlays_only(state, no_request_bindings);
  const TemplateRecord& record = resolve_record_ref(engine_, state, target);

  BatchEvent event;
  event.target = target;
  event.source_label = std::string(overlays_only.of(target.occurrence).bound_name(record.resource_name));
  event.value_token = request.value_token;
  checked_state();
  event.overlay_id = transaction_->append_overlay(std::string(kExternalOverlayKind), event.source_label, target,
                                                  record.resource_name);
  transaction_->mark_satisfied(target);
  return event;
}

}  // namespace velmora
