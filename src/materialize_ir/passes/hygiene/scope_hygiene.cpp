/*
 * Reads a scope's code for the names its managed imports bind, refuses what no renaming could
 * keep, and then moves the template's own bindings of the colliding names, with their uses, to
 * aliases. The constructor reads every name once, following the flow only where the names are few
 * or the code seldom forks, and refuses `global` or `nonlocal` declarations at once. move() reads
 * again, for the moving names alone, where the first reading did not follow the flow. It then runs
 * every check, decides per slot whether it moves, stays or only its read moves, and only after
 * that edits the tree. names_ and record_ stay null until move() points them at the reading it
 * decides by, so every method that uses them runs from move().
 */
#include "materialize_ir/passes/hygiene/scope_hygiene.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/hygiene/flow_forks.h"
#include "materialize_ir/passes/hygiene/read_rules.h"
#include "materialize_ir/passes/hygiene/names_python_uses.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/private_names.h"
#include "pyparse/interrupt_check.h"

namespace velmora {

using namespace pyparse;
using hygiene::Role;

// Testing names.size() against kNamesFollowedAtOnce first also keeps the division from seeing zero
// names. With 20 names, forks are counted up to 2^20 / 20 = 52428, and the names are followed at
// once only where 20 times that count stays within 2^20.
ScopeHygiene::ScopeHygiene(const hygiene::ScopeCode& code, std::span<const std::string_view> names,
                           const std::set<std::string>& managed_targets, const hygiene::ModuleFacts& module,
                           const LoweringContext& context)
    : code_(code),
      kind_(code.kind),
      scope_name_(code.name),
      body_(code.body),
      parameters_(code.parameters),
      managed_targets_(managed_targets),
      module_(module),
      context_(context),
      scopes_(std::make_unique<Reading>(names, code.class_name)) {
  // A few names are followed at once: their lanes cost the flow little,
  // and a second reading would cost more. So are many names in code where
  // the flow seldom forks: each fork costs it every lane.
  at_once_ = names.size() <= kNamesFollowedAtOnce ||
             hygiene::count_flow_forks(code.body, kLaneForksAtOnce / names.size()) * names.size() <=
                 kLaneForksAtOnce;
  // The copy changes follows_flow for this reading alone; code_ keeps the value the caller gave,
  // which move() passes when it reads again.
  hygiene::ScopeCode reading = code;
  reading.follows_flow = at_once_;
  hygiene::read_scope_code(reading, scopes_->names, managed_targets, module, scopes_->record);
  // Resolved before check_declarations asks for flags, and before collides() or move() ask the
  // table for owners.
  scopes_->record.scopes.resolve();
  check_declarations();
}

std::string ScopeHygiene::place(const Stmt& statement) const { return context_.places.place_of(statement); }

// A slot with a node is placed by that node inside its statement (a read by its own line);
// otherwise by the statement.
std::string ScopeHygiene::place(const hygiene::Slot& slot) const {
  return slot.node ? context_.places.place_of(*slot.statement, *slot.node) : place(*slot.statement);
}

void ScopeHygiene::check_declarations() const {
  const hygiene::HygieneRecord& record = scopes_->record;
  // A module may declare nothing; in a def or class only the first declaration is reported, as
  // each refusal throws. The root's flags tell whether it was `global` or `nonlocal`.
  if (kind_ != hygiene::ScopeKind::kModule && !record.declarations.empty()) {
    const hygiene::Declaration& first = record.declarations.front();
    const bool global = record.scopes.flags(0, first.name) & hygiene::ScopeTable::kGlobal;
    hygiene::refuse_declaration(kind_ == hygiene::ScopeKind::kClass, scope_name_, scopes_->names[first.name], global,
                                place(*first.statement));
  }
  // A scope nested in this one that holds a managed import of a name it
  // declares `global` or `nonlocal` is refused as it would refuse itself:
  // this scope's move would otherwise rename the declaration first.
  for (const hygiene::NestedManagedImport& site : record.nested_managed_imports) {
    // Only a nested scope that both holds a managed import of the name and declares it is refused;
    // the refusal names that scope's declaration statement.
    const std::uint8_t declared =
        record.scopes.flags(site.scope, site.name) & (hygiene::ScopeTable::kGlobal | hygiene::ScopeTable::kNonlocal);
    if (!declared) continue;
    for (const hygiene::Declaration& declaration : record.nested_declarations) {
      if (declaration.scope != site.scope || declaration.name != site.name) continue;
      const hygiene::Scope& scope = record.scopes[site.scope];
      hygiene::refuse_declaration(scope.kind == hygiene::ScopeKind::kClass, scope.name, scopes_->names[site.name],
                                  declared & hygiene::ScopeTable::kGlobal, place(*declaration.statement));
    }
  }
}

void ScopeHygiene::check_names_python_uses(std::span<const Text> aliases) const {
  // Only names that move are checked; python_use_of gives an empty text where Python makes no use
  // of that spelling in this kind of scope.
  for (const hygiene::ManagedImport& site : record_->managed_imports) {
    if (aliases[site.name].empty()) continue;
    const std::string_view use = hygiene::python_use_of(kind_, (*names_)[site.name]);
    if (!use.empty()) hygiene::refuse_name_python_uses((*names_)[site.name], place(*site.statement), use);
  }
}

void ScopeHygiene::check_class_attributes(std::span<const Text> aliases) const {
  // In a class, the first managed import whose name moves is refused. It names the own binding
  // nearest its slot mark, which may be an empty place.
  if (kind_ != hygiene::ScopeKind::kClass) return;
  const hygiene::ReadRules rules(*record_, *names_, context_.builtins, context_.places);
  for (const hygiene::ManagedImport& site : record_->managed_imports) {
    if (aliases[site.name].empty()) continue;
    hygiene::refuse_class_attribute(scope_name_, (*names_)[site.name], rules.own_binding_place(site.name, site.slot_mark),
                                    place(*site.statement));
  }
}

void ScopeHygiene::check_star_import(std::span<const Text> aliases) const {
  if (!record_->star_import) return;
  // A star import is refused only where some name moves; the refusal names the first of them by
  // index.
  const auto moved = std::find_if(aliases.begin(), aliases.end(), [](const Text& alias) { return !alias.empty(); });
  if (moved == aliases.end()) return;
  const auto* import = as<ImportFromStmt>(record_->star_import);
  // Relative levels become leading dots: level 2 with module "pkg" gives "..pkg", and `from .
  // import *` gives ".".
  const std::string module = std::string(import->level.value_or(0), '.') + std::string(import->module.value_or(""));
  hygiene::refuse_star_import(module, place(*import), (*names_)[std::size_t(moved - aliases.begin())]);
}

namespace {

// `target = value`, both names.
Stmt* make_name_assignment(Arena& arena, Text target, Text value) {
  auto* assign = make_node<AssignStmt>(arena, StmtKind::Assign);
  assign->targets.push_back(arena, make_name(arena, target, ExprContext::Store));
  assign->value = make_name(arena, value);
  return assign;
}

// `name: object`: the name is the def's own, bound by a nested def's
// `nonlocal` alone. The annotation of a def's local is never evaluated.
Stmt* make_declaration(Arena& arena, Text name) {
  auto* declaration = make_node<AnnAssignStmt>(arena, StmtKind::AnnAssign);
  declaration->target = make_name(arena, name, ExprContext::Store);
  declaration->annotation = make_name(arena, "object");
  // Marked simple, as a bare name target is.
  declaration->simple = true;
  return declaration;
}

}  // namespace

std::vector<ScopeHygiene::Move> ScopeHygiene::decide(std::span<const Text> aliases) const {
  const hygiene::ReadRules rules(*record_, *names_, context_.builtins, context_.places);
  // Slots whose name has no alias are left kStays and cost no poll step.
  std::vector<Move> moves(record_->slots.size(), Move::kStays);
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  for (std::size_t i = 0; i < record_->slots.size(); ++i) {
    const hygiene::Slot& slot = record_->slots[i];
    if (aliases[slot.name].empty()) continue;
    poll.step();
    // Owned means the root scope holds the binding the slot's name resolves to.
    const bool owned = record_->scopes.owner(slot.scope, slot.name) == 0;
    switch (slot.role) {
      case Role::kBinding:
      case Role::kParameter: moves[i] = owned ? Move::kMoves : Move::kStays; break;
      // A never-evaluated annotation follows the binding its text would find later, which may lie
      // past a class.
      case Role::kUnevaluated: moves[i] = annotation_owner(slot) == 0 ? Move::kMoves : Move::kStays; break;
      // ReadRules::read either gives a verdict or throws the refusal itself.
      case Role::kRead: moves[i] = rules.read(i) == hygiene::Verdict::kMoves ? Move::kMoves : Move::kStays; break;
      case Role::kDelete:
        // It deletes what its lane holds: the own binding moves, so the
        // managed import must not be there.
        if (owned && (slot.in_root & hygiene::kManaged)) {
          hygiene::refuse_delete((*names_)[slot.name], place(slot), rules.managed_import_place(slot.name, i));
        }
        moves[i] = owned ? Move::kMoves : Move::kStays;
        break;
      case Role::kSuper:
        // It reads the parameter's slot, which in the composition never
        // holds the def's own binding.
        if (slot.in_root & hygiene::kOwn) hygiene::refuse_bare_super(scope_name_, place(slot), (*names_)[slot.name]);
        break;
      case Role::kUpdate: {
        // One identifier reads, then binds. Outside a class the binding is
        // the scope's own, so the read moves with it, or the update is
        // refused; in a class the read may move into a binding of the
        // class's own that stays, but not stay while the binding moves.
        if (record_->scopes[slot.scope].kind != hygiene::ScopeKind::kClass) {
          // The verdict is dropped: the call is made for its refusal, with must_move set where the
          // binding moves, so a read that cannot follow it throws.
          rules.read(i, owned);
          moves[i] = owned ? Move::kMoves : Move::kStays;
          break;
        }
        const bool read = rules.read(i) == hygiene::Verdict::kMoves;
        if (!read && owned) {
          hygiene::refuse_update(record_->scopes[slot.scope].name, (*names_)[slot.name], place(slot),
                                 hygiene::update_symbol(*slot.statement));
        }
        // In a class, a read that moves while the class's own binding stays gives kReadMoves: `x
        // += v` then reads the alias through `x = alias` placed before it.
        moves[i] = owned ? Move::kMoves : read ? Move::kReadMoves : Move::kStays;
        break;
      }
    }
  }
  return moves;
}

std::int32_t ScopeHygiene::annotation_owner(const hygiene::Slot& slot) const {
  const hygiene::ScopeTable& scopes = record_->scopes;
  const std::int32_t owner = scopes.owner(slot.scope, slot.name);
  // A class whose only bindings of the name are bare annotations (or
  // `del`) has no attribute of it: what reads the annotation's text, as
  // `typing.get_type_hints` does, finds it past the class.
  if (owner == slot.scope && scopes[owner].kind == hygiene::ScopeKind::kClass &&
      !(scopes.flags(owner, slot.name) & hygiene::ScopeTable::kOwn)) {
    // Such a class has no attribute of the name, so the annotation is owned by whatever lies past
    // the class.
    return scopes.found_past_class(owner, slot.name);
  }
  return owner;
}

void ScopeHygiene::check_slots(std::span<const Move> moves) const {
  for (const hygiene::ClassSite& site : record_->classes) {
    if (moves[site.slot] != Move::kMoves) continue;
    const Text old_name = *record_->slots[site.slot].text;
    // unkeepable_slots gives the `__slots__` statement that is not a literal of strings, or null;
    // the class's old name is read here, before move() renames it.
    if (const Stmt* slots = unkeepable_slots(*site.klass, old_name)) {
      hygiene::refuse_slots(old_name, place(*site.klass), place(*slots));
    }
  }
}

void ScopeHygiene::check_updates(std::span<const Move> moves) const {
  for (const hygiene::UpdateSite& site : record_->updates) {
    // Only updates whose read alone moves, and whose failure may be caught in the class body, are
    // refused.
    if (moves[site.slot] != Move::kReadMoves || !site.may_be_caught) continue;
    const hygiene::Slot& slot = record_->slots[site.slot];
    hygiene::refuse_caught_update(record_->scopes[slot.scope].name, (*names_)[slot.name], place(slot),
                                  hygiene::update_symbol(*site.statement));
  }
}

void ScopeHygiene::bind_before_updates(std::span<const Move> moves, std::span<const Text> aliases, Arena& arena) {
  // Each list is rebuilt once, however many of its updates read so: an
  // insertion at a time would cost the square of a long class body.
  std::unordered_map<const Stmt*, Stmt*> bindings;
  std::vector<Seq<Stmt*>*> lists;
  for (const hygiene::UpdateSite& site : record_->updates) {
    if (moves[site.slot] != Move::kReadMoves) continue;
    const hygiene::Slot& slot = record_->slots[site.slot];
    // Each statement gets one assignment from its old name to its alias. The text is still the old
    // name, as bind_before_updates runs before any slot is renamed.
    bindings.emplace(site.statement, make_name_assignment(arena, *slot.text, aliases[slot.name]));
    // Skipping a repeat of the last list drops most repeats cheaply; sort and unique remove the
    // rest, as updates of one list need not be adjacent.
    if (lists.empty() || lists.back() != site.list) lists.push_back(site.list);
  }
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (Seq<Stmt*>* list : lists) {
    Seq<Stmt*> rebuilt;
    rebuilt.reserve(arena, list->size());
    for (Stmt* statement : *list) {
      // The binding goes right before its update, so `x += v` becomes `x = alias` then `x += v` in
      // the same list.
      if (const auto binding = bindings.find(statement); binding != bindings.end()) {
        rebuilt.push_back(arena, binding->second);
      }
      rebuilt.push_back(arena, statement);
    }
    *list = rebuilt;
  }
}

std::vector<bool> ScopeHygiene::declarations_kept(std::span<const Move> moves) const {
  const std::vector<hygiene::Slot>& slots = record_->slots;
  std::vector<bool> kept(slots.size(), false);
  // The scopes, by name, that hold at any depth a use of the module's name
  // that stays: each marked once, walking out until one already is.
  const auto key = [](std::int32_t scope, std::uint32_t name) {
    // The scope index fills the high 32 bits and the name the low 32, so each pair gets one key.
    return (std::uint64_t(std::uint32_t(scope)) << 32) | name;
  };
  std::unordered_set<std::uint64_t> staying;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const hygiene::Slot& slot = slots[i];
    // Only slots that stay yet mean the module's binding (owner 0) make their scopes staying.
    if (moves[i] != Move::kStays || record_->scopes.owner(slot.scope, slot.name) != 0) continue;
    // The walk stops at the first scope already marked, as its parents were marked with it; each
    // pair is thus inserted once.
    for (std::int32_t at = slot.scope; at != hygiene::kOutside && staying.insert(key(at, slot.name)).second;
         at = record_->scopes[at].parent) {
    }
  }
  if (staying.empty()) return kept;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const hygiene::Slot& slot = slots[i];
    // Only a moving name of a `global` statement itself (no node) in a nested scope can be kept;
    // `global` in the root is skipped.
    if (moves[i] != Move::kMoves || slot.role != Role::kBinding || slot.node || !slot.statement ||
        slot.statement->kind != StmtKind::Global || slot.scope == 0) {
      continue;
    }
    kept[i] = staying.count(key(slot.scope, slot.name)) != 0;
  }
  return kept;
}

bool ScopeHygiene::binds_in_root(const hygiene::Slot& slot) const {
  std::int32_t at = slot.scope;
  while (at != 0 && record_->scopes[at].kind == hygiene::ScopeKind::kComprehension) at = record_->scopes[at].parent;
  return at == 0;
}

void ScopeHygiene::bind_alias_where_the_body_starts(std::span<const Move> moves, std::span<const Text> aliases,
                                                    Arena& arena) {
  // Only a def has parameters or nested `nonlocal` declarations to serve.
  if (kind_ != hygiene::ScopeKind::kFunction) return;
  enum Need : std::uint8_t { kNothing, kDeclared, kParameter };
  std::vector<std::uint8_t> need(names_->size(), kNothing);
  std::vector<bool> bound(names_->size(), false);  // the def's own code binds the alias
  for (std::size_t i = 0; i < record_->slots.size(); ++i) {
    const hygiene::Slot& slot = record_->slots[i];
    if (moves[i] == Move::kStays || record_->scopes.owner(slot.scope, slot.name) != 0) continue;
    const bool reads = slot.role == Role::kRead || slot.role == Role::kUpdate || slot.role == Role::kDelete;
    // A moved read that may find the parameter's preset value needs the alias bound from the
    // parameter; this wins over kDeclared.
    if (reads && (slot.in_root & hygiene::kPreset)) need[slot.name] = kParameter;
    if (slot.role == Role::kBinding && slot.statement && slot.statement->kind == StmtKind::Nonlocal &&
        need[slot.name] == kNothing) {
      need[slot.name] = kDeclared;
    }
    if ((slot.role == Role::kBinding || slot.role == Role::kUpdate || slot.role == Role::kDelete) &&
        binds_in_root(slot) && !(slot.statement && slot.statement->kind == StmtKind::Nonlocal)) {
      bound[slot.name] = true;
    }
  }
  for (const hygiene::ImportSite& site : record_->imports) {
    // An ordinary import in the root whose name moves will bind the alias once
    // move_binding_in_statement renames it.
    if (!site.managed && site.scope == 0 && !aliases[site.name].empty()) bound[site.name] = true;
  }
  // Insertions start after a docstring, which must stay the body's first statement to remain one.
  std::size_t start = !body_.empty() && is_docstring(body_[0]) ? 1 : 0;
  for (const hygiene::Slot& slot : record_->slots) {
    if (slot.role == Role::kParameter && need[slot.name] != kNothing) {
      body_.insert(arena, start++, make_name_assignment(arena, aliases[slot.name], *slot.text));
      // Resetting the need binds each parameter once, even where several parameter slots share a
      // name.
      need[slot.name] = kNothing;
    }
  }
  for (std::size_t name = 0; name < names_->size(); ++name) {
    // Without a binding of the alias in the def, a nested `nonlocal alias` would have nothing to
    // name; the never-evaluated annotation makes the alias a local.
    if (need[name] == kDeclared && !bound[name]) body_.insert(arena, start++, make_declaration(arena, aliases[name]));
  }
}

void ScopeHygiene::move(std::span<const Text> all_aliases, Arena& arena) {
  std::vector<Text> aliases;
  if (at_once_) {
    // The first reading followed the flow for every name, so its indexes match the full alias
    // list.
    aliases.assign(all_aliases.begin(), all_aliases.end());
    names_ = &scopes_->names;
    record_ = &scopes_->record;
  } else {
    moving_.clear();
    for (std::size_t name = 0; name < all_aliases.size(); ++name) {
      if (all_aliases[name].empty()) continue;
      moving_.push_back(scopes_->names[name]);
      // aliases is compacted to match moving_, the indexes of the second reading.
      aliases.push_back(all_aliases[name]);
    }
    // With nothing to move, nothing is checked or changed, and names_ and record_ stay null.
    if (moving_.empty()) return;
    flow_ = std::make_unique<Reading>(moving_, code_.class_name);
    hygiene::read_scope_code(code_, flow_->names, managed_targets_, module_, flow_->record);
    flow_->record.scopes.resolve();
    names_ = &flow_->names;
    record_ = &flow_->record;
  }

  // Every refusal below is made before the first edit at bind_alias_where_the_body_starts.
  check_class_attributes(aliases);
  check_star_import(aliases);
  const std::vector<Move> moves = decide(aliases);
  check_names_python_uses(aliases);
  check_slots(moves);
  check_updates(moves);

  const std::vector<hygiene::Slot>& slots = record_->slots;
  // These edits read slot texts as old names (a moved class's name, an update's target), so they
  // run before the texts are overwritten.
  bind_alias_where_the_body_starts(moves, aliases, arena);
  // A class keeps the private names its old name mangled.
  for (const hygiene::ClassSite& site : record_->classes) {
    if (moves[site.slot] == Move::kMoves) keep_private_names(*site.klass, *slots[site.slot].text, arena);
  }
  bind_before_updates(moves, aliases, arena);
  const std::vector<bool> kept = declarations_kept(moves);
  std::vector<std::pair<const Stmt*, Text>> declared_too;
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    poll.step();
    // Parameters keep their names for callers, and a bare `super()` slot is never renamed.
    if (moves[i] != Move::kMoves || slots[i].role == Role::kParameter || slots[i].role == Role::kSuper) continue;
    if (kept[i]) {
      // A kept `global` keeps its name; the alias is added to the same statement afterwards.
      declared_too.emplace_back(slots[i].statement, aliases[slots[i].name]);
    } else {
      *slots[i].text = aliases[slots[i].name];
    }
  }
  // Last, as growing a declaration's list moves the names other slots point to.
  for (const auto& [statement, alias] : declared_too) {
    auto* declaration = const_cast<GlobalStmt*>(as<GlobalStmt>(statement));
    // Several kept slots may share one statement, so the alias is added once.
    if (std::find(declaration->names.begin(), declaration->names.end(), alias) == declaration->names.end()) {
      declaration->names.push_back(arena, alias);
    }
  }
  for (const hygiene::ImportSite& site : record_->imports) {
    // Only the binding of an ordinary import that the root owns moves; managed imports never move.
    if (!aliases[site.name].empty() && !site.managed && record_->scopes.owner(site.scope, site.name) == 0) {
      move_binding_in_statement(site.statement, arena, (*names_)[site.name], aliases[site.name]);
    }
  }
  for (const hygiene::MarkerSite& site : record_->markers) {
    // Marker calls whose subject slot moved get their keywords rebound.
    if (moves[site.slot] == Move::kMoves) rebind_marker_call_keywords(site.call->keywords, arena);
  }
}

}  // namespace velmora
