// The finished syntax tree of one occurrence, and the sources it keeps alive.
//
// A consumer takes a source's nodes over, instead of copying them, when it is
// the source's last use: the nodes stay in the source's arena, which the
// consumer then adopts, so they live exactly as long as the tree they joined.
// (The recursive materializer gives all its trees arenas that take their
// memory from one arena, which the root's tree keeps.)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

struct FinishedTree {
  pyparse::Module module;
  std::vector<std::unique_ptr<pyparse::Arena>> adopted;
  std::uint64_t occurrences = 1;  // whose trees it holds: its own and those adopted

  // Takes over `source`'s arena and everything it adopted; `source` keeps its
  // statement list value but owns no memory afterwards.
  void adopt(FinishedTree& source);
};

}  // namespace velmora
