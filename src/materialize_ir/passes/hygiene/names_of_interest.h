// The names a scope's managed imports bind, as Python sees them in the code
// of each scope: a private name inside a class by its mangled form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::hygiene {

class NamesOfInterest {
 public:
  // `class_name`: the class whose name mangles the root's code.
  NamesOfInterest(std::span<const std::string_view> names, std::string_view class_name);
  NamesOfInterest(const NamesOfInterest&) = delete;  // its index views its own strings
  NamesOfInterest& operator=(const NamesOfInterest&) = delete;

  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t name) const { return names_[name]; }
  // Which name an identifier is, in code whose private names mangle by
  // `mangling`; -1 for none. A hashed lookup: the walk asks for every
  // identifier it meets, and a module may hold thousands of managed imports.
  std::ptrdiff_t find(std::string_view text, std::string_view mangling) const;

 private:
  std::ptrdiff_t first_of_spelling(std::string_view spelling) const;
  // Whether some spelling may be `size` long: most identifiers are not, and
  // are passed over without being hashed.
  bool may_spell(std::size_t size) const { return (sizes_ >> (size % 64)) & 1; }

  std::span<const std::string_view> names_;
  std::vector<std::string> spellings_;  // as the root's code spells them
  std::unordered_map<std::string_view, std::uint32_t> first_;  // each spelling's first name
  std::uint64_t sizes_ = 0;  // bit (size % 64) of each spelling
  mutable std::string mangled_;  // a private identifier as its class mangles it
};

}  // namespace velmora::hygiene
