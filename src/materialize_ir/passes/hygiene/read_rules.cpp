#include "materialize_ir/passes/hygiene/read_rules.h"

#include <algorithm>
#include <array>

#include "materialize_ir/schema_fail.h"

namespace velmora::hygiene {

namespace {

// The names a module's namespace is given before its code runs, by the
// import system or the interpreter that runs it (sorted).
constexpr std::array<std::string_view, 10> kModulePresets = {
    "__annotations__", "__builtins__", "__cached__", "__doc__",  "__file__",
    "__loader__",      "__name__",     "__package__", "__path__", "__spec__",
};

}  // namespace

bool ReadRules::finds_behind(std::size_t name) const {
  if (record_.scopes[0].kind == ScopeKind::kClass) return true;  // the module's globals, at the least
  const std::string_view text = names_[name];
  return std::binary_search(kModulePresets.begin(), kModulePresets.end(), text) || builtins_.contains(text);
}

void ReadRules::behind_root(Sources lane, Sources managed, Finds& finds) const {
  if (managed & kNotYet) finds.paths |= kBeforeImport;
  if (managed & kRan) finds.paths |= (lane & kDeleted) ? kAfterDelete : kAfterImport;
}

void ReadRules::root_module(const Slot& slot, Finds& finds) const {
  if (slot.in_globals & kOwn) finds.paths |= kRootBinding;
  if (slot.in_globals & (kUnbound | kPreset)) behind_root(slot.in_globals, slot.managed, finds);
}

void ReadRules::by_owner(const Slot& slot, std::int32_t owner, Finds& finds) const {
  if (owner != 0) {
    finds.paths |= kOtherBinding;
  } else if (record_.scopes[0].kind == ScopeKind::kModule) {
    root_module(slot, finds);
  } else {
    finds.paths |= kRootBinding;  // a def's locals and cells: moved together
  }
}

ReadRules::Finds ReadRules::finds(const Slot& slot) const {
  Finds found;
  const ScopeTable& scopes = record_.scopes;
  const std::uint8_t f = scopes.flags(slot.scope, slot.name);
  // A class's `global` reaches its annotation scopes: they read the globals alone.
  const bool declared = (f & (ScopeTable::kGlobal | ScopeTable::kNonlocal)) ||
                        (slot.klass != kOutside && (scopes.flags(slot.klass, slot.name) & ScopeTable::kGlobal));
  const bool own_binding = scopes[slot.scope].kind == ScopeKind::kAnnotation && (f & ScopeTable::kBinds);
  if (slot.klass == kOutside || declared || own_binding) {
    by_owner(slot, scopes.owner(slot.scope, slot.name), found);
    return found;
  }
  // A class body's read, or an annotation scope's in a class: the class's
  // namespace first, then what lies behind it.
  const bool root = slot.klass == 0;
  if (slot.in_class & kOwn) {
    found.in_class = true;
    found.paths |= root ? kRootBinding : kOtherBinding;
  }
  if (slot.in_class & kPreset) {
    found.in_class = true;
    if (root) {
      behind_root(slot.in_class, slot.managed, found);
    } else {
      found.paths |= kOtherBinding;
    }
  }
  if (slot.in_class & kUnbound) {
    found.past_class = true;
    if (root) {
      behind_root(slot.in_class, slot.managed, found);
    } else {
      by_owner(slot, scopes.found_past_class(slot.scope, slot.name), found);
    }
  }
  return found;
}

Verdict ReadRules::read(const Slot& slot, const PlaceOf& place_of, bool must_move) const {
  const Finds found = finds(slot);
  const bool by_static_scope = record_.scopes.owner(slot.scope, slot.name) == 0;
  if (!found.paths) return by_static_scope ? Verdict::kMoves : Verdict::kStays;  // never runs
  const bool behind = finds_behind(slot.name);
  const bool class_root = record_.scopes[0].kind == ScopeKind::kClass;
  // A class that holds the managed import reads it where its own code has
  // not bound the name, as that code says; where its code deleted its
  // binding, the code reads what lies behind the class, as a module's does.
  const std::uint8_t alias_keeps = kRootBinding | (behind ? 0 : kBeforeImport | kAfterImport | kAfterDelete);
  const std::uint8_t name_keeps = kOtherBinding | kBeforeImport | (class_root ? kAfterImport : 0);
  if (!(found.paths & ~alias_keeps)) return Verdict::kMoves;
  if (!(found.paths & ~name_keeps) && !must_move) return Verdict::kStays;

  const std::string_view name = names_[slot.name];
  const std::string place = place_of();
  if (slot.klass != kOutside && found.in_class && found.past_class) {
    refuse_class_read(record_.scopes[slot.klass].name, name, place);
  }
  if (class_root) refuse_class_read(record_.scopes[0].name, name, place);
  const bool builtin = builtins_.contains(name);
  const std::string_view behind_it = builtin ? "the builtin" : "the module's own";
  if (slot.later) {
    schema_fail(
        "`{0}` at {1} runs later, when the module may not have bound it or may have deleted it, so Python may find "
        "{2} `{0}` there, which no alias of the template's own `{0}` can stand for: bind `{0}` on every path "
        "through the module and never delete it, or give the managed import of `{0}` another name",
        name, place, behind_it);
  }
  schema_fail(
      "`{0}` at {1} is read where the module may not have bound it, so Python finds {2} `{0}` there, which no alias "
      "of the template's own `{0}` can stand for: bind `{0}` before that read, or give the managed import of `{0}` "
      "another name",
      name, place, behind_it);
}

// ---------------------------------------------------------------- texts

void refuse_class_read(std::string_view klass, std::string_view name, std::string_view place) {
  schema_fail(
      "class `{}` reads `{}` at {} where what has run decides whether that is the class's own binding or the "
      "module's, and a managed import of that name moves only one of them",
      klass, name, place);
}

void refuse_update(std::string_view klass, std::string_view name, std::string_view place, std::string_view op) {
  schema_fail(
      "class `{0}` updates `{1}` at {2}, reading a binding that keeps its name and binding its own, which moves to "
      "an alias out of the way of the managed import of `{1}`: write the update as `{1} = {1} {3} ...`, which reads "
      "and binds apart",
      klass, name, place, op);
}

void refuse_caught_update(std::string_view klass, std::string_view name, std::string_view place,
                          std::string_view op) {
  schema_fail(
      "class `{0}` updates `{1}` at {2}, reading a binding that moves to an alias out of the way of the managed "
      "import of `{1}` into a binding of its own, where what the update raises may be caught and the class go on "
      "without that binding: write the update as `{1} = {1} {3} ...`, which reads and binds apart",
      klass, name, place, op);
}

void refuse_star_import(std::string_view module, std::string_view place, std::string_view name) {
  schema_fail(
      "`from {0} import *` at {1} may bind `{2}`, the name of a managed import that the template's own `{2}` moves "
      "out of the way of, and only running it tells which of them it replaces: import what it needs by name, or "
      "give the managed import of `{2}` another name",
      module, place, name);
}

void refuse_declaration(bool in_class, std::string_view scope, std::string_view name, bool global,
                        std::string_view place) {
  schema_fail(
      "{} `{}` declares `{}` {} at {}, so a managed import of `{}` in it would bind the {} `{}`: give the managed "
      "import another name, or move it out of `{}`",
      in_class ? "class" : "def", scope, name, global ? "global" : "nonlocal", place, name,
      global ? "module's" : "enclosing def's", name, scope);
}

void refuse_slots(std::string_view klass, std::string_view place, std::string_view slots_place) {
  schema_fail(
      "class `{0}` at {1} moves to an alias, but its `__slots__` at {2} is not a literal of strings, so its slot "
      "names cannot keep the mangling of its old name: write `__slots__` as a literal of strings, or give the "
      "managed import of `{0}` another name",
      klass, place, slots_place);
}

void refuse_spelled_name(std::string_view name, std::string_view place, std::string_view use) {
  schema_fail(
      "the managed import of `{0}` at {1} binds a name that the template's own code binds too and that Python {2}, "
      "which no alias of the template's own `{0}` can stand for: give the managed import of `{0}` another name",
      name, place, use);
}

void refuse_bare_super(std::string_view def, std::string_view place, std::string_view parameter) {
  schema_fail(
      "def `{0}` calls `super()` at {1}, which reads the def's first parameter `{2}`, and the managed import of `{2}` "
      "binds that parameter while the def's own `{2}` moves to an alias: pass `super` its arguments, or give the "
      "managed import of `{2}` another name",
      def, place, parameter);
}

}  // namespace velmora::hygiene
