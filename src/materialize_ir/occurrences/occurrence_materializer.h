// The recursive materializer: one occurrence of an assembly state, with every
// occurrence that feeds it through edges, as one finished syntax tree.
//
// Each occurrence's template tree is copied, its sources are finished first
// (depth first, in incoming-edge order, each once: later uses read the same
// finished tree), then its edges are applied, its overlays, and the marker and
// literal-ref lowering passes. The walk keeps its own stack, so a chain of
// occurrences as long as a request batch can build costs no native stack.
//
// Cost stays linear in the assembly: edges and overlays are grouped by target
// once per call, a source is taken over by its last consumer rather than
// copied, its memory is handed on with it, and the passes over a consumer step
// over what its sources already lowered (lowered_code.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/engine_state.h"
#include "materialize_ir/occurrences/finished_tree.h"
#include "materialize_ir/passes/hygiene/builtin_names.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/source_places.h"

namespace velmora {

// Overlay index -> source text of one Python expression.
using ExternalLiteralMap = std::map<std::uint64_t, std::string>;

struct MaterializeOptions {
  // Off, the passes over every consumer walk its whole tree, sources
  // included; the result is the same (a check of the skipping).
  bool skip_lowered_sources = true;
  // When set, called with each occurrence's tree (its root list and the runs
  // spliced into it) right before its markers are lowered, and with where its
  // code stands: what an error of the passes would name (a check of the
  // places).
  std::function<void(const pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns& runs,
                     const SourcePlaces& places)>
      before_marker_lowering;
  // The builtins a module's code falls back to (hygiene asks where a read of
  // a name it moves would find one). Required: a materialization that needs
  // it without it is a fault of its caller (std::logic_error), never a guess.
  const BuiltinNames* builtins = nullptr;
};

// The first live occurrence without a parent; SchemaError "native assembly
// state has no root occurrence" when there is none.
std::uint64_t default_root_occurrence(const AssemblyState& state);

// The finished tree of `root` (no placeholders left). Errors: those of the
// occurrence walk ("cycle detected while materializing native occurrence
// graph", ...), of edge application and of the passes.
FinishedTree materialize_occurrence_tree(const EngineState& engine, const AssemblyState& state, std::uint64_t root,
                                         const ExternalLiteralMap& external_literals,
                                         const MaterializeOptions& options = {});

}  // namespace velmora
