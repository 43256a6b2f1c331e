// Python values of assembly-state rows shared by the snapshots, queries and
// batch results.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "binding/py_ref.h"
#include "occurrence_store/assembly_state.h"

namespace velmora {

// [occurrence, record].
binding::PyRef record_ref_pair(RecordRef ref);

// New lists of the segments of build paths. Consecutive paths often share a
// long prefix (a chain of occurrences, each one level deeper): the last path
// stays at hand as a private list, so a new list costs one str per segment
// that differs and a slice copy of the rest.
class BuildPathLists {
 public:
  explicit BuildPathLists(const BuildPathTree& tree) : tree_(tree) {}
  binding::PyRef list(std::uint64_t node);

 private:
  const BuildPathTree& tree_;
  std::vector<std::uint64_t> nodes_;  // the last path's nodes, first segment first
  binding::PyRef segments_;            // and its segment strs, a list never handed out
};

}  // namespace velmora
