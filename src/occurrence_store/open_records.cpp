/*
 * Finds the next open record in an index list. The list's skip vector acts as a path-compressed
 * jump table, so runs of records already found closed are crossed in one step.
 */
#include "occurrence_store/open_records.h"

#include "occurrence_store/assembly_rows.h"

namespace velmora {

std::size_t next_open_position(const AssemblyState& state, const RecordList& list, std::size_t from) {
  const std::size_t size = list.refs.size();
  std::vector<std::uint64_t>& skip = list.skip;
  for (std::size_t i = skip.size(); i < size; ++i) skip.push_back(i);

  std::size_t end = from;
  while (end < size) {
    // skip[i] > i means every record from i up to skip[i] - 1 was found closed. skip[i] == i means
    // position i has not been checked yet.
    if (skip[end] > end) {
      end = skip[end];
    } else if (record_is_open(state, list.refs[end])) {
      break;
    } else {
      skip[end] = end + 1;
      ++end;
    }
  }
  // Every run passed on the way now leads straight to `end`.
  for (std::size_t i = from; i < end;) {
    const std::size_t next = skip[i];
    skip[i] = end;
    i = next;
  }
  return end;
}

}  // namespace velmora
