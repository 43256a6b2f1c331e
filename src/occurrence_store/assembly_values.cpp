#include "occurrence_store/assembly_values.h"

#include "binding/binding.h"

namespace velmora {

using binding::PyRef;

PyRef record_ref_pair(RecordRef ref) {
  const std::uint64_t pair[2] = {ref.occurrence, ref.record};
  return binding::u64_list(pair);
}

const PyRef& BuildPathLists::segment(std::uint64_t node) {
  auto found = segments_.find(node);
  if (found == segments_.end()) {
    found = segments_.emplace(node, binding::py_str(tree_.nodes[node].segment)).first;
  }
  return found->second;
}

PyRef BuildPathLists::list(std::uint64_t node) {
  const std::uint64_t depth = tree_.nodes[node].depth;
  PyRef list = binding::new_list(static_cast<Py_ssize_t>(depth));
  for (std::uint64_t i = depth; i > 0; --i) {
    PyObject* text = segment(node).get();
    Py_INCREF(text);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - 1), text);
    node = tree_.nodes[node].parent;
  }
  return list;
}

}  // namespace velmora
