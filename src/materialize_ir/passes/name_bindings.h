// The identifiers by which code may bind or declare a name, in any scope:
// a pass that must know what code binds asks them, over-counting rather
// than missing one.
#pragma once

#include <functional>
#include <string_view>

#include "materialize_ir/passes/lowered_code.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Calls `note` with each identifier by which `statements` may bind or
// declare a name: all but loaded names and keyword and attribute names (a
// def's, class's or type parameter's name, a parameter, a target, a
// handler's name, a capture, a `global` or `nonlocal` declaration, what an
// import binds and the module path it names), and every name inside a
// managed import marker. `runs`: the spliced code `statements` holds,
// looked into, not expanded.
void for_each_binding_spelling(pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns* runs,
                               const std::function<void(std::string_view)>& note);

// Whether a module's code may bind `name` anywhere. Hygiene asks it of a
// builtin whose meaning its flow relies on, which the template may have
// bound itself.
bool binds_anywhere(pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns* runs, std::string_view name);

}  // namespace velmora
