// assembly_state_apply_request_batch: reads every entry first (phase one,
// changing nothing), applies them in order (phase two), and builds the events.
// The batch is atomic: when a request fails, or its result cannot be built,
// every change of the batch is taken back before the error is raised.
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/gc_pause.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_values.h"
#include "occurrence_store/candidate_request_reader.h"
#include "occurrence_store/request_batch.h"
#include "pyparse/interrupt_check.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::PyRef;

namespace {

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

// The events of one batch result, each event's dict made as its request is
// applied. The events of a kind are copies of one dict that holds the kind's
// keys in order, its `kind` set and the rest None: every event then shares its
// key strs (and the texts that repeat) instead of making its own, and its
// table is sized once. The list is made once every event is: a signal handler
// that a look for signals runs can reach every object made so far, and must
// not meet empty list slots.
class EventList final : public BatchEventSink {
 public:
  EventList(std::uint64_t owner_id, std::uint64_t state_index, std::size_t request_count)
      : owner_id_(owner_id), state_index_(state_index) {
    made_.reserve(request_count);
  }

  void event(const AssemblyState& state, const BatchEvent& event) override {
    if (!build_paths_) build_paths_.emplace(state.by_build_path);
    made_.push_back(make(state, event));  // requests come in order, one event each
  }

  // The list, once every request has had its event.
  PyRef take() { return binding::list_of(std::move(made_)); }

 private:
  PyRef make(const AssemblyState& state, const BatchEvent& event) {
    PyRef dict = binding::checked(PyDict_Copy(layout(event.kind).get()));
    set(dict, Key::kRequestIndex, binding::py_u64(event.request_index));
    set(dict, Key::kTargetRecord, record_ref_pair(event.target));
    if (event.kind == BatchResourceKind::kComposable) {
      set(dict, Key::kProductionRecords, binding::u64_list(event.production_records));
      set(dict, Key::kSourceBuildPath, build_paths_->list(state.occurrences[event.source_occurrence].build_path));
      set(dict, Key::kSourceOccurrenceId, binding::py_u64(event.source_occurrence));
      set(dict, Key::kSourceOccurrenceHandle,
          new_occurrence_handle(owner_id_, state_index_, event.source_occurrence, 0));
      set(dict, Key::kEdgeId, binding::py_u64(event.edge_id));
      set(dict, Key::kOperationKey, text(event.operation_key));
      set(dict, Key::kOrder, binding::py_i64(event.order));
      set(dict, Key::kMarkSatisfied, binding::py_bool(event.mark_satisfied));
      return dict;
    }
    set(dict, Key::kOverlayId, binding::py_u64(event.overlay_id));
    set(dict, Key::kSourceLabel, binding::py_str(event.source_label));
    if (event.kind == BatchResourceKind::kExternal) set(dict, Key::kValueToken, binding::py_u64(event.value_token));
    return dict;
  }

  enum class Key : std::uint8_t {
    kKind, kRequestIndex, kTargetRecord, kProductionRecords, kSourceBuildPath, kSourceOccurrenceId,
    kSourceOccurrenceHandle, kEdgeId, kOperationKey, kOrder, kMarkSatisfied, kOverlayId, kSourceLabel,
    kValueToken, kCount
  };
  static constexpr std::string_view kKeyNames[] = {
      "kind", "request_index", "target_record", "production_records", "source_build_path",
      "source_occurrence_id", "source_occurrence_handle", "edge_id", "operation_key", "order",
      "mark_satisfied", "overlay_id", "source_label", "value_token"};
  static_assert(std::size(kKeyNames) == std::size_t(Key::kCount));

  PyObject* key(Key key) {
    PyRef& name = keys_[std::size_t(key)];
    if (!name) name = binding::py_str(kKeyNames[std::size_t(key)]);
    return name.get();
  }

  void set(const PyRef& dict, Key name, PyRef value) {
    binding::check_status(PyDict_SetItem(dict.get(), key(name), value.get()));
  }

  // The str of a text that many events repeat (operation keys).
  PyRef text(std::string_view value) {
    for (const auto& [known, object] : texts_) {
      if (known == value) return object;
    }
    texts_.emplace_back(value, binding::py_str(value));
    return texts_.back().second;
  }

  const PyRef& layout(BatchResourceKind kind) {
    PyRef& dict = layouts_[std::size_t(kind)];
    if (dict) return dict;
    std::vector<Key> keys{Key::kKind, Key::kRequestIndex, Key::kTargetRecord};
    std::string_view kind_text;
    switch (kind) {
      case BatchResourceKind::kComposable:
        kind_text = "composable";
        keys.insert(keys.end(), {Key::kProductionRecords, Key::kSourceBuildPath, Key::kSourceOccurrenceId,
                                 Key::kSourceOccurrenceHandle, Key::kEdgeId, Key::kOperationKey, Key::kOrder,
                                 Key::kMarkSatisfied});
        break;
      case BatchResourceKind::kIdentifier:
        kind_text = "identifier";
        keys.insert(keys.end(), {Key::kOverlayId, Key::kSourceLabel});
        break;
      case BatchResourceKind::kExternal:
        kind_text = "external";
        keys.insert(keys.end(), {Key::kOverlayId, Key::kSourceLabel, Key::kValueToken});
        break;
    }
    PyRef made = binding::new_dict();
    for (Key name : keys) set(made, name, name == Key::kKind ? binding::py_str(kind_text) : binding::py_none());
    dict = std::move(made);
    return dict;
  }

  std::uint64_t owner_id_;
  std::uint64_t state_index_;
  std::vector<PyRef> made_;  // in request order
  std::optional<BuildPathLists> build_paths_;
  std::array<PyRef, std::size_t(Key::kCount)> keys_;
  std::array<PyRef, 3> layouts_;  // by resource kind
  std::vector<std::pair<std::string_view, PyRef>> texts_;
};

PyRef batch_result(PyRef events, std::uint64_t candidate_count, std::uint64_t request_count) {
  PyRef result = binding::new_dict();
  binding::dict_set_object(result.get(), "events", std::move(events));
  PyRef summary = binding::new_dict();
  binding::dict_set_u64(summary.get(), "candidate_count", candidate_count);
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
    EventList events(engine.owner_id, state.index, requests.size());
    // A look for signals also runs a due collection; collections while a long
    // result grows would pass over it again and again.
    binding::GcPause pause;
    batch.apply(requests, events);
    result = batch_result(events.take(), batch.candidate_count(), requests.size());
  }
  // With the requests freed, only the commit is left. A signal that came since
  // the last look is handled now, while the batch can still be taken back;
  // left pending, Python would raise it on return, with every request kept.
  pyparse::check_interrupt();
  batch.commit();
  return result;
}

}  // namespace

const binding::Function kAssemblyStateApplyRequestBatch{
    "assembly_state_apply_request_batch",
    {engine_param("engine", Borrow::Exclusive), state_param(), binding::Param::object("requests")},
    &apply_request_batch};

}  // namespace velmora
