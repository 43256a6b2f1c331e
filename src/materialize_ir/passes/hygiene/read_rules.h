// Whether a read keeps its meaning when the root's own binding moves to an
// alias, and the texts of every refusal of hygiene.
//
// A read may find, by the paths that reach it: the root's own binding (which
// moves), another binding (a class's, a def's, what a namespace holds before
// its code runs: none moves), or nothing the root's code bound, before or
// after the root's managed import ran (the read then looks further: a
// builtin, the module's globals, or finds nothing at all). Reading the alias
// keeps the first, and nothing where nothing lies further; reading the name
// keeps the second, and what lies further where the managed import has not
// run (in a class that holds the managed import, where it has: that is what
// the class's code asks for). Where neither keeps every path, the read is
// refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "materialize_ir/passes/builtin_names.h"
#include "materialize_ir/passes/hygiene/hygiene_record.h"

namespace velmora::hygiene {

enum class Verdict : std::uint8_t { kMoves, kStays };

class ReadRules {
 public:
  ReadRules(const HygieneRecord& record, const NamesOfInterest& names, const BuiltinNames& builtins)
      : record_(record), names_(names), builtins_(builtins) {}

  // Where a read stands, as a refusal names it. Asked only when one is
  // made: finding it walks the tree from its root, which for every read of
  // a scope would cost the square of its size.
  using PlaceOf = std::function<std::string()>;

  // What a read (or the read of an update) does when its name's binding
  // moves; SchemaError, naming `place`, where no spelling keeps it, or
  // where the alias does not and the read `must_move` (its identifier binds
  // the moving binding too).
  Verdict read(const Slot& slot, const PlaceOf& place, bool must_move = false) const;

 private:
  // What the read may find, by path.
  enum : std::uint8_t {
    kRootBinding = 1,   // the root's own binding
    kOtherBinding = 2,  // a binding that stays
    kBeforeImport = 4,  // nothing of the root's, its managed import not run yet
    kAfterImport = 8,   // nothing of the root's, its managed import run
    kAfterDelete = 16,  // the same, where the root's code deleted its binding
  };
  struct Finds {
    std::uint8_t paths = 0;
    bool in_class = false;   // by the class namespace it looks in first
    bool past_class = false;  // by what lies behind that namespace
  };
  Finds finds(const Slot& slot) const;
  void root_module(const Slot& slot, Finds& finds) const;
  // What lies behind the root's lane (`lane`: what it holds) where it holds nothing.
  void behind_root(Sources lane, Sources managed, Finds& finds) const;
  void by_owner(const Slot& slot, std::int32_t owner, Finds& finds) const;
  // Whether a read that finds nothing of the root's finds something else:
  // a builtin, or what the module holds before its code runs.
  bool finds_behind(std::size_t name) const;

  const HygieneRecord& record_;
  const NamesOfInterest& names_;
  const BuiltinNames& builtins_;
};

// ---------------------------------------------------------------- texts
// `place`: where the code stands in its template (source_places.h).

[[noreturn]] void refuse_class_read(std::string_view klass, std::string_view name, std::string_view place);
[[noreturn]] void refuse_update(std::string_view klass, std::string_view name, std::string_view place,
                                std::string_view op);
[[noreturn]] void refuse_caught_update(std::string_view klass, std::string_view name, std::string_view place,
                                       std::string_view op);
[[noreturn]] void refuse_star_import(std::string_view module, std::string_view place, std::string_view name);
[[noreturn]] void refuse_declaration(bool in_class, std::string_view scope, std::string_view name, bool global,
                                     std::string_view place);
[[noreturn]] void refuse_slots(std::string_view klass, std::string_view place, std::string_view slots_place);
[[noreturn]] void refuse_spelled_name(std::string_view name, std::string_view place, std::string_view use);
[[noreturn]] void refuse_bare_super(std::string_view def, std::string_view place, std::string_view parameter);

}  // namespace velmora::hygiene
