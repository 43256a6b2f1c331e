// Python values of assembly-state rows shared by the snapshots, queries and
// batch results.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>

#include "binding/py_ref.h"
#include "occurrence_store/assembly_state.h"

namespace velmora {

// [occurrence, record].
binding::PyRef record_ref_pair(RecordRef ref);

// New lists of the segments of build paths; one str per tree node is made
// once and shared by every list that holds it.
class BuildPathLists {
 public:
  explicit BuildPathLists(const BuildPathTree& tree) : tree_(tree) {}
  binding::PyRef list(std::uint64_t node);
  // The str of one node's last segment.
  const binding::PyRef& segment(std::uint64_t node);

 private:
  const BuildPathTree& tree_;
  std::unordered_map<std::uint64_t, binding::PyRef> segments_;
};

}  // namespace velmora
