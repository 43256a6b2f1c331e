/*
 * Maps an identifier to the first name it spells as a scope's code spells it: private names are
 * kept mangled, and a suffixed identifier may stand for its stem. The constructor builds the
 * spellings, a hashed index of each spelling's first name and a bitmask of their lengths, which
 * find checks before hashing.
 */
#include "materialize_ir/passes/hygiene/names_of_interest.h"

#include <fmt/format.h>

#include <algorithm>

#include "materialize_ir/passes/private_names.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora::hygiene {

NamesOfInterest::NamesOfInterest(std::span<const std::string_view> names, std::string_view class_name)
    : names_(names) {
  const std::string_view mangling = mangling_name(class_name);
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);  // a module may hold hundreds of thousands of them
  spellings_.reserve(names.size());
  for (std::string_view name : names) {
    poll.step();
    // With a mangling, a private name is kept as '_' + mangling + name: mangling Foo and name __x
    // give _Foo__x.
    spellings_.push_back(!mangling.empty() && is_private_name(name) ? fmt::format("_{}{}", mangling, name)
                                                                     : std::string(name));
  }
  first_.reserve(spellings_.size());
  for (std::size_t i = 0; i < spellings_.size(); ++i) {
    poll.step();
    // emplace keeps an existing key, so a spelling shared by two names maps to the earlier; keys
    // view spellings_, which no longer grows.
    first_.emplace(spellings_[i], std::uint32_t(i));
    sizes_ |= std::uint64_t(1) << (spellings_[i].size() % 64);
  }
}

std::ptrdiff_t NamesOfInterest::first_of_spelling(std::string_view spelling) const {
  if (!may_spell(spelling.size())) return -1;
  const auto found = first_.find(spelling);
  return found == first_.end() ? -1 : std::ptrdiff_t(found->second);
}

std::ptrdiff_t NamesOfInterest::find(std::string_view text, std::string_view mangling) const {
  if (!mangling.empty() && is_private_name(text)) {
    if (!may_spell(1 + mangling.size() + text.size())) return -1;
    mangled_.clear();
    mangled_ += '_';
    mangled_ += mangling;
    mangled_ += text;
    return first_of_spelling(mangled_);
  }
  // The name itself, or the name followed by the marker suffix: the first of them.
  const std::ptrdiff_t whole = first_of_spelling(text);
  std::string_view stem;
  if (!strip_suffix(text, marker::kArgSuffix, stem)) return whole;
  const std::ptrdiff_t marked = first_of_spelling(stem);
  // The smaller index wins, so the spelling listed first decides between the identifier and its
  // stem.
  return whole < 0 ? marked : marked < 0 ? whole : std::min(whole, marked);
}

}  // namespace velmora::hygiene
