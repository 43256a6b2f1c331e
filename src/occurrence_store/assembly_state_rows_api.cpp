// assembly_state_create, _append_occurrence, _record_handle, _append_edge,
// _mark_satisfied and _append_overlay: each checks its handles against the
// engine in its own fixed order, changes nothing before the last check, and
// returns a new handle.
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_state_functions.h"
#include "occurrence_store/assembly_transaction.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// A state handle carries a bare index into engine.assembly_states; any index equal to or past the
// current size is refused with StaleHandleError.
void require_state_in_range(const EngineState& engine, std::uint64_t state_index) {
  if (state_index >= engine.assembly_states.size()) {
    throw StaleHandleError("unknown native assembly state handle");
  }
}

// An occurrence id is its position in the state's occurrence list, so the id is valid only while
// it is below the list's size.
void require_occurrence_in_range(const AssemblyState& state, std::uint64_t occurrence) {
  if (occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
}

// Only the occurrence and template-record indexes carry over; the owner and state index are
// dropped, so callers must check them before converting.
RecordRef record_ref_of(const RecordIdentity& record) {
  return RecordRef{record.occurrence_index, record.template_record_index};
}

// The shared head of the functions that take a record handle of `state`: open
// engine, owners (state, then the others), state scope (a schema error
// `scope_message`), state range, and the record reference.
AssemblyState& checked_record_target(EngineState& engine, const RowIdentity& state, const RecordIdentity& record,
                                     std::initializer_list<std::uint64_t> other_owners, bool in_scope,
                                     const char* scope_message) {
  // The checks run in a fixed order, and the first one that fails sets the error the caller sees.
  // The scope test comes before the state range test, so a handle pair from different states gets
  // the SchemaError `scope_message` even when the state index is also out of range.
  // check_record_ref runs last, once the state row is known; it checks the occurrence, the engine,
  // the template and the record in its own order.
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  require_same_owner(engine, record.owner_id);
  for (std::uint64_t owner : other_owners) require_same_owner(engine, owner);
  if (!in_scope) throw SchemaError(scope_message);
  require_state_in_range(engine, state.index);
  AssemblyState& row = engine.assembly_states[state.index];
  check_record_ref(engine, row, record_ref_of(record));
  return row;
}

// The new state's index is read before emplace_back, so it equals the state's position. If making
// the handle throws, the state just pushed is popped again and the engine keeps its old list.
PyRef assembly_state_create(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  require_open(engine);
  const std::uint64_t index = engine.assembly_states.size();
  engine.assembly_states.emplace_back();
  try {
    return new_assembly_state_handle(engine.owner_id, index, 0);
  } catch (...) {
    engine.assembly_states.pop_back();
    throw;
  }
}

PyRef assembly_state_append_occurrence(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const RowIdentity& placed = call.get<RowIdentity>(2);
  const StateRowIdentity* parent = call.get_optional<StateRowIdentity>(4);
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  require_same_owner(engine, placed.owner_id);
  // The build path is read after the owner checks but before the template range check. A failure
  // while reading it is therefore reported ahead of a stale template handle.
  const std::vector<std::string> build_path = binding::read_string_list(call.object(3), "build_path");
  if (placed.index >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  if (parent) {
    require_same_owner(engine, parent->owner_id);
    // The parent is matched to this state by its state index before the state range is checked, so
    // a parent from another state fails here even if `state` itself is stale.
    if (parent->state_index != state.index) {
      throw StaleHandleError("parent occurrence belongs to another native assembly state");
    }
  }
  require_state_in_range(engine, state.index);
  AssemblyState& row = engine.assembly_states[state.index];
  // The new occurrence gets id `occurrences.size()`, so a parent that passes this range check is
  // always an earlier occurrence of the same state.
  if (parent) require_occurrence_in_range(row, parent->index);

  // The build path is interned and the row appended inside one transaction. The handle is made
  // before commit(), so if making it throws, the transaction is still uncommitted.
  AssemblyTransaction transaction(row, engine.templates);
  const std::uint64_t node = transaction.intern_build_path(build_path);
  const std::uint64_t id = transaction.append_occurrence(
      placed.index, node, parent ? std::optional<std::uint64_t>(parent->index) : std::nullopt);
  PyRef handle = new_occurrence_handle(engine.owner_id, state.index, id, 0);
  transaction.commit();
  return handle;
}

// This only reads the engine, hence the shared borrow. The record index is checked against the
// record count of the occurrence's template; occurrence_template itself throws when the template
// id is out of range.
PyRef assembly_state_record_handle(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const StateRowIdentity& occurrence = call.get<StateRowIdentity>(2);
  const std::uint64_t record = call.u64(3);
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  require_same_owner(engine, occurrence.owner_id);
  if (occurrence.state_index != state.index) {
    throw StaleHandleError("occurrence belongs to another native assembly state");
  }
  require_state_in_range(engine, state.index);
  const AssemblyState& row = engine.assembly_states[state.index];
  require_occurrence_in_range(row, occurrence.index);
  if (record >= occurrence_template(engine, row.occurrences[occurrence.index]).records.size()) {
    throw StaleHandleError("unknown native template record handle");
  }
  return new_record_handle(RecordIdentity{engine.owner_id, state.index, occurrence.index, record, 0});
}

PyRef assembly_state_append_edge(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const RecordIdentity& target = call.get<RecordIdentity>(2);
  const StateRowIdentity& source = call.get<StateRowIdentity>(3);
  // The source owner joins the owner checks. Scope requires the target and the source to both
  // belong to `state`, and the source occurrence range is checked only after the target record has
  // passed.
  AssemblyState& row = checked_record_target(
      engine, state, target, {source.owner_id},
      target.state_index == state.index && source.state_index == target.state_index,
      "edge handles must belong to the target assembly state");
  require_occurrence_in_range(row, source.index);
  AssemblyTransaction transaction(row, engine.templates);
  const std::uint64_t id =
      transaction.append_edge(record_ref_of(target), source.index, call.text(4), call.i64(5));
  PyRef handle = new_edge_handle(engine.owner_id, state.index, id, 0);
  transaction.commit();
  return handle;
}

// Whether the record was already satisfied is ignored, so marking it twice is a no-op that still
// returns None. No transaction is used because the single insert is the only change.
PyRef assembly_state_mark_satisfied(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const RecordIdentity& record = call.get<RecordIdentity>(2);
  AssemblyState& row = checked_record_target(engine, state, record, {}, record.state_index == state.index,
                                             "record belongs to another native assembly state");
  mark_record_satisfied(row, record_ref_of(record));
  return binding::py_none();
}

PyRef assembly_state_append_overlay(Call& call) {
  EngineState& engine = call.get_mut<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const RecordIdentity& target = call.get<RecordIdentity>(2);
  const std::string_view kind = call.text(3);
  AssemblyState& row = checked_record_target(engine, state, target, {}, target.state_index == state.index,
                                             "overlay target belongs to another native assembly state");
  const TemplateRecord& record = resolve_record_ref(engine, row, record_ref_of(target));
  // Only the exact kind "identifier" needs a resource name. Other kinds, including
  // "identifier_suffix", are appended even when the target has no name.
  if (kind == kIdentifierOverlayKind && record.resource_name.empty()) {
    throw SchemaError(std::string(kIdentifierTargetWithoutNameMessage));
  }
  AssemblyTransaction transaction(row, engine.templates);
  // The record's resource name goes along for every kind; append_overlay_row uses it as the
  // binding name only for identifier overlays.
  const std::uint64_t id =
      transaction.append_overlay(std::string(kind), std::string(call.text(4)), record_ref_of(target),
                                 record.resource_name);
  PyRef handle = new_overlay_handle(engine.owner_id, state.index, id, 0);
  transaction.commit();
  return handle;
}

}  // namespace

// Parameter positions here must match the indexes the function reads with call.get: engine 0, then
// the handles and values in the order listed. Functions that append take the engine exclusively;
// assembly_state_record_handle only borrows it shared.
const binding::Function kAssemblyStateCreate{
    "assembly_state_create", {engine_param("engine", Borrow::Exclusive)}, &assembly_state_create};

const binding::Function kAssemblyStateAppendOccurrence{
    "assembly_state_append_occurrence",
    {engine_param("engine", Borrow::Exclusive), state_param(), template_param(), Param::object("build_path"),
     optional_occurrence_param("parent_occurrence")},
    &assembly_state_append_occurrence};

const binding::Function kAssemblyStateRecordHandle{
    "assembly_state_record_handle",
    {engine_param("engine", Borrow::Shared), state_param(), occurrence_param(),
     Param::u64("template_record_index")},
    &assembly_state_record_handle};

const binding::Function kAssemblyStateAppendEdge{
    "assembly_state_append_edge",
    {engine_param("engine", Borrow::Exclusive), state_param(), record_param("target"), occurrence_param("source"),
     Param::text("operation_key"), Param::i64("order")},
    &assembly_state_append_edge};

const binding::Function kAssemblyStateMarkSatisfied{
    "assembly_state_mark_satisfied",
    {engine_param("engine", Borrow::Exclusive), state_param(), record_param("record")},
    &assembly_state_mark_satisfied};

const binding::Function kAssemblyStateAppendOverlay{
    "assembly_state_append_overlay",
    {engine_param("engine", Borrow::Exclusive), state_param(), record_param("target"), Param::text("kind"),
     Param::text("source_label")},
    &assembly_state_append_overlay};

}  // namespace velmora
