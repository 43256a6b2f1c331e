// The parameter walk of a def or lambda: parameter holes, demands for marked
// parameter names, and the annotations and defaults below them.
#pragma once

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_walk_state.h"

namespace velmora {

// Walks `arguments` of the def or lambda whose path is `walk.path`, with the
// owner path in force. Throws SchemaError on the first broken marker rule.
void inventory_extract_arguments(InventoryWalk& walk, const pyparse::Arguments& arguments);

// The rule for one parameter whose path is `walk.path`.
void inventory_extract_parameter(InventoryWalk& walk, const pyparse::Arg& parameter);

}  // namespace velmora
