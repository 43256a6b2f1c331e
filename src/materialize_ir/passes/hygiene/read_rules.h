// Whether a read keeps its meaning when the root's own binding moves to an
// alias, and the texts of every refusal of hygiene.
//
// The managed import binds the name where it stands, as any statement does,
// in the template's own code and in the composition alike; there the
// template's own bindings have moved to the alias. So a read may find, by
// the paths that reach it: the root's own binding (which moves), the
// managed import, another binding (a class's, a def's, none of which
// moves), or nothing the root's code bound (the read then looks further: a
// builtin, a name the module is given, or nothing at all). Reading the alias
// keeps the first, and nothing where nothing lies further; reading the name
// keeps the managed import, every other binding, and what lies further
// where no managed import ran before (where one ran and the template's own
// code deleted its binding, the name would still find the import). A read
// that never finds the own binding stays; one that always finds it moves;
// where neither spelling keeps every path, the read is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/hygiene/builtin_names.h"
#include "materialize_ir/passes/hygiene/hygiene_record.h"
#include "materialize_ir/passes/hygiene/names_of_interest.h"
#include "materialize_ir/passes/source_places.h"

namespace velmora::hygiene {

enum class Verdict : std::uint8_t { kMoves, kStays };

class ReadRules {
 public:
  ReadRules(const HygieneRecord& record, const NamesOfInterest& names, const BuiltinNames& builtins,
            const SourcePlaces& places)
      : record_(record), names_(names), builtins_(builtins), places_(places) {}

  // What a read (or the read of an update) does when its name's binding
  // moves; SchemaError, naming where it stands, where no spelling keeps
  // it, or where the alias does not and the read `must_move` (its
  // identifier binds the moving binding too).
  Verdict read(std::size_t slot, bool must_move = false) const;

  // Where a slot stands in its template; where the root's managed import of
  // a name stands, and the template's own binding of it, as a refusal
  // names them: the last before slot `near`, else the first after it.
  // Finding a place walks the tree from its root, so it is asked only
  // when a refusal is made.
  std::string place(const Slot& slot) const;
  std::string managed_import_place(std::uint32_t name, std::size_t near) const;
  std::string own_binding(std::uint32_t name, std::size_t near) const;  // "the template's own binding of line 3"
  std::string own_binding_place(std::uint32_t name, std::size_t near) const;  // "line 3"; empty for none

 private:
  // What the read may find, by path.
  enum : std::uint8_t {
    kRootBinding = 1,   // the root's own binding
    kOtherBinding = 2,  // a binding that stays
    kManagedImport = 4, // a managed import
    kBehind = 8,        // nothing of the root's, and no managed import ran before
    kAfterDelete = 16,  // nothing of the root's, where its code deleted its binding after a managed import ran
  };
  struct Finds {
    std::uint8_t paths = 0;
    bool in_class = false;    // by the class namespace it looks in first
    bool past_class = false;  // by what lies behind that namespace
  };
  Finds finds(const Slot& slot) const;
  // The own binding a refusal names (null for none), and its place.
  struct OwnBinding {
    const Slot* slot;
    std::string place;
  };
  OwnBinding nearest_own_binding(std::uint32_t name, std::size_t near) const;
  void root_lane(const Slot& slot, Finds& finds) const;
  void by_owner(const Slot& slot, std::int32_t owner, Finds& finds) const;
  // Whether a read that finds nothing of the root's finds something else:
  // behind a module, a builtin or what it holds before its code runs;
  // behind a def's local, nothing.
  bool finds_behind(std::size_t name) const;

  const HygieneRecord& record_;
  const NamesOfInterest& names_;
  const BuiltinNames& builtins_;
  const SourcePlaces& places_;
};

// The operator of an augmented assignment, as the refusals of updates spell it.
std::string_view update_symbol(const pyparse::Stmt& update);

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
[[noreturn]] void refuse_name_python_uses(std::string_view name, std::string_view place, std::string_view use);
[[noreturn]] void refuse_bare_super(std::string_view def, std::string_view place, std::string_view parameter);
[[noreturn]] void refuse_class_attribute(std::string_view klass, std::string_view name, std::string_view place,
                                         std::string_view managed_place);
[[noreturn]] void refuse_delete(std::string_view name, std::string_view place, std::string_view managed_place);

}  // namespace velmora::hygiene
