// Marker calls recognised by their callee name: holes, inserts, name
// declarations, external bindings and the checks of data-carrying markers.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_walk_state.h"

namespace velmora {

// Records what the call `call` of `callee` means; `walk.path` is the call's path.
// Throws SchemaError for an unsupported "velmora_" name or a broken argument rule;
// any other name is passed over.
void inventory_extract_marker_call(InventoryWalk& walk, std::string_view callee,
                                   const pyparse::CallExpr& call, MarkerContext context);

// Argument checks of `velmora_insert`: `expression_form` for `velmora_insert(n, e)`
// met as an expression, false for a decorator shell. Throws SchemaError.
void insert_arguments_check(const pyparse::CallExpr& call, bool expression_form);

// The first positional argument as a bare identifier; throws SchemaError naming
// `marker_name` when it is missing or not a bare name.
std::string_view marker_name_argument(const pyparse::Seq<pyparse::Expr*>& args,
                                      std::string_view marker_name);

// The first positional argument's identifier when it is a bare name, else empty.
// Returns false when there is no such name.
bool first_argument_name(const pyparse::Seq<pyparse::Expr*>& args, std::string_view& name);

}  // namespace velmora
