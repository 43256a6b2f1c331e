/*
 * Answers, for a module's names, which loaded reads find the module's own binding, one top-level
 * statement at a time. ModuleReads contests the names a statement may bind or declare, adds the
 * names they imply, and only then builds a ScopeReading of that statement alone. ScopeReading runs
 * hygiene's walk without flow over the statement and keeps each loaded Name as a read sorted by
 * node. begin_statement comes first; scope_of, and finds_module for a scope other than kModule,
 * need a name contested reported true.
 */
#include "materialize_ir/passes/hygiene/module_reads.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "materialize_ir/passes/hygiene/hygiene_walk.h"
#include "materialize_ir/passes/name_bindings.h"
#include "materialize_ir/passes/private_names.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora::hygiene {

using namespace pyparse;

std::vector<std::string_view> ScopeReading::spellings(std::span<const std::string_view> names, std::string& text) {
  // One buffer holds every suffixed spelling, so that the views stay put.
  std::size_t size = 0;
  for (std::string_view name : names) size += name.size() + marker::kArgSuffix.size();
  text.reserve(size);
  std::vector<std::string_view> spelled(names.begin(), names.end());
  spelled.reserve(2 * names.size());
  for (std::string_view name : names) {
    const std::size_t at = text.size();
    text += name;
    text += marker::kArgSuffix;
    spelled.push_back(std::string_view(text).substr(at));
  }
  // A suffixed spelling that is also a name comes after the name: the lookup
  // finds the name first.
  std::stable_sort(spelled.begin(), spelled.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  // Example: names {f, f+suffix} give f, f+suffix, f+suffix of f, f+suffix+suffix; the stable sort
  // keeps the name f+suffix ahead of f's suffixed spelling, so the identifier f+suffix resolves to
  // that name and not to f.
  return spelled;
}

ScopeReading::ScopeReading(Seq<Stmt*>& module, std::span<const std::string_view> names)
    : spelled_(spellings(names, suffixed_)), interest_(spelled_, {}), record_(spelled_.size()) {
  interest_of_.reserve(names.size());
  std::vector<bool> wanted(spelled_.size(), false);
  for (std::string_view name : names) {
    // A name's own index in spelled_; reads found only through a suffixed spelling are not wanted
    // and are dropped below.
    const auto at = std::uint32_t(interest_.find(name, {}));
    interest_of_.push_back(at);
    wanted[at] = true;
  }
  static const std::set<std::string> kNoManagedTargets;
  read_scope_code(ScopeCode{ScopeKind::kModule, {}, module, nullptr, {}, false}, interest_, kNoManagedTargets, {},
                  record_);
  record_.scopes.resolve();
  for (const Slot& slot : record_.slots) {
    if (!wanted[slot.name] || !slot.node || slot.node->kind != ExprKind::Name) continue;
    if (as<NameExpr>(slot.node)->ctx != ExprContext::Load) continue;
    reads_.push_back(Read{slot.node, slot.scope, slot.name});
  }
  std::sort(reads_.begin(), reads_.end());
  // Only the scopes are asked once the reads are listed.
  std::vector<Slot>().swap(record_.slots);
}

std::int32_t ScopeReading::scope_of(const Expr* node, std::size_t name) const {
  // Read compares by node alone, so this lands on the node's read if there is one; a read of it as
  // another name counts as unseen.
  const auto found = std::lower_bound(reads_.begin(), reads_.end(), Read{node, 0, 0});
  if (found == reads_.end() || found->node != node || found->name != interest_of_[name]) return kOutside;
  return found->scope;
}

bool ScopeReading::finds_module(std::int32_t scope, std::size_t name) const {
  const ScopeTable& scopes = record_.scopes;
  const std::uint32_t interest = interest_of_[name];
  if (scopes.owner(scope, interest) != 0) return false;
  // Inside a mangling class a private name is another identifier and never reaches the module's;
  // the loop stops before scope 0, the module.
  if (!scopes[scope].mangling.empty() && is_private_name(interest_[interest])) return false;
  for (std::int32_t at = scope; at > 0; at = scopes[at].parent) {
    const ScopeKind kind = scopes[at].kind;
    const std::uint8_t flags = scopes.flags(at, interest);
    if ((kind == ScopeKind::kFunction || kind == ScopeKind::kClass) && (flags & ScopeTable::kGlobal) &&
        (flags & ScopeTable::kBinds)) {
      return false;
    }
  }
  return true;
}

void ModuleReads::begin_statement(Stmt** slot) {
  // Only the last statement's contested names are reset, so each statement costs what it
  // contested, not the count of names.
  for (std::uint32_t name : contested_) index_of_[name] = kNone;
  contested_.clear();
  reading_.reset();
  statement_ = slot;
  read_ = false;
}

void ModuleReads::contest(std::uint32_t name) {
  if (index_of_[name] != kNone) return;
  index_of_[name] = kContested;
  contested_.push_back(name);
}

void ModuleReads::read_statement() {
  read_ = true;
  Seq<Stmt*> statement{statement_, 1, 1};
  for_each_binding_spelling(statement, nullptr, [&](std::string_view identifier) {
    const std::uint32_t id = ids_.find(identifier);
    if (id != NameIds::kNone) contest(id);
  });
  // With nothing contested no reading is built, and contested answers false for every name.
  if (contested_.empty()) return;
  if (!implied_.empty()) {
    if (!implied_sorted_) {
      std::sort(implied_.begin(), implied_.end());
      implied_sorted_ = true;
    }
    // Each name read for brings the names it implies, once.
    for (std::size_t i = 0; i < contested_.size(); ++i) {
      const std::uint32_t read = contested_[i];
      auto at = std::lower_bound(implied_.begin(), implied_.end(), std::pair<std::uint32_t, std::uint32_t>(read, 0));
      for (; at != implied_.end() && at->first == read; ++at) contest(at->second);
    }
  }
  contested_names_.clear();
  for (const std::uint32_t name : contested_) {
    // kContested gives way to the name's place in contested_names_, the index the ScopeReading's
    // methods take.
    index_of_[name] = std::uint32_t(contested_names_.size());
    contested_names_.push_back(names_[name]);
  }
  reading_ = std::make_unique<ScopeReading>(statement, contested_names_);
}

}  // namespace velmora::hygiene
