// Names and their 0-based ids in the order they were added, found through
// one flat open-addressed table: the walks look up every identifier they
// meet, where a node-based map's scattered nodes miss the cache each time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class NameIds {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The id of `name`, added as the next one where it is new; whether it was.
  std::pair<std::uint32_t, bool> add(std::string_view name) {
    if (2 * (names_.size() + 1) > slots_.size()) grow();
    const std::uint32_t hash = hash_of(name);
    std::size_t at = hash & (slots_.size() - 1);
    for (;; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.id == kNone) {
        slot = Slot{hash, std::uint32_t(names_.size())};
        names_.push_back(name);
        return {slot.id, true};
      }
      if (slot.hash == hash && names_[slot.id] == name) return {slot.id, false};
    }
  }

  std::uint32_t find(std::string_view name) const {
    if (slots_.empty()) return kNone;
    const std::uint32_t hash = hash_of(name);
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.id == kNone) return kNone;
      if (slot.hash == hash && names_[slot.id] == name) return slot.id;
    }
  }

  const std::vector<std::string_view>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = kNone;
  };

  static std::uint32_t hash_of(std::string_view name) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    return std::uint32_t(hash ^ (hash >> 32));
  }

  // Doubles the table (16 slots at first), keeping it at most half full.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.id == kNone) continue;
      std::size_t at = slot.hash & (slots_.size() - 1);
      while (slots_[at].id != kNone) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two long
  std::vector<std::string_view> names_;
};

}  // namespace velmora
