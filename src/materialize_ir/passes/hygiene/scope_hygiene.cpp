#include "materialize_ir/passes/hygiene/scope_hygiene.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/hygiene/read_rules.h"
#include "materialize_ir/passes/hygiene/spelled_names.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/private_names.h"
#include "pyparse/interrupt_check.h"

namespace velmora {

using namespace pyparse;
using hygiene::Role;

ScopeHygiene::ScopeHygiene(const hygiene::ScopeCode& code, std::span<const std::string_view> names,
                           const std::set<std::string>& managed_targets, bool deferred_annotations,
                           const LoweringContext& context)
    : kind_(code.kind),
      scope_name_(code.name),
      body_(code.body),
      parameters_(code.parameters),
      names_(names, code.class_name),
      context_(context),
      record_(names.size()) {
  hygiene::read_scope_code(code, names_, managed_targets, deferred_annotations, record_);
  record_.scopes.resolve();
  check_declarations();
}

std::string ScopeHygiene::place(const Stmt& statement) const { return context_.places.place_of(statement); }

std::string ScopeHygiene::place(const hygiene::Slot& slot) const {
  return slot.node ? context_.places.place_of(*slot.statement, *slot.node) : place(*slot.statement);
}

void ScopeHygiene::check_declarations() const {
  if (kind_ == hygiene::ScopeKind::kModule || record_.declarations.empty()) return;
  const hygiene::Declaration& first = record_.declarations.front();
  const bool global = record_.scopes.flags(0, first.name) & hygiene::ScopeTable::kGlobal;
  hygiene::refuse_declaration(kind_ == hygiene::ScopeKind::kClass, scope_name_, names_[first.name], global,
                              place(*first.statement));
}

void ScopeHygiene::check_spelled_names(std::span<const Text> aliases) const {
  for (const hygiene::ManagedImport& site : record_.managed_imports) {
    if (aliases[site.name].empty()) continue;
    const std::string_view use = hygiene::spelled_use(kind_, names_[site.name]);
    if (!use.empty()) hygiene::refuse_spelled_name(names_[site.name], place(*site.statement), use);
  }
}

void ScopeHygiene::check_star_import(std::span<const Text> aliases) const {
  if (!record_.star_import) return;
  const auto moved = std::find_if(aliases.begin(), aliases.end(), [](const Text& alias) { return !alias.empty(); });
  if (moved == aliases.end()) return;
  const auto* import = as<ImportFromStmt>(record_.star_import);
  const std::string module = std::string(import->level.value_or(0), '.') + std::string(import->module.value_or(""));
  hygiene::refuse_star_import(module, place(*import), names_[std::size_t(moved - aliases.begin())]);
}

namespace {

const char* operator_symbol(BinaryOperator op) {
  static constexpr const char* kSymbols[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  return kSymbols[std::size_t(op)];
}

// `target = value`, both names.
Stmt* make_name_assignment(Arena& arena, Text target, Text value) {
  auto* assign = make_node<AssignStmt>(arena, StmtKind::Assign);
  assign->targets.push_back(arena, make_name(arena, target, ExprContext::Store));
  assign->value = make_name(arena, value);
  return assign;
}

}  // namespace

std::vector<ScopeHygiene::Move> ScopeHygiene::decide(std::span<const Text> aliases) const {
  const hygiene::ReadRules rules(record_, names_, context_.builtins);
  std::vector<Move> moves(record_.slots.size(), Move::kStays);
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  for (std::size_t i = 0; i < record_.slots.size(); ++i) {
    const hygiene::Slot& slot = record_.slots[i];
    if (aliases[slot.name].empty()) continue;
    poll.step();
    const hygiene::ReadRules::PlaceOf place_of_slot = [this, &slot] { return place(slot); };
    const bool owned = record_.scopes.owner(slot.scope, slot.name) == 0;
    switch (slot.role) {
      case Role::kBinding:
      case Role::kParameter:
      case Role::kUnevaluated: moves[i] = owned ? Move::kMoves : Move::kStays; break;
      case Role::kRead:
        moves[i] = rules.read(slot, place_of_slot) == hygiene::Verdict::kMoves ? Move::kMoves : Move::kStays;
        break;
      case Role::kUpdate: {
        // One identifier reads, then binds. Outside a class the binding is
        // the scope's own, so the read moves with it, or the update is
        // refused; in a class the read may move into a binding of the
        // class's own that stays, but not stay while the binding moves.
        if (record_.scopes[slot.scope].kind != hygiene::ScopeKind::kClass) {
          rules.read(slot, place_of_slot, owned);
          moves[i] = owned ? Move::kMoves : Move::kStays;
          break;
        }
        const bool read = rules.read(slot, place_of_slot) == hygiene::Verdict::kMoves;
        if (!read && owned) {
          hygiene::refuse_update(record_.scopes[slot.scope].name, names_[slot.name], place(slot),
                                 operator_symbol(as<AugAssignStmt>(slot.statement)->op));
        }
        moves[i] = owned ? Move::kMoves : read ? Move::kReadMoves : Move::kStays;
        break;
      }
    }
  }
  return moves;
}

void ScopeHygiene::check_slots(std::span<const Move> moves) const {
  for (const hygiene::ClassSite& site : record_.classes) {
    if (moves[site.slot] != Move::kMoves) continue;
    const Text old_name = *record_.slots[site.slot].text;
    if (const Stmt* slots = unkeepable_slots(*site.klass, old_name)) {
      hygiene::refuse_slots(old_name, place(*site.klass), place(*slots));
    }
  }
}

void ScopeHygiene::check_bare_super(std::span<const Move> moves) const {
  if (!record_.bare_super || !parameters_) return;
  const Seq<ParameterEntry>& positional = parameters_->posonlyargs.empty() ? parameters_->args : parameters_->posonlyargs;
  if (positional.empty()) return;
  const Text* first = &positional[0].parameter->arg;
  for (std::size_t i = 0; i < record_.slots.size(); ++i) {
    const hygiene::Slot& slot = record_.slots[i];
    if (slot.text != first || slot.role != Role::kParameter || moves[i] != Move::kMoves) continue;
    hygiene::refuse_bare_super(scope_name_, place(*record_.bare_super), names_[slot.name]);
  }
}

void ScopeHygiene::check_updates(std::span<const Move> moves) const {
  for (const hygiene::UpdateSite& site : record_.updates) {
    if (moves[site.slot] != Move::kReadMoves || !site.may_be_caught) continue;
    const hygiene::Slot& slot = record_.slots[site.slot];
    hygiene::refuse_caught_update(record_.scopes[slot.scope].name, names_[slot.name], place(slot),
                                  operator_symbol(as<AugAssignStmt>(site.statement)->op));
  }
}

void ScopeHygiene::bind_before_updates(std::span<const Move> moves, std::span<const Text> aliases, Arena& arena) {
  // Each list is rebuilt once, however many of its updates read so: an
  // insertion at a time would cost the square of a long class body.
  std::unordered_map<const Stmt*, Stmt*> bindings;
  std::vector<Seq<Stmt*>*> lists;
  for (const hygiene::UpdateSite& site : record_.updates) {
    if (moves[site.slot] != Move::kReadMoves) continue;
    const hygiene::Slot& slot = record_.slots[site.slot];
    bindings.emplace(site.statement, make_name_assignment(arena, *slot.text, aliases[slot.name]));
    if (lists.empty() || lists.back() != site.list) lists.push_back(site.list);
  }
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (Seq<Stmt*>* list : lists) {
    Seq<Stmt*> rebuilt;
    rebuilt.reserve(arena, list->size());
    for (Stmt* statement : *list) {
      if (const auto binding = bindings.find(statement); binding != bindings.end()) {
        rebuilt.push_back(arena, binding->second);
      }
      rebuilt.push_back(arena, statement);
    }
    *list = rebuilt;
  }
}

void ScopeHygiene::move(std::span<const Text> aliases, Arena& arena) {
  check_star_import(aliases);
  const std::vector<Move> moves = decide(aliases);
  check_spelled_names(aliases);
  check_slots(moves);
  check_bare_super(moves);
  check_updates(moves);

  const std::vector<hygiene::Slot>& slots = record_.slots;
  // A parameter that moves keeps its name; the body reads it through the alias.
  std::size_t start = !body_.empty() && is_docstring(body_[0]) ? 1 : 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].role == Role::kParameter && moves[i] == Move::kMoves) {
      body_.insert(arena, start++, make_name_assignment(arena, aliases[slots[i].name], *slots[i].text));
    }
  }
  // A class keeps the private names its old name mangled.
  for (const hygiene::ClassSite& site : record_.classes) {
    if (moves[site.slot] == Move::kMoves) keep_private_names(*site.klass, *slots[site.slot].text, arena);
  }
  bind_before_updates(moves, aliases, arena);
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    poll.step();
    if (moves[i] == Move::kMoves && slots[i].role != Role::kParameter) *slots[i].text = aliases[slots[i].name];
  }
  for (const hygiene::ImportSite& site : record_.imports) {
    if (!aliases[site.name].empty() && record_.scopes.owner(site.scope, site.name) == 0) {
      move_binding_in_statement(site.statement, arena, names_[site.name], aliases[site.name]);
    }
  }
  for (const hygiene::MarkerSite& site : record_.markers) {
    if (moves[site.slot] == Move::kMoves) rebind_marker_call_keywords(site.call->keywords, arena);
  }
}

}  // namespace velmora
