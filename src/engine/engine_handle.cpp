/*
 * Exposes EngineState to Python as the EngineHandle class and the engine_ module functions.
 * engine_create wraps a fresh state, with its own owner id, in a new handle. engine_close borrows
 * the handle exclusively, marks it closed and raises its generation. engine_snapshot and
 * engine_assert_same_owner borrow shared and first reject closed engines. engine_snapshot_dict
 * builds the dict that both the snapshot method and engine_snapshot return.
 */
#include "engine/engine_handle.h"

namespace velmora {

using namespace binding;

namespace {

// Unlike engine_snapshot below, this method does not call require_open, so a closed handle still
// yields its dict, with closed set to true.
const Method<EngineState> kSnapshotMethod{
    "EngineHandle", "snapshot", {},
    [](const EngineState& engine, Call&) { return engine_snapshot_dict(engine); }};

const Function kEngineCreate{
    "engine_create", {Param::optional_object("request")}, [](Call& call) -> PyRef {
      PyObject* request = call.object(0);
      // A dict is accepted and not read: no key has any effect.
      if (request != Py_None && !is_dict(request)) {
        throw SchemaError("engine_create request must be a dict or None");
      }
      // Each created engine takes the next process-wide owner id, which engine_assert_same_owner
      // later compares.
      return engine_handle_class().make(new_engine_state());
    }};

const Function kEngineClose{
    "engine_close", {engine_param("handle", Borrow::Exclusive)}, [](Call& call) -> PyRef {
      EngineState& engine = call.get_mut<EngineState>(0);
      // A second close throws here, so generation goes from 0 to 1 once and is never raised again
      // by a repeated close.
      require_open(engine);
      engine.closed = true;
      engine.generation += 1;
      return py_none();
    }};

const Function kEngineSnapshot{
    "engine_snapshot", {engine_param("handle", Borrow::Shared)}, [](Call& call) -> PyRef {
      const EngineState& engine = call.get<EngineState>(0);
      require_open(engine);
      return engine_snapshot_dict(engine);
    }};

const Function kEngineAssertSameOwner{
    "engine_assert_same_owner",
    {engine_param("left", Borrow::Shared), engine_param("right", Borrow::Shared)},
    [](Call& call) -> PyRef {
      const EngineState& left = call.get<EngineState>(0);
      const EngineState& right = call.get<EngineState>(1);
      require_open(left);
      require_open(right);
      // Passes only when both states carry the same owner id; otherwise it throws StaleHandleError
      // "handle belongs to another native engine".
      require_same_owner(left, right.owner_id);
      return py_bool(true);
    }};

const Function kSelfTest{"self_test", {}, [](Call&) -> PyRef {
                           // Consumes an owner id like engine_create, without a handle.
                           EngineState state = new_engine_state();
                           // Builds and drops a snapshot dict to exercise engine_snapshot_dict;
                           // the owner id this state took is not handed out again.
                           engine_snapshot_dict(state);
                           return py_bool(true);
                         }};

}  // namespace

const Class<EngineState>& engine_handle_class() {
  // A function-local static, built on the first call and then shared by make, engine_param and
  // register_engine_section.
  static const Class<EngineState> cls{
      "EngineHandle",
      {
          {"engine_epoch", [](const EngineState& e) { return py_u64(e.engine_epoch); }},
          {"kind", [](const EngineState&) { return py_str("engine"); }},
          {"generation", [](const EngineState& e) { return py_u64(e.generation); }},
          {"closed", [](const EngineState& e) { return py_bool(e.closed); }},
      },
      {method<kSnapshotMethod>()}};
  return cls;
}

PyRef engine_snapshot_dict(const EngineState& engine) {
  // surface_bundle is optional; with none set, the three counts below are 0 and
  // surface_bundle_registered is false.
  const SurfaceBundle* bundle = engine.surface_bundle ? &*engine.surface_bundle : nullptr;
  PyRef dict = new_dict();
  PyObject* d = dict.get();
  dict_set_u64(d, "engine_epoch", engine.engine_epoch);
  dict_set_u64(d, "owner_id", engine.owner_id);
  dict_set_str(d, "kind", "engine");
  dict_set_u64(d, "index", engine.index);
  dict_set_u64(d, "generation", engine.generation);
  dict_set_bool(d, "closed", engine.closed);
  dict_set_bool(d, "surface_bundle_registered", bundle != nullptr);
  dict_set_u64(d, "surface_count", bundle ? bundle->surfaces.size() : 0);
  dict_set_u64(d, "operation_count", bundle ? bundle->operations.size() : 0);
  dict_set_u64(d, "pattern_count", bundle ? bundle->patterns.size() : 0);
  return dict;
}

void register_engine_section(PyObject* module) {
  add_class(module, engine_handle_class());
  add_function<kEngineCreate>(module);
  add_function<kEngineClose>(module);
  add_function<kEngineSnapshot>(module);
  add_function<kEngineAssertSameOwner>(module);
  // Same string that the class's kind getter and the snapshot dict report.
  module_add_str(module, "HANDLE_KIND_ENGINE", "engine");
}

void add_self_test(PyObject* module) { add_function<kSelfTest>(module); }

}  // namespace velmora
