// Notes that tie nodes of the trees being built to something known of them
// (where they came from), by the node's identity. Building the trees appends
// a note, which costs one entry; the index by node is built, or brought up
// to date, only when a note is looked up, which only errors and a few rarer
// edits do.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

class NodeNotes {
 public:
  // A node noted again keeps its first note.
  void note(const void* node, const void* value) { notes_.emplace_back(node, value); }
  bool empty() const { return notes_.empty(); }

  // The value of the first note of `node`; none when it has none.
  std::optional<const void*> find(const void* node) const;

 private:
  struct Slot {
    const void* node = nullptr;  // null for an empty slot
    const void* value = nullptr;
  };
  void index_notes() const;
  void index_note(const void* node, const void* value) const;

  std::vector<std::pair<const void*, const void*>> notes_;  // in the order they were made
  // notes_[0, indexed_) by node, the first note of each: open addressing, a
  // power of two long, at most half full. Copying a source looks up every
  // statement it copies, which a node-based map would make cost an
  // allocation a note.
  mutable std::vector<Slot> index_;
  mutable std::size_t index_count_ = 0;
  mutable std::size_t indexed_ = 0;
};

}  // namespace velmora
