// Whether a module's code binds a name anywhere: in any scope, by any
// binding form. Hygiene asks it of a builtin whose meaning its flow relies
// on, which the template may have bound itself.
#pragma once

#include <string_view>

#include "materialize_ir/passes/lowered_code.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// `runs`: the spliced code `statements` holds, looked into, not expanded.
bool binds_anywhere(pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns* runs, std::string_view name);

}  // namespace velmora
