// assembly_state_apply_request_batch: reads every entry first (phase one,
// changing nothing), applies them in order (phase two), and builds the events.
// The batch is atomic: when a request fails, its result cannot be built, or a
// signal handler raises before the commit, every change of the batch is taken
// back before the error is raised. Nothing after the commit can fail.
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_values.h"
#include "occurrence_store/candidate_request_reader.h"
#include "occurrence_store/interrupt_check.h"
#include "occurrence_store/request_batch.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::PyRef;

namespace {

// Building an event takes about a microsecond; a long result stays stoppable.
constexpr std::uint32_t kEventsBetweenInterruptChecks = 1024;

void read_composable_fields(const EngineState& engine, PyObject* entry, BatchRequest& request) {
  const RowIdentity source = binding::read_handle_field<RowIdentity>(
      entry, "source_template", template_handle_class(), "source_template must be a native template handle");
  require_same_owner(engine, source.owner_id);
  if (source.index >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  request.source_template = source.index;
  request.source_instance_name = binding::read_string_field(entry, "source_instance_name");
  request.operation_order = binding::read_i64_field(entry, "operation_order");
}

BatchRequest read_batch_entry(const EngineState& engine, PyObject* entry) {
  if (!binding::is_dict(entry)) binding::refuse("batch request entries must be dicts");
  BatchRequest request;
  const std::string kind = binding::read_string_field(entry, "resource_kind");
  if (kind == "external") {
    request.kind = BatchResourceKind::kExternal;
    request.value_token = binding::read_u64_field(entry, "value_token");
  } else if (kind == "composable") {
    request.kind = BatchResourceKind::kComposable;
    read_composable_fields(engine, entry, request);
  } else if (kind == "identifier") {
    request.kind = BatchResourceKind::kIdentifier;
    request.identifier = binding::read_string_field(entry, "identifier");
  } else {
    binding::refuse("unsupported batch resource kind: " + kind);
  }
  read_candidate_filters(entry, request.search);
  request.search.target_inventory_kinds = batch_target_kinds(request.kind);
  request.allow_equivalent_demand_sites = binding::read_bool_field(entry, "allow_equivalent_demand_sites");
  return request;
}

std::vector<BatchRequest> read_request_batch(const EngineState& engine, PyObject* requests) {
  std::vector<BatchRequest> batch;
  binding::for_each_item(requests, [&](PyObject* entry) { batch.push_back(read_batch_entry(engine, entry)); });
  return batch;
}

PyRef event_dict(const BatchEvent& event, std::uint64_t owner_id, std::uint64_t state_index,
                 const AssemblyState& state, BuildPathLists& build_paths) {
  PyRef dict = binding::new_dict();
  PyObject* out = dict.get();
  switch (event.kind) {
    case BatchResourceKind::kComposable:
      binding::dict_set_str(out, "kind", "composable");
      break;
    case BatchResourceKind::kIdentifier:
      binding::dict_set_str(out, "kind", "identifier");
      break;
    case BatchResourceKind::kExternal:
      binding::dict_set_str(out, "kind", "external");
      break;
  }
  binding::dict_set_u64(out, "request_index", event.request_index);
  binding::dict_set_object(out, "target_record", record_ref_pair(event.target));
  if (event.kind == BatchResourceKind::kComposable) {
    binding::dict_set_object(out, "production_records", binding::u64_list(event.production_records));
    binding::dict_set_object(out, "source_build_path",
                             build_paths.list(state.occurrences[event.source_occurrence].build_path));
    binding::dict_set_u64(out, "source_occurrence_id", event.source_occurrence);
    binding::dict_set_source_occurrence_handle(
        out, new_occurrence_handle(owner_id, state_index, event.source_occurrence, 0));
    binding::dict_set_u64(out, "edge_id", event.edge_id);
    binding::dict_set_str(out, "operation_key", event.operation_key);
    binding::dict_set_order(out, event.order);
    binding::dict_set_bool(out, "mark_satisfied", event.mark_satisfied);
    return dict;
  }
  binding::dict_set_u64(out, "overlay_id", event.overlay_id);
  binding::dict_set_str(out, "source_label", event.source_label);
  if (event.kind == BatchResourceKind::kExternal) binding::dict_set_value_token(out, event.value_token);
  return dict;
}

// A look for signals also runs a due collection; collections while a long
// result grows would pass over it again and again. Paused, the collector runs
// once after the call, as it would without the looks.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

PyRef batch_result(const BatchApplication& batch, std::uint64_t owner_id, std::uint64_t state_index,
                   std::uint64_t request_count) {
  // The list is made once every event is: a signal handler that a look runs
  // can reach every object made so far, and must not meet empty list slots.
  std::vector<PyRef> made;
  made.reserve(batch.events().size());
  if (!batch.events().empty()) {
    BuildPathLists build_paths(batch.state().by_build_path);
    const CollectorPause pause;
    InterruptPoll poll(kEventsBetweenInterruptChecks);
    for (const BatchEvent& event : batch.events()) {
      poll.step();
      made.push_back(event_dict(event, owner_id, state_index, batch.state(), build_paths));
    }
  }
  PyRef events = binding::new_list(static_cast<Py_ssize_t>(made.size()));
  for (std::size_t i = 0; i < made.size(); ++i) {
    PyList_SetItem(events.get(), static_cast<Py_ssize_t>(i), made[i].release());
  }
  PyRef result = binding::new_dict();
  binding::dict_set_object(result.get(), "events", std::move(events));
  PyRef summary = binding::new_dict();
  binding::dict_set_u64(summary.get(), "candidate_count", batch.candidate_count());
  binding::dict_set_u64(summary.get(), "request_count", request_count);
  binding::dict_set_object(result.get(), "diagnostic_summary", std::move(summary));
  return result;
}

PyRef apply_request_batch(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  require_open(engine);
  require_same_owner(engine, state.owner_id);

  BatchApplication batch(engine, state.index);
  PyRef result;
  {
    const std::vector<BatchRequest> requests = read_request_batch(engine, call.object(2));
    batch.apply(requests);
    result = batch_result(batch, engine.owner_id, state.index, requests.size());
    batch.free_events();
  }
  // With the requests and events freed, only the commit is left. A signal
  // that came since the last look is handled now, while the batch can still
  // be taken back; left pending, Python would raise it on return, with every
  // request kept.
  check_interrupt();
  batch.commit();
  return result;
}

}  // namespace

const binding::Function kAssemblyStateApplyRequestBatch{
    "assembly_state_apply_request_batch",
    {engine_param("engine", Borrow::Exclusive), state_param(), binding::Param::object("requests")},
    &apply_request_batch};

}  // namespace velmora
