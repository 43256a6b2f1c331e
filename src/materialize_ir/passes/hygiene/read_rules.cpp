/*
 * Decides, for each read slot of hygiene's walk, what the read may find, and so whether it keeps
 * its name, moves to the alias of the template's own binding, or is refused. finds turns a slot's
 * in_root and in_class bits and the scope table's owners and flags into path bits; read weighs
 * them against what keeping the name and what an alias can stand for. A refusal names the read's
 * place and the nearest managed import or own binding, chosen by slot marks, and calls
 * schema_fail; the free functions at the end word the other refusals.
 */
#include "materialize_ir/passes/hygiene/read_rules.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "materialize_ir/schema_fail.h"

namespace velmora::hygiene {

using namespace pyparse;

namespace {

// The names a module's namespace is given before its code runs, by the
// import system or the interpreter that runs it (sorted).
constexpr std::array<std::string_view, 10> kModulePresets = {
    "__annotations__", "__builtins__", "__cached__", "__doc__",  "__file__",
    "__loader__",      "__name__",     "__package__", "__path__", "__spec__",
};

}  // namespace

// Only in a module, for a name the import system or interpreter presets or a builtin: a read where
// the module has not bound it still finds a value there.
bool ReadRules::finds_behind(std::size_t name) const {
  if (record_.scopes[0].kind != ScopeKind::kModule) return false;
  const std::string_view text = names_[name];
  return std::binary_search(kModulePresets.begin(), kModulePresets.end(), text) || builtins_.contains(text);
}

void ReadRules::root_lane(const Slot& slot, Finds& finds) const {
  // A def's parameter is its own binding, which the body reads through the alias.
  if (slot.in_root & (kOwn | kPreset)) finds.paths |= kRootBinding;
  if (slot.in_root & kManaged) finds.paths |= kManagedImport;
  // A read where the root may not have bound the name falls behind it; one after a delete of a
  // managed binding, in a composition holding a managed import of it, also gets kAfterDelete.
  if (slot.in_root & kUnbound) {
    finds.paths |= kBehind;
    if ((slot.in_root & kDeletedAfterManaged) && (slot.composed & kManaged)) finds.paths |= kAfterDelete;
  }
}

void ReadRules::by_owner(const Slot& slot, std::int32_t owner, Finds& finds) const {
  // Owner 0 is the root; a read another scope owns keeps its name, and only root-owned reads are
  // sorted by the root's lanes.
  if (owner != 0) {
    finds.paths |= kOtherBinding;
  } else {
    root_lane(slot, finds);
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
  // Outside a class, or where a declaration or an annotation scope's own binding fixes where the
  // name lives, the static owner alone decides.
  if (slot.klass == kOutside || declared || own_binding) {
    by_owner(slot, scopes.owner(slot.scope, slot.name), found);
    return found;
  }
  // A class body's read, or an annotation scope's in a class: the class's
  // namespace first (whose binding never moves), then what lies behind it.
  if (slot.in_class & (kOwn | kPreset)) {
    found.in_class = true;
    found.paths |= kOtherBinding;
  }
  // Where the class may not have bound it, the read goes on at the scope found past the class;
  // both flags together mean what has run decides, which read refuses.
  if (slot.in_class & kUnbound) {
    found.past_class = true;
    by_owner(slot, scopes.found_past_class(slot.scope, slot.name), found);
  }
  return found;
}

std::string ReadRules::place(const Slot& slot) const {
  // A slot without a node is placed by its statement alone.
  return slot.node ? places_.place_of(*slot.statement, *slot.node) : places_.place_of(*slot.statement);
}

namespace {

// A place a refusal may name, with how many slots stand before it.
struct Candidate {
  std::size_t mark;
  const Stmt* statement;
  const Slot* slot;
  bool reached;  // in code that runs
};

// The last candidate that stands before slot `near`, else the first; null
// for none. Code that never runs is named only where no other code is.
const Candidate* nearest(const std::vector<Candidate>& candidates, std::size_t near) {
  // Two passes, reached candidates first, then all. Example: marks 3, 8, 12 with near 10 choose 8;
  // with near 1 none stands before, so the smallest, 3.
  for (const bool only_reached : {true, false}) {
    const Candidate* before = nullptr;
    const Candidate* first = nullptr;
    for (const Candidate& candidate : candidates) {
      if (only_reached && !candidate.reached) continue;
      // Ties on mark go to the candidate listed last.
      if (candidate.mark <= near && (!before || candidate.mark >= before->mark)) before = &candidate;
      if (!first || candidate.mark < first->mark) first = &candidate;
    }
    if (before || first) return before ? before : first;
  }
  return nullptr;
}

}  // namespace

std::string_view update_symbol(const Stmt& update) {
  static constexpr std::string_view kSymbols[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  // The table is indexed by the operator's enum value, so its order must follow that enum.
  return kSymbols[std::size_t(as<AugAssignStmt>(&update)->op)];
}

std::string ReadRules::managed_import_place(std::uint32_t name, std::size_t near) const {
  // The root's markers, and its imports that are managed ones.
  std::vector<Candidate> candidates;
  for (const ManagedImport& site : record_.managed_imports) {
    // Markers always count as reached; managed import statements carry their own reached flag.
    if (site.name == name) candidates.push_back(Candidate{site.slot_mark, site.statement, nullptr, true});
  }
  for (const ImportSite& site : record_.imports) {
    if (site.name == name && site.managed) {
      candidates.push_back(Candidate{site.slot_mark, site.statement, nullptr, site.reached});
    }
  }
  const Candidate* chosen = nearest(candidates, near);
  return chosen ? places_.place_of(*chosen->statement) : "line 1";
}

ReadRules::OwnBinding ReadRules::nearest_own_binding(std::uint32_t name, std::size_t near) const {
  const ScopeTable& scopes = record_.scopes;
  // The template's own bindings of the root's name: what binds in its
  // slots (no declaration, no bare annotation), and its imports.
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < record_.slots.size(); ++i) {
    const Slot& slot = record_.slots[i];
    // Only the root's own bindings: a slot another scope owns is another binding.
    if (slot.name != name || scopes.owner(slot.scope, slot.name) != 0) continue;
    if (slot.role != Role::kBinding && slot.role != Role::kParameter && slot.role != Role::kUpdate) continue;
    if (const Stmt* statement = slot.statement) {
      // A bare global or nonlocal declares without binding, and an annotation without a value
      // binds nothing, so neither is named.
      if (slot.role == Role::kBinding && !slot.node &&
          (statement->kind == StmtKind::Global || statement->kind == StmtKind::Nonlocal)) {
        continue;
      }
      if (statement->kind == StmtKind::AnnAssign && !as<AnnAssignStmt>(statement)->value) continue;
    }
    // A slot's mark is its index: that many slots stand before it, the measure an import's
    // slot_mark uses, so near compares both.
    candidates.push_back(Candidate{i, slot.statement, &slot, slot.reached});
  }
  for (const ImportSite& site : record_.imports) {
    if (site.name == name && !site.managed && scopes.owner(site.scope, site.name) == 0) {
      candidates.push_back(Candidate{site.slot_mark, site.statement, nullptr, site.reached});
    }
  }
  const Candidate* chosen = nearest(candidates, near);
  if (!chosen) return {nullptr, {}};
  // A parameter gets no place; own_binding words it as the def's parameter instead.
  if (chosen->slot && chosen->slot->role == Role::kParameter) return {chosen->slot, {}};
  return {chosen->slot, chosen->slot ? place(*chosen->slot) : places_.place_of(*chosen->statement)};
}

std::string ReadRules::own_binding_place(std::uint32_t name, std::size_t near) const {
  return nearest_own_binding(name, near).place;
}

std::string ReadRules::own_binding(std::uint32_t name, std::size_t near) const {
  const OwnBinding own = nearest_own_binding(name, near);
  if (own.slot && own.slot->role == Role::kParameter) return fmt::format("the def's parameter `{}`", names_[name]);
  return own.place.empty() ? "the template's own binding" : "the template's own binding of " + own.place;
}

Verdict ReadRules::read(std::size_t slot_index, bool must_move) const {
  const Slot& slot = record_.slots[slot_index];
  const Finds found = finds(slot);
  const bool by_static_scope = record_.scopes.owner(slot.scope, slot.name) == 0;
  // No path means the read never runs: it moves with the alias when the root owns the name
  // statically, and keeps its name otherwise.
  if (!found.paths) return by_static_scope ? Verdict::kMoves : Verdict::kStays;  // never runs
  const bool behind = finds_behind(slot.name);
  const std::uint8_t name_keeps = kOtherBinding | kManagedImport | kBehind;
  // An alias stands in for falling behind the root binding only where nothing lies behind.
  // Example: a read of `__name__` with paths kRootBinding | kBehind fits neither set and is
  // refused; the same paths for a name neither preset nor builtin fit alias_keeps and move.
  const std::uint8_t alias_keeps = kRootBinding | (behind ? 0 : kBehind | kAfterDelete);
  // With must_move this test is passed over, so a read that fits only name_keeps is refused below
  // rather than kept.
  if (!(found.paths & ~name_keeps) && !must_move) return Verdict::kStays;
  if (!(found.paths & ~alias_keeps)) return Verdict::kMoves;

  const std::string_view name = names_[slot.name];
  const std::string where = place(slot);
  // From here every path ends in schema_fail, and nothing after it gives a verdict; a class read
  // that may find both its class's binding and one past it is refused first.
  if (slot.klass != kOutside && found.in_class && found.past_class) {
    refuse_class_read(record_.scopes[slot.klass].name, name, where);
  }
  if (found.paths & kManagedImport) {
    const std::string managed = managed_import_place(slot.name, slot_index);
    // An augmented update reads and binds in one statement, so its read and its binding cannot
    // take different names.
    if (slot.role == Role::kUpdate) {
      schema_fail(
          "`{0}` at {1} updates what the managed import of {2} binds into the template's own `{0}`, which moves to "
          "an alias: write the update as `{0} = {0} {3} ...`, which reads and binds apart, or give the managed "
          "import of `{0}` another name",
          name, where, managed, update_symbol(*slot.statement));
    }
    schema_fail(
        "`{0}` at {1} {2}may find the managed import of {3} or {4}, and the composition keeps `{0}` for the one "
        "and moves the other to an alias: bind `{0}` the same way on every path to that read, or give the managed "
        "import of `{0}` another name",
        name, where, slot.later ? "runs later, when it " : "", managed, own_binding(slot.name, slot_index));
  }
  // What lies behind is called the builtin only where the builtins hold the name; a preset is the
  // module's own.
  const bool builtin = builtins_.contains(name);
  const std::string_view behind_it = builtin ? "the builtin" : "the module's own";
  if (slot.later) {
    schema_fail(
        "`{0}` at {1} runs later, when the module may not have bound it or may have deleted it, so Python may find "
        "{2} `{0}` there, which no alias of the template's own `{0}` can stand for: bind `{0}` on every path "
        "through the module and never delete it, or give the managed import of `{0}` another name",
        name, where, behind_it);
  }
  schema_fail(
      "`{0}` at {1} is read where the module may not have bound it, so Python finds {2} `{0}` there, which no alias "
      "of the template's own `{0}` can stand for: bind `{0}` before that read, or give the managed import of `{0}` "
      "another name",
      name, where, behind_it);
}

// ---------------------------------------------------------------- texts

void refuse_class_read(std::string_view klass, std::string_view name, std::string_view place) {
  // read calls this itself for a class read that may find both bindings.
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
  // The wording switches on in_class and global: a global names the module's binding, a nonlocal
  // the enclosing def's.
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

void refuse_name_python_uses(std::string_view name, std::string_view place, std::string_view use) {
  schema_fail(
      "the managed import of `{0}` at {1} binds a name that the template's own code binds too and that Python {2}, "
      "which no alias of the template's own `{0}` can stand for: give the managed import of `{0}` another name",
      name, place, use);
}

void refuse_bare_super(std::string_view def, std::string_view place, std::string_view parameter) {
  schema_fail(
      "def `{0}` calls `super()` at {1}, which reads the def's first parameter `{2}` by its place, where it may hold "
      "the def's own `{2}`, which moves to an alias out of the way of the managed import of `{2}`: pass `super` its "
      "arguments, or give the managed import of `{2}` another name",
      def, place, parameter);
}

void refuse_class_attribute(std::string_view klass, std::string_view name, std::string_view place,
                            std::string_view managed_place) {
  schema_fail(
      "class `{0}` binds `{1}` at {2}, which its managed import of `{1}` at {3} binds too: a class's names are its "
      "attributes, which `{0}.{1}`, `self.{1}` and `getattr` find by that name, so the class's own `{1}` cannot "
      "move to an alias: give the managed import of `{1}` another name, or move it out of the class body",
      klass, name, place, managed_place);
}

void refuse_delete(std::string_view name, std::string_view place, std::string_view managed_place) {
  schema_fail(
      "`del {0}` at {1} may delete the managed import of {2}, which keeps its name while the template's own `{0}` "
      "moves to an alias: delete `{0}` only where the template's own binding holds it, or give the managed import "
      "of `{0}` another name",
      name, place, managed_place);
}

}  // namespace velmora::hygiene
