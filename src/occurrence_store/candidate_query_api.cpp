// assembly_state_query_demand_candidates and
// assembly_state_query_composable_candidates: previews of what a batch request
// would find; they change nothing.
#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_values.h"
#include "occurrence_store/candidate_request_reader.h"
#include "occurrence_store/state_argument.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// The count is read before the list is moved into the result, and it equals the number of
// candidates.
PyRef candidate_result(PyRef candidates) {
  const Py_ssize_t count = PyList_Size(candidates.get());
  PyRef result = binding::new_dict();
  binding::dict_set_object(result.get(), "candidates", std::move(candidates));
  PyRef summary = binding::new_dict();
  binding::dict_set_u64(summary.get(), "candidate_count", static_cast<std::uint64_t>(count));
  binding::dict_set_object(result.get(), "diagnostic_summary", std::move(summary));
  return result;
}

PyRef query_demand_candidates(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  // The handles are validated before the request is read, so a stale or foreign handle is reported
  // before any schema error in the request.
  checked_state(engine, state);
  const CandidateRequest request = read_candidate_request(call.object(2));
  // Resolved again: reading the request ran the caller's code.
  const AssemblyState& row = resolve_assembly_state_row(engine, state.index);

  PyRef candidates = binding::new_list();
  // Each candidate becomes a dict holding only its [occurrence, record] pair, in the order
  // find_demand_candidates returns them.
  for (RecordRef ref : find_demand_candidates(engine, row, request)) {
    PyRef entry = binding::new_dict();
    binding::dict_set_object(entry.get(), "target_record", record_ref_pair(ref));
    binding::list_append(candidates.get(), std::move(entry));
  }
  return candidate_result(std::move(candidates));
}

PyRef query_composable_candidates(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const RowIdentity& source = call.get<RowIdentity>(2);
  // The owners, the surface bundle and both rows are checked before the request is read, so handle
  // errors come ahead of request errors.
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  require_same_owner(engine, source.owner_id);
  registered_surface_bundle(engine);
  resolve_assembly_state_row(engine, state.index);
  resolve_template_row(engine, source.index);
  const CandidateRequest request = read_candidate_request(call.object(3));
  // Reading the request runs the caller's code, so the rows and the bundle are resolved again
  // here; the lookups made above only served as checks.
  const AssemblyState& row = resolve_assembly_state_row(engine, state.index);
  const NativeTemplate& source_template = resolve_template_row(engine, source.index);
  const std::vector<CompatibilityRule>& rules = registered_surface_bundle(engine).compatibility_rules;

  PyRef candidates = binding::new_list();
  for (RecordRef ref : find_demand_candidates(engine, row, request)) {
    const TemplateRecord& target = resolve_record_ref(engine, row, ref);
    // The positions are indexes into the source template's records, limited to production kinds
    // whose surface is compatible with the target.
    std::vector<std::uint64_t> productions = production_records(rules, target, source_template);
    // A target that no production of the source can fill is left out, so this list can be shorter
    // than the demand query's list for the same request.
    if (productions.empty()) continue;
    PyRef entry = binding::new_dict();
    binding::dict_set_object(entry.get(), "target_record", record_ref_pair(ref));
    binding::dict_set_u64_list(entry.get(), "production_records", std::move(productions));
    binding::list_append(candidates.get(), std::move(entry));
  }
  return candidate_result(std::move(candidates));
}

}  // namespace

const binding::Function kAssemblyStateQueryComposableCandidates{
    "assembly_state_query_composable_candidates",
    {engine_param("engine", Borrow::Shared), state_param(), template_param("source_template"),
     Param::dict("request")},
    &query_composable_candidates};

const binding::Function kAssemblyStateQueryDemandCandidates{
    "assembly_state_query_demand_candidates",
    {engine_param("engine", Borrow::Shared), state_param(), Param::dict("request")},
    &query_demand_candidates};

}  // namespace velmora
