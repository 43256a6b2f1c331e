/*
 * Maps identifier texts to str objects through an open-addressing table with linear probing. grow
 * rehashes every stored entry into a table twice as large.
 */
#include "parser_ir/identifier_cache.h"

#include <functional>

#include "binding/errors.h"

namespace velmora::parser_ir {

using binding::PyRef;

IdentifierCache::~IdentifierCache() {
  for (const Slot& slot : slots_) Py_XDECREF(slot.object);
}

PyRef IdentifierCache::str(std::string_view text) {
  // Growing before the probe keeps the table at most half full, so the probe always reaches an
  // empty slot. With 64 slots, the 33rd distinct text triggers growth to 128.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(text) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.object) {
      PyObject* object = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      if (!object) throw PythonError();
      slot = Slot{text, object};
      ++count_;
      return PyRef::borrow(object);
    }
    if (slot.text == text) return PyRef::borrow(slot.object);
  }
}

void IdentifierCache::grow() {
  // The stored texts are all distinct, so they are reinserted without comparing texts.
  std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.object) continue;
    std::size_t i = std::hash<std::string_view>{}(slot.text) & mask;
    while (slots_[i].object) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace velmora::parser_ir
