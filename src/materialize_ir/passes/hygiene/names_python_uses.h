// Names CPython itself reads or writes in a namespace by their spelling as
// the namespace's code runs: no alias can stand for the template's own
// binding of one of them, since Python goes on using the name.
#pragma once

#include <string_view>

#include "materialize_ir/passes/hygiene/scope_table.h"

namespace velmora::hygiene {

// What Python does with `name` by its spelling in a namespace of `kind`, as
// a clause that follows "Python": for instance "reads by its spelling where
// a def or class is made, for its `__module__`"; empty where it does nothing
// of the kind. Only a module's count: a class's own binding of any name
// never moves (its names are its attributes), and a def's locals are no
// namespace Python reads by spelling.
std::string_view python_use_of(ScopeKind kind, std::string_view name);

}  // namespace velmora::hygiene
