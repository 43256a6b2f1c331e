// Hygiene by Python's scopes. Where a managed import binds a name that the
// template's own code also binds in the same scope, the template's binding
// moves to an alias together with every use that means it, and nothing else
// moves.
//
// The scope is the module, a def (its body and parameters) or a class body.
// What it binds is found as Python's compiler finds it: its own code at any
// depth of blocks, by any binding form (`del` included), functions nested in
// it that declare the name `global` (a module) or `nonlocal` (a function) and
// bind it, and `:=` in its comprehensions. A use means that binding where
// Python resolves it there: in the scope's own code, and inside nested
// functions, lambdas, comprehensions and annotation scopes where the name is
// free (class bodies are passed over, as Python passes over them) or declared
// `global`/`nonlocal` towards it. Parameters and locals of nested functions,
// names a class body binds (its attributes), keyword names of calls and
// attribute names are other names, and stay.
//
// An identifier followed by "__velmora_arg__" is the same identifier (the
// rename pass's match rule); an import moves only its binding
// (move_binding_in_statement).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

class ScopeHygiene {
 public:
  enum class Kind : std::uint8_t { kModule, kFunction, kClass };

  // Reads the scope, for `names` (what its managed imports bind). `parameters`:
  // a function's, which its body binds. The scope's own `velmora_pyimport`
  // markers are the managed imports: they collide with nothing and move
  // nothing; a nested scope's bind their names there. An import binding whose
  // target is in `managed_targets` binds what a managed import binds: no
  // collision, though it moves with the others once the name collides.
  ScopeHygiene(Kind kind, pyparse::Seq<pyparse::Stmt*>& body, pyparse::Arguments* parameters,
               std::span<const std::string_view> names, const std::set<std::string>& managed_targets);

  // Whether the template's own code binds names[i] in this scope.
  bool collides(std::size_t i) const { return collides_[i]; }

  // Moves the scope's bindings of each names[i] whose aliases[i] is not
  // empty, with the uses that mean them, to aliases[i]; `velmora_import` and
  // `velmora_pass` calls whose subject moves are rebound (rename pass's rule).
  void move(std::span<const pyparse::Text> aliases, pyparse::Arena& arena);

 private:
  class Walk;

  enum class ScopeKind : std::uint8_t { kModule, kFunction, kClass, kComprehension, kAnnotation };
  struct Scope {
    ScopeKind kind;
    std::int32_t parent;  // -1: the root's enclosing scope, which is not read
    bool sees_class;      // an annotation scope within a class reads the class's names first
  };
  // Per scope and name.
  enum : std::uint8_t { kBinds = 1, kOwn = 2, kGlobal = 4, kNonlocal = 8 };
  static constexpr std::int32_t kOutside = -1;

  std::uint8_t& flags(std::int32_t scope, std::size_t name) { return flags_[std::size_t(scope) * names_.size() + name]; }
  std::uint8_t flags(std::int32_t scope, std::size_t name) const {
    return flags_[std::size_t(scope) * names_.size() + name];
  }
  // Which name of interest an identifier is, or -1.
  std::ptrdiff_t name_of(std::string_view text) const;
  // Fills owners_ and collides_ from what the walk recorded.
  void resolve();

  Kind kind_;
  pyparse::Seq<pyparse::Stmt*>& body_;
  pyparse::Arguments* parameters_;
  std::span<const std::string_view> names_;
  const std::set<std::string>& managed_targets_;
  std::vector<Scope> scopes_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::int32_t> owners_;  // per scope and name: the scope that owns the name there
  std::vector<bool> collides_;
};

}  // namespace velmora
