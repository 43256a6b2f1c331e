// Which scope owns a name, as Python's compiler decides it: the scopes of
// the code a hygiene pass reads (the root's and every one nested in it), what
// each binds and declares of the names of interest, and, once all is read,
// the scope whose binding each name means in each scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::hygiene {

enum class ScopeKind : std::uint8_t { kModule, kFunction, kClass, kComprehension, kAnnotation };

inline constexpr std::int32_t kOutside = -1;  // the root's enclosing scope, which is not read

struct Scope {
  ScopeKind kind;
  std::int32_t parent;
  // The class whose namespace a read here looks in first, where it does not
  // bind the name itself: the class itself, or for an annotation scope the
  // class it stands in (through other annotation scopes); else kOutside.
  std::int32_t looks_in;
  bool at_once;               // runs when the code around it reaches it (each time, for a comprehension)
  std::size_t lanes;          // the first of its lanes in the flow (a class body, the root); else none
  std::string_view mangling;  // the class name its private names mangle by; empty: none
  std::string_view name;      // a class's or def's, for messages
};

inline constexpr std::size_t kNoLanes = std::size_t(-1);

class ScopeTable {
 public:
  // What a scope does with a name.
  enum : std::uint8_t {
    kBinds = 1,     // binds it, or declares it its own (a bare annotation, `del`)
    kOwn = 2,       // by the template's own code (not only by a managed import)
    kGlobal = 4,    // declares it `global`
    kNonlocal = 8,  // declares it `nonlocal`
  };

  explicit ScopeTable(std::size_t names) : root_flags_(names, 0), collides_(names, false) {}

  std::int32_t add(const Scope& scope);
  const Scope& operator[](std::int32_t scope) const { return scopes_[std::size_t(scope)]; }
  Scope& operator[](std::int32_t scope) { return scopes_[std::size_t(scope)]; }
  std::size_t size() const { return scopes_.size(); }

  // What a scope does with a name. The root's are a row of their own; a
  // nested scope keeps only the names it does something with, so that a
  // table of many scopes and many names costs what its code holds.
  std::uint8_t& flags(std::int32_t scope, std::size_t name) {
    return scope == 0 ? root_flags_[name] : nested_flags_[key(scope, name)];
  }
  std::uint8_t flags(std::int32_t scope, std::size_t name) const {
    if (scope == 0) return root_flags_[name];
    const auto found = nested_flags_.find(key(scope, name));
    return found == nested_flags_.end() ? 0 : found->second;
  }

  // Once every scope is read: owner() and collides() answer.
  void resolve();
  // The scope whose binding `name` means in `scope` (kOutside: one outside the root).
  std::int32_t owner(std::int32_t scope, std::size_t name) const;
  // Whether CPython makes `name` global in the annotation scopes of class
  // `klass` (type-alias values, type-parameter bounds, a generic class's
  // header, a generic method's annotations): where the class declares it
  // `global`, or binds it without declaring it `nonlocal`. Elsewhere they
  // find it as the class's methods do, never by the class's namespace alone.
  bool global_in_class(std::int32_t klass, std::size_t name) const;
  // Where a read of `name` in `at` (a class body, or an annotation scope in
  // one) is found when the class's namespace has none: the module's globals
  // where the class makes the name global, else from the scope around the class.
  std::int32_t found_past_class(std::int32_t at, std::size_t name) const;
  // Whether the template's own code binds `name` in the root scope.
  bool collides(std::size_t name) const { return collides_[name]; }

 private:
  static std::uint64_t key(std::int32_t scope, std::size_t name) {
    return (std::uint64_t(std::uint32_t(scope)) << 32) | std::uint64_t(name);
  }
  // Where a scope nested in `at` finds `name` where it does not bind it:
  // found by walking out, each answer kept for the next question.
  std::int32_t free(std::int32_t at, std::size_t name) const;
  std::int32_t module() const { return scopes_[0].kind == ScopeKind::kModule ? 0 : kOutside; }

  std::vector<Scope> scopes_;
  std::vector<std::uint8_t> root_flags_;
  std::unordered_map<std::uint64_t, std::uint8_t> nested_flags_;
  mutable std::unordered_map<std::uint64_t, std::int32_t> free_;
  mutable std::vector<std::int32_t> walked_;  // scratch of free()
  std::vector<bool> collides_;
};

}  // namespace velmora::hygiene
