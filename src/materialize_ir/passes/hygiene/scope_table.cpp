#include "materialize_ir/passes/hygiene/scope_table.h"

namespace velmora::hygiene {

std::int32_t ScopeTable::add(const Scope& scope) {
  scopes_.push_back(scope);
  return std::int32_t(scopes_.size() - 1);
}

bool ScopeTable::global_in_class(std::int32_t klass, std::size_t name) const {
  const std::uint8_t f = flags(klass, name);
  return (f & kGlobal) || ((f & kBinds) && !(f & kNonlocal));
}

std::int32_t ScopeTable::free(std::int32_t at, std::size_t name) const {
  walked_.clear();
  std::int32_t found = kOutside;
  for (std::int32_t scope = at; scope != kOutside;) {
    if (const auto known = free_.find(key(scope, name)); known != free_.end()) {
      found = known->second;
      break;
    }
    walked_.push_back(scope);
    const Scope& here = scopes_[std::size_t(scope)];
    const std::uint8_t f = flags(scope, name);
    // Classes are passed over; a scope that binds the name, or the module, ends the walk.
    if (here.kind == ScopeKind::kModule) {
      found = scope;
      break;
    }
    if (here.kind != ScopeKind::kClass && (f & kGlobal)) {
      found = module();
      break;
    }
    if (here.kind != ScopeKind::kClass && (f & kBinds) && !(f & kNonlocal)) {
      found = scope;
      break;
    }
    scope = here.parent;
  }
  for (const std::int32_t scope : walked_) free_.emplace(key(scope, name), found);
  return found;
}

std::int32_t ScopeTable::owner(std::int32_t at, std::size_t name) const {
  const Scope& scope = scopes_[std::size_t(at)];
  const std::uint8_t f = flags(at, name);
  const auto outer_free = [&] { return scope.parent == kOutside ? kOutside : free(scope.parent, name); };
  if (f & kGlobal) return module();
  if (f & kNonlocal) return outer_free();
  if ((f & kBinds) || scope.kind == ScopeKind::kModule) return at;
  // An annotation scope in a class sees the class's namespace, then the
  // module's globals, for a name the class binds; only the globals for one
  // the class declares `global`.
  if (scope.kind == ScopeKind::kAnnotation && scope.looks_in != kOutside && global_in_class(scope.looks_in, name)) {
    return (flags(scope.looks_in, name) & kGlobal) ? module() : scope.looks_in;
  }
  return outer_free();
}

std::int32_t ScopeTable::found_past_class(std::int32_t at, std::size_t name) const {
  const Scope& scope = scopes_[std::size_t(at)];
  const std::int32_t klass = scope.kind == ScopeKind::kClass        ? at
                             : scope.kind == ScopeKind::kAnnotation ? scope.looks_in
                                                                    : kOutside;
  if (klass != kOutside && global_in_class(klass, name)) return module();
  return scope.parent == kOutside ? kOutside : free(scope.parent, name);
}

void ScopeTable::resolve() {
  free_.clear();  // what was asked while the code was read may have changed since
  // The root's own code binds a name, or a scope in it binds the root's:
  // through `global` (a module) or `nonlocal` (a def), or by `:=`.
  for (std::size_t name = 0; name < root_flags_.size(); ++name) {
    if ((root_flags_[name] & kOwn) && owner(0, name) == 0) collides_[name] = true;
  }
  for (const auto& [at, f] : nested_flags_) {
    if (!(f & kOwn)) continue;
    const auto scope = std::int32_t(at >> 32);
    const auto name = std::size_t(at & 0xffffffffu);
    if (!collides_[name] && owner(scope, name) == 0) collides_[name] = true;
  }
}

}  // namespace velmora::hygiene
