// assembly_state_materialize_to_python_ast: a whole assembly state, from one
// root occurrence, as a Python `ast.Module`.
#include <optional>
#include <string>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "materialize_ir/engine_text_errors.h"
#include "materialize_ir/materialization_functions.h"
#include "materialize_ir/occurrence_materializer.h"
#include "materialize_ir/walk_heap_memory.h"
#include "parser_ir/module_conversion.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// The dict's items in its own order, each key converted and checked before
// its value. The items are taken first: converting a key may run Python code.
ExternalLiteralMap read_external_literals(PyObject* dict) {
  PyRef items = binding::checked(PyDict_Items(dict));
  ExternalLiteralMap literals;
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::optional<std::uint64_t> key = binding::as_u64(PyTuple_GetItem(pair, 0));
    if (!key) throw SchemaError("external literal keys must be integers");
    std::optional<std::string_view> text = binding::as_text(PyTuple_GetItem(pair, 1));
    if (!text) throw SchemaError("external literal values must be expression source strings");
    literals.insert_or_assign(*key, std::string(*text));
  }
  return literals;
}

// Once a materialization's tree is dropped, its arena blocks are back in the
// block pool (which keeps no more than its bound) and the rows of its walk
// are free in the C library's heap, which may be asked to give them back
// (walk_heap_memory.h). Declared before the tree, so that it acts after the
// tree is gone, on every path.
struct GiveBackMemory {
  std::uint64_t occurrences = 0;

  ~GiveBackMemory() { give_back_walk_memory(occurrences); }
};

PyRef materialize_to_python_ast(Call& call) {
  const EngineState& engine = call.get<EngineState>(0);
  const RowIdentity& state = call.get<RowIdentity>(1);
  const std::optional<std::uint64_t> root_index = call.optional_u64(3);
  require_open(engine);
  require_same_owner(engine, state.owner_id);
  if (state.index >= engine.assembly_states.size()) throw StaleHandleError("unknown native assembly state handle");
  const AssemblyState& row = engine.assembly_states[state.index];
  std::uint64_t root = 0;
  if (root_index) {
    if (*root_index >= row.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    root = *root_index;
  } else {
    root = default_root_occurrence(row);
  }
  const ExternalLiteralMap literals = read_external_literals(call.object(2));
  GiveBackMemory give_back;
  FinishedTree tree =
      raising_engine_text_errors([&] { return materialize_occurrence_tree(engine, row, root, literals); });
  give_back.occurrences = tree.occurrences;
  return module_to_python_ast(tree.module, "", call.text(4));
}

}  // namespace

const binding::Function kAssemblyStateMaterializeToPythonAst{
    "assembly_state_materialize_to_python_ast",
    {engine_param("engine", Borrow::Shared), state_param(), Param::dict("external_literals"),
     Param::optional_u64("root_occurrence_index"), Param::text("location_policy", "fix_missing")},
    materialize_to_python_ast};

}  // namespace velmora
