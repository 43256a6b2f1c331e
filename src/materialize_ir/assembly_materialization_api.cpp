// assembly_state_materialize_to_python_ast: a whole assembly state, from one
// root occurrence, as a Python `ast.Module`.
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "materialize_ir/engine_text_errors.h"
#include "materialize_ir/interpreter_builtins.h"
#include "materialize_ir/materialization_functions.h"
#include "materialize_ir/occurrences/occurrence_materializer.h"
#include "materialize_ir/occurrences/walk_heap_memory.h"
#include "parser_ir/module_conversion.h"
#include "pyparse/stack_limit.h"

namespace velmora {

using binding::Borrow;
using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// The dict's items in its own order, each key converted and checked before
// its value. Every pair is held before the first key converts: a key's
// `__index__` runs Python code, which may empty the caller's dict or the items
// list (the collector reaches it).
ExternalLiteralMap read_external_literals(PyObject* dict) {
  std::vector<PyRef> pairs;
  {
    const PyRef items = binding::checked(PyDict_Items(dict));
    const Py_ssize_t count = PyList_Size(items.get());
    pairs.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) pairs.push_back(PyRef::steal(Py_NewRef(PyList_GetItem(items.get(), i))));
  }
  ExternalLiteralMap literals;
  for (const PyRef& pair : pairs) {
    std::optional<std::uint64_t> key = binding::as_u64(PyTuple_GetItem(pair.get(), 0));
    if (!key) throw SchemaError("external literal keys must be integers");
    std::optional<std::string_view> text = binding::as_text(PyTuple_GetItem(pair.get(), 1));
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
  const InterpreterBuiltins builtins;
  MaterializeOptions options;
  options.builtins = &builtins;
  GiveBackMemory give_back;
  pyparse::StackLimit::refresh_current_thread();
  FinishedTree tree =
      raising_engine_text_errors([&] { return materialize_occurrence_tree(engine, row, root, literals, options); });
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
