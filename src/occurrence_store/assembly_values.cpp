/*
 * Builds the Python values for assembly rows: a record ref becomes an [occurrence, record] list,
 * and a build path becomes a new list of segment strs that reuses the previous path's shared
 * prefix.
 */
#include "occurrence_store/assembly_values.h"

#include "binding/binding.h"

namespace velmora {

using binding::PyRef;

PyRef record_ref_pair(RecordRef ref) {
  const std::uint64_t pair[2] = {ref.occurrence, ref.record};
  return binding::u64_list(pair);
}

PyRef BuildPathLists::list(std::uint64_t node) {
  // Climb to the deepest node that the last path shares, then step down again.
  std::vector<std::uint64_t> fresh;
  std::uint64_t shared = node;
  while (shared != 0) {
    const std::uint64_t depth = tree_.nodes[shared].depth;
    // Nodes are interned, so if the last path had this node at this depth, the two paths agree
    // from here up to the root.
    if (depth <= nodes_.size() && nodes_[depth - 1] == shared) break;
    fresh.push_back(shared);
    shared = tree_.nodes[shared].parent;
  }
  if (!segments_) segments_ = binding::new_list();
  const std::size_t keep = tree_.nodes[shared].depth;
  nodes_.resize(keep);
  // This drops the old segments past the shared prefix; the new ones are then appended root first.
  binding::check_status(PyList_SetSlice(segments_.get(), static_cast<Py_ssize_t>(keep), PY_SSIZE_T_MAX, nullptr));
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    binding::list_append(segments_.get(), binding::py_str(tree_.nodes[*it].segment));
    nodes_.push_back(*it);
  }
  // A copy is handed out, so trimming the private list on the next call never changes a list a
  // caller holds.
  return binding::checked(PyList_GetSlice(segments_.get(), 0, PY_SSIZE_T_MAX));
}

}  // namespace velmora
