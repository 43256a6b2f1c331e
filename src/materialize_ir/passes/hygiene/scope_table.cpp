#include "materialize_ir/passes/hygiene/scope_table.h"

namespace velmora::hygiene {

std::int32_t ScopeTable::add(const Scope& scope) {
  scopes_.push_back(scope);
  flags_.resize(flags_.size() + names_, 0);
  return std::int32_t(scopes_.size() - 1);
}

bool ScopeTable::global_in_class(std::int32_t klass, std::size_t name) const {
  const std::uint8_t f = flags(klass, name);
  return (f & kGlobal) || ((f & kBinds) && !(f & kNonlocal));
}

std::int32_t ScopeTable::found_past_class(std::int32_t at, std::size_t name) const {
  const Scope& scope = scopes_[std::size_t(at)];
  const std::int32_t klass = scope.kind == ScopeKind::kClass        ? at
                             : scope.kind == ScopeKind::kAnnotation ? scope.looks_in
                                                                    : kOutside;
  if (klass != kOutside && global_in_class(klass, name)) return scopes_[0].kind == ScopeKind::kModule ? 0 : kOutside;
  return scope.parent == kOutside ? kOutside : free_[index(scope.parent, name)];
}

void ScopeTable::resolve() {
  const std::int32_t module = scopes_[0].kind == ScopeKind::kModule ? 0 : kOutside;
  free_.assign(scopes_.size() * names_, kOutside);
  owners_.assign(scopes_.size() * names_, kOutside);
  collides_.assign(names_, false);
  auto outer_free = [&](const Scope& scope, std::size_t name) {
    return scope.parent == kOutside ? kOutside : free_[index(scope.parent, name)];
  };
  // Scopes were added in order: every scope's parent comes before it.
  for (std::size_t at = 0; at < scopes_.size(); ++at) {
    const Scope& scope = scopes_[at];
    for (std::size_t name = 0; name < names_; ++name) {
      const std::uint8_t f = flags_[at * names_ + name];
      // Where a scope nested here finds the name when it does not bind it:
      // classes are passed over.
      std::int32_t found;
      if (scope.kind == ScopeKind::kClass) {
        found = outer_free(scope, name);
      } else if (scope.kind == ScopeKind::kModule) {
        found = std::int32_t(at);
      } else if (f & kGlobal) {
        found = module;
      } else if ((f & kNonlocal) || !(f & kBinds)) {
        found = outer_free(scope, name);
      } else {
        found = std::int32_t(at);
      }
      free_[at * names_ + name] = found;

      std::int32_t owner;
      if (f & kGlobal) {
        owner = module;
      } else if (f & kNonlocal) {
        owner = outer_free(scope, name);
      } else if ((f & kBinds) || scope.kind == ScopeKind::kModule) {
        owner = std::int32_t(at);
      } else {
        owner = outer_free(scope, name);
        // An annotation scope in a class sees the class's namespace, then the
        // module's globals, for a name the class binds; only the globals for
        // one the class declares `global`.
        if (scope.kind == ScopeKind::kAnnotation && scope.looks_in != kOutside &&
            global_in_class(scope.looks_in, name)) {
          owner = (flags(scope.looks_in, name) & kGlobal) ? module : scope.looks_in;
        }
      }
      owners_[at * names_ + name] = owner;
      if ((f & kOwn) && owner == 0) collides_[name] = true;
    }
  }
}

}  // namespace velmora::hygiene
