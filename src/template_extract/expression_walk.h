// The expression walk: decides the marker context of every sub-expression,
// hands marker calls to the direct-call markers and records demands for names
// that carry the argument suffix.
#pragma once

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_walk_state.h"

namespace velmora {

// Walks one expression whose path is `walk.path`, standing in `context`.
// Throws SchemaError on the first broken marker rule.
void inventory_extract_expression(InventoryWalk& walk, const pyparse::Expr& expression,
                                  MarkerContext context);

// Walks the elements of a list, tuple or set at "{walk.path}/elts[{i}]".
void inventory_extract_expression_list(InventoryWalk& walk,
                                       const pyparse::Seq<pyparse::Expr*>& elements);

// Walks the generators of a comprehension whose path is `walk.path`.
void inventory_extract_comprehensions(InventoryWalk& walk,
                                      const pyparse::Seq<pyparse::Comprehension>& generators);

}  // namespace velmora
