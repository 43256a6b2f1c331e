// Walking the open records of one index list. Searches walk the lists of
// by_inventory_kind and by_resource_name, which keep every record ever filed,
// satisfied ones included; the list's skip aid lets a walk pass over runs of
// records that an earlier walk found closed, so that a search costs in
// proportion to the open records of its lists rather than to the whole state.
#pragma once

#include <cstddef>

#include "occurrence_store/assembly_state.h"

namespace velmora {

// The first position at or after `from` whose record is open
// (record_is_open), or the list's length. Updates the list's skip aid.
std::size_t next_open_position(const AssemblyState& state, const RecordList& list, std::size_t from);

// Calls `each(ref)` for every open record of `list`, in list order.
template <class Each>
void for_each_open_record(const AssemblyState& state, const RecordList& list, Each&& each) {
  for (std::size_t i = next_open_position(state, list, 0); i < list.refs.size();
       i = next_open_position(state, list, i + 1)) {
    each(list.refs[i]);
  }
}

}  // namespace velmora
