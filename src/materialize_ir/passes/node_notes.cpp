/*
 * Looks up notes by node through a hash table with linear probing that is built lazily: note()
 * only appends, and find() first folds every not-yet-indexed note into the table through
 * index_notes(). Keeping the table at most half full guarantees an empty slot, which ends every
 * probe loop.
 */
#include "materialize_ir/passes/node_notes.h"

#include <algorithm>
#include <cstdint>

namespace velmora {

namespace {

// Nodes are 8-byte aligned, so their low address bits tell nothing apart.
std::size_t slot_of(const void* node, std::size_t mask) {
  // The multiply spreads the shifted address over all bits before the mask keeps a power-of-two
  // range.
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) >> 3) * 0x9E3779B97F4A7C15ull) & mask;
}

}  // namespace

void NodeNotes::index_note(const void* node, const void* value) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = slot_of(node, mask);; i = (i + 1) & mask) {
    Slot& slot = index_[i];
    // Notes are indexed in the order they were made, so a later duplicate finds the earlier note
    // here and is dropped.
    if (slot.node == node) return;  // the first note holds
    if (!slot.node) {
      slot = Slot{node, value};
      ++index_count_;
      return;
    }
  }
}

void NodeNotes::index_notes() const {
  // This is an upper bound, since duplicates count too. For example, 10 indexed entries and 30 new
  // notes want 80, so the size grows from 64 to 128.
  const std::size_t wanted = 2 * (index_count_ + (notes_.size() - indexed_));
  if (wanted > index_.size()) {
    std::size_t size = std::max<std::size_t>(index_.size(), 64);
    while (size < wanted) size *= 2;
    // Positions depend on the mask, so every kept entry is reinserted into the larger table.
    std::vector<Slot> old = std::exchange(index_, std::vector<Slot>(size));
    index_count_ = 0;
    for (const Slot& slot : old) {
      if (slot.node) index_note(slot.node, slot.value);
    }
  }
  for (; indexed_ < notes_.size(); ++indexed_) index_note(notes_[indexed_].first, notes_[indexed_].second);
}

std::optional<const void*> NodeNotes::find(const void* node) const {
  if (notes_.empty()) return std::nullopt;
  // The const find still updates the mutable index.
  if (indexed_ != notes_.size()) index_notes();
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = slot_of(node, mask);; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.node == node) return slot.value;
    if (!slot.node) return std::nullopt;
  }
}

}  // namespace velmora
