// The statement walk: statement-level markers (block holes, elif targets,
// parameter and elif productions, decorator shells, name and import markers)
// and the descent into every statement's children in a fixed order. The order
// of visits is the order of the records.
#pragma once

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_walk_state.h"

namespace velmora {

// Walks one statement whose path is `walk.path`. Throws SchemaError on the first
// broken marker rule.
void inventory_extract_statement(InventoryWalk& walk, const pyparse::Stmt& statement);

// Walks `statements` at "{walk.path}[{i}]", in order.
void inventory_extract_statement_list(InventoryWalk& walk,
                                      const pyparse::Seq<pyparse::Stmt*>& statements);

}  // namespace velmora
