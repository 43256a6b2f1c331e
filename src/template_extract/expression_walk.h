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

// Walks `expr`, when there is one, at "{walk.path}{field}".
inline void walk_expression_at(InventoryWalk& walk, const pyparse::Expr* expr, std::string_view field,
                               MarkerContext context = MarkerContext::expression) {
  if (!expr) return;
  PathSegment segment(walk.path, field);
  inventory_extract_expression(walk, *expr, context);
}

// Walks each of `exprs` at "{walk.path}{field}[{i}]".
inline void walk_expression_list_at(InventoryWalk& walk, const pyparse::Seq<pyparse::Expr*>& exprs,
                                    std::string_view field) {
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    PathSegment segment(walk.path, field, i);
    inventory_extract_expression(walk, *exprs[i], MarkerContext::expression);
  }
}

}  // namespace velmora
