// Hygiene by Python's scopes. Where a managed import binds a name that the
// template's own code also binds in the same scope, the template's binding
// moves to an alias together with every use that means it, and nothing else
// moves.
//
// The scope is the module, a def (its body and parameters) or a class body.
// What it binds is found as Python's compiler finds it: its own code at any
// depth of blocks, by any binding form, functions nested in it that declare
// the name `global` (a module) or `nonlocal` (a function) and bind it, and
// `:=` in its comprehensions. A bare annotation (`x: int`) and `del x` make
// the name the scope's as well, but on their own bind nothing the managed
// import could lose: they collide with nothing, and follow the name where
// another binding collides. A use means that binding where Python resolves
// it there: in the scope's own code, and inside nested functions, lambdas,
// comprehensions and annotation scopes where the name is free (class bodies
// are passed over, as Python passes over them) or declared
// `global`/`nonlocal` towards it. Parameters and locals of nested functions,
// names a class body binds (its attributes), keyword names of calls and
// attribute names are other names, and stay.
//
// Code that runs once as it is reached (a module's top level, a class body,
// and what runs at once inside them: comprehensions, the annotations of a
// generic def) looks its names up when the line runs: a read finds what ran
// before it bound (binding_flow.h). A class body's read of a name it binds
// finds, before any binding of the class's, the module's binding (and moves
// with it), after one the class's own; where what runs decides, and only one
// of the two moves, the lowering is refused. A module-level read that may run
// before the module binds the name (or after `del`) finds the builtin of that
// name, which no alias can stand for: refused where the name is a builtin.
//
// Also refused: a star import in a scope whose binding moves (it may bind
// the managed name, which only running tells), a managed import in a def or
// class that declares its name `global` or `nonlocal` (the import would bind
// that other scope's name), and a class that moves with a `__slots__` that
// cannot keep its private names. Every refusal is a SchemaError, raised
// before anything changes, that names where the code stands in its
// template (source_places.h): a read by its own line.
//
// The names of a def's signature are its callers' too: a parameter that
// collides keeps its name, and the body reads it through the alias, bound
// from it where the body starts. A class whose name moves keeps its private
// names as they were mangled (private_names.h). Identifiers are compared as
// Python sees them: inside a class, a private name by its mangled form.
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

#include "materialize_ir/passes/lowering_context.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

class ScopeHygiene {
 public:
  enum class ScopeKind : std::uint8_t { kModule, kFunction, kClass, kComprehension, kAnnotation };

  // Reads the scope, of kind module, function or class (named `scope_name`
  // in messages), for `names` (what its managed imports bind). `parameters`:
  // a def's, which its body binds.
  // `class_name`: the class whose name mangles private names in the scope's
  // code (the scope's own for a class body; empty outside classes). The
  // scope's own `velmora_pyimport` markers are the managed imports: they
  // collide with nothing and move nothing; a nested scope's bind their names
  // there. An import binding whose target is in `managed_targets` binds what
  // a managed import binds: no collision, though it moves with the others
  // once the name collides. SchemaError where a def or class declares a
  // managed name `global` or `nonlocal`.
  ScopeHygiene(ScopeKind kind, std::string_view scope_name, pyparse::Seq<pyparse::Stmt*>& body,
               pyparse::Arguments* parameters, std::string_view class_name, std::span<const std::string_view> names,
               const std::set<std::string>& managed_targets, const LoweringContext& context);

  // Whether the template's own code binds names[i] in this scope.
  bool collides(std::size_t i) const { return collides_[i]; }

  // Moves the scope's bindings of each names[i] whose aliases[i] is not
  // empty, with the uses that mean them, to aliases[i]; `velmora_import` and
  // `velmora_pass` calls whose subject moves are rebound (rename pass's
  // rule). SchemaError, before anything changes, where a read cannot keep
  // its meaning.
  void move(std::span<const pyparse::Text> aliases, pyparse::Arena& arena);

 private:
  class Walk;

  struct Scope {
    ScopeKind kind;
    std::int32_t parent;        // kOutside: the root's enclosing scope, which is not read
    bool sees_class;            // an annotation scope within a class reads the class's names first
    bool at_once;               // runs straight through when the code around it reaches it
    bool in_module_run;         // runs while the root module's top level runs
    std::string_view mangling;  // the class name its private names mangle by; empty: none
    std::string_view name;      // a class's or def's, for messages
  };
  // Per scope and name.
  enum : std::uint8_t { kBinds = 1, kOwn = 2, kGlobal = 4, kNonlocal = 8 };
  static constexpr std::int32_t kOutside = -1;

  enum class Role : std::uint8_t {
    kName,         // moves where its name there is the root's
    kParameter,    // the root def's: stays, read through the alias
    kClassRead,    // a class body's read: by `sources`
    kClassUpdate,  // `x += ...` in a class body: a read by `sources`, then the class's binding
  };
  struct Slot {
    pyparse::Text* text;
    const pyparse::Stmt* statement;  // where it stands; null for the root def's parameters
    const pyparse::Expr* node;       // its Name where it reads, the place a refusal names; else null
    std::int32_t scope;
    std::uint32_t name;
    Role role;
    std::uint8_t sources;         // a class body's read: what it may find in the class (binding_flow.h)
    std::uint8_t module_sources;  // a read while the module's top level runs: what it may find there
  };
  struct ImportSite {  // an import statement that binds the name
    pyparse::Stmt* statement;
    std::int32_t scope;
    std::uint32_t name;
  };
  struct MarkerSite {  // velmora_import/velmora_pass whose subject is the slot
    pyparse::CallExpr* call;
    std::size_t slot;
  };
  struct ClassSite {  // a class statement whose name is the slot
    pyparse::ClassDefStmt* klass;
    std::size_t slot;
  };
  struct UpdateSite {  // the statement of a kClassUpdate slot, in its list
    pyparse::Seq<pyparse::Stmt*>* list;
    pyparse::Stmt* statement;
    std::size_t slot;
  };
  struct Declaration {  // the root's first `global`/`nonlocal` of a name
    const pyparse::Stmt* statement;
    std::uint32_t name;
  };

  std::uint8_t& flags(std::int32_t scope, std::size_t name) { return flags_[std::size_t(scope) * names_.size() + name]; }
  std::uint8_t flags(std::int32_t scope, std::size_t name) const {
    return flags_[std::size_t(scope) * names_.size() + name];
  }
  std::int32_t owner(std::int32_t scope, std::size_t name) const {
    return owners_[std::size_t(scope) * names_.size() + name];
  }
  // Which name of interest an identifier is, in a scope's code, or -1.
  std::ptrdiff_t name_of(std::string_view text, std::string_view mangling) const;
  // Fills owners_ and collides_ from what the walk recorded.
  void resolve();
  // A def or class whose managed import would bind another scope's name.
  void check_declarations() const;
  // Whether a recorded read moves: 1 or 0, or -1 when its sources disagree.
  int read_moves(const Slot& slot, std::span<const pyparse::Text> aliases) const;
  // Whether a read that moves with the module's binding may find the module
  // without it, where Python would find the builtin.
  bool may_find_builtin(const Slot& slot) const;
  // Where a refusal says a statement, or the read of a slot, stands.
  std::string place_of(const pyparse::Stmt& statement) const;
  std::string place_of(const Slot& slot) const;
  void check_star_import(std::span<const pyparse::Text> aliases) const;
  [[noreturn]] void refuse_class_read(const Slot& slot) const;
  [[noreturn]] void refuse_builtin_read(const Slot& slot) const;

  pyparse::Seq<pyparse::Stmt*>& body_;
  pyparse::Arguments* parameters_;
  std::span<const std::string_view> names_;
  std::vector<std::string> spelled_;  // names_ as Python sees them in the root's code
  std::string_view scope_name_;
  const std::set<std::string>& managed_targets_;
  const LoweringContext& context_;
  std::vector<Scope> scopes_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::int32_t> owners_;  // per scope and name: the scope that owns the name there
  std::vector<bool> collides_;
  std::vector<Slot> slots_;
  std::vector<ImportSite> imports_;
  std::vector<MarkerSite> markers_;
  std::vector<ClassSite> classes_;
  std::vector<UpdateSite> updates_;
  std::vector<Declaration> declarations_;
  const pyparse::Stmt* star_import_ = nullptr;  // the root's first `from m import *`
};

}  // namespace velmora
