#include "materialize_ir/occurrences/finished_tree.h"

#include <utility>

namespace velmora {

void FinishedTree::adopt(FinishedTree& source) {
  // The longer list stays in place, so a chain of adoptions costs no more
  // than its length in moves overall.
  if (source.adopted.size() > adopted.size()) std::swap(source.adopted, adopted);
  for (auto& arena : source.adopted) adopted.push_back(std::move(arena));
  source.adopted.clear();
  // An arena that borrows its memory holds none to keep.
  if (source.module.arena && !source.module.arena->borrows()) adopted.push_back(std::move(source.module.arena));
  occurrences += source.occurrences;
  source.occurrences = 0;
}

}  // namespace velmora
