// The str objects of one conversion's identifiers, one per distinct text, as
// CPython's own parser shares them: a name used on every line of a large
// module becomes one str rather than one per use, which saves both the
// objects and their making.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/py_ref.h"

namespace velmora::parser_ir {

class IdentifierCache {
 public:
  IdentifierCache() = default;
  IdentifierCache(const IdentifierCache&) = delete;
  IdentifierCache& operator=(const IdentifierCache&) = delete;
  ~IdentifierCache();

  // A new reference to the str of `text`, made on its first use. The text
  // must stay valid as long as the cache is used (it is compared, not copied).
  // Throws PythonError.
  binding::PyRef str(std::string_view text);

 private:
  struct Slot {
    std::string_view text;
    PyObject* object = nullptr;  // owned; null for an empty slot
  };

  void grow();

  std::vector<Slot> slots_;  // open addressing, a power of two long, at most half full
  std::size_t count_ = 0;
};

}  // namespace velmora::parser_ir
