// How many places a scope's flow forks, joins or leaves at: what following
// a name with the flow costs, per name. Reading every name with the flow at
// once costs the names times these; reading them by scopes alone first, and
// only those that collide with the flow, costs a second reading.
#pragma once

#include <cstddef>

#include "pyparse/syntax_tree.h"

namespace velmora::hygiene {

// Counts the branches, loops, handlers, cases, `with` blocks, exits (`raise`,
// `return`, `break`, `continue`), suspensions, defs, lambdas and classes (code
// that runs later, or a namespace), `and`/`or` operands, conditional
// expressions and comprehensions of `body` and the scopes nested in it, and
// every statement and call inside a `try` or `with` body (where an exception
// may be caught). Stops once the count passes `limit`: the result is then
// `limit + 1`.
std::size_t count_flow_forks(pyparse::Seq<pyparse::Stmt*>& body, std::size_t limit);

}  // namespace velmora::hygiene
