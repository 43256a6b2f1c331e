// A dotted name spelled as an expression (`a`, `a.b.c`) read as its names.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

// The names of a Name or of an attribute chain whose innermost value is a
// Name, base name first; none for any other expression. The views point into
// the tree's arena.
std::optional<std::vector<std::string_view>> dotted_name_segments(const pyparse::Expr* expression);

}  // namespace velmora
