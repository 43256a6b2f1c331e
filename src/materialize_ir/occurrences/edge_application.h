// Edge application: splicing the finished trees of an occurrence's sources
// into the occurrence's own tree.
//
// The incoming edges are grouped into units, one per target record and
// operation key; units with a statement path (block splices and elif
// clauses) come first, deepest and latest position first, then the others by
// occurrence, record and key. Every unit's target is resolved on the tree as
// it stands before any unit is applied (a path error is raised when its unit's
// turn comes), so that no splice moves the node a later unit names.
//
// Productions come from the sources' finished trees, read through the sites
// resolved before each source's own edits (which follow what those edits did,
// occurrence_production_sites.h). A source's last use takes its nodes over
// (its arenas move to the target); earlier uses copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "engine/engine_state.h"
#include "materialize_ir/occurrences/finished_tree.h"
#include "materialize_ir/occurrences/occurrence_production_sites.h"
#include "materialize_ir/occurrences/placed_templates.h"
#include "materialize_ir/passes/lowered_code.h"

namespace velmora {

// A finished source occurrence, as the materializer keeps it until its last use.
struct SourceTree {
  FinishedTree tree;
  ProductionSites sites;
  std::uint64_t uses_left = 0;  // edges that have yet to take a production from it
  // The line table of its template, where the statements of its own tree stand.
  const SourceLineIndex* lines = nullptr;
  // The first managed import its top level leaves to its consumer, once asked.
  std::optional<const pyparse::Stmt*> managed_import;
};

// One incoming edge and the source it brings.
struct MaterializedSource {
  SourceTree* source = nullptr;
  std::uint64_t edge_index = 0;
};

// What edge application tells the passes that follow about the code it
// spliced in: statement lists become runs of `runs`, spliced expressions are
// added to `expressions`.
struct SplicedCode {
  LoweredRuns& runs;
  std::unordered_set<const pyparse::Expr*>& expressions;
  const PlacedTemplates& templates;  // for the errors that name a place
};

// `sources` in incoming-edge order (edge order, then edge index). The target's
// production sites are told what the splices did. A source's top level
// leaves its managed imports to the scope it lands in: a splice that takes
// only a part of it (an expression, parameters, call arguments, an elif
// clause) while it holds one is refused (SchemaError naming the import's
// place). On error the target tree may be partly edited; the caller drops it.
void apply_incoming_edges(const EngineState& engine, const AssemblyState& state, SourceTree& target,
                          std::span<const MaterializedSource> sources, SplicedCode spliced);

}  // namespace velmora
