// Hygiene by Python's scopes. Where a managed import binds a name that the
// template's own code also binds in the same scope, the template's binding
// moves to an alias together with every use that means it, and nothing else
// moves.
//
// The template's own code is the template with each marker as the import
// it stands for, where it stands: the managed import binds the name there,
// as any statement does, and in the composition it does so too.
//
// The scope is the module or a def (its body and parameters). What it binds
// is found as Python's compiler finds it (hygiene/scope_table.h): its own
// code at any depth of blocks, by any binding form, functions nested in it
// that declare the name `global` (a module) or `nonlocal` (a function) and
// bind it, and `:=` in its comprehensions. A bare annotation (`x: int`) and
// `del x` make the name the scope's as well, but on their own bind nothing
// the managed import could lose: they collide with nothing, and follow the
// name where another binding collides. Parameters and locals of nested
// functions, names a class body binds (its attributes), keyword names of
// calls and attribute names are other names, and stay. A class body's own
// binding of its managed import's name is refused: a class's names are its
// attributes, which Python finds by their name.
//
// A read means what it finds when it runs (hygiene/read_rules.h): code that
// runs as it is reached (a module's or def's own code, a class body, and
// what runs at once inside them) finds what ran before it bound, on every
// path that reaches it (hygiene/binding_flow.h, hygiene/flow_walk.h); code
// that runs later (a def's body, a generator's) finds what its scope holds
// wherever the scope's code stops or waits once that later code is made
// (its end, a return, an exception it raises, a yield, a loop it never
// leaves). A read that never finds the own binding stays, one that always
// does moves; where it may find either the own binding or something else
// (the managed import, a builtin, what a class holds) and no one spelling
// keeps every path, the lowering is refused. Names in annotations that are
// never evaluated follow their scope's binding and are never refused.
//
// Also refused: a star import in a scope whose binding moves (it may bind
// the managed name, which only running tells); a managed import in a def or
// class that declares its name `global` or `nonlocal` (the import would bind
// that other scope's name); a `del` that may delete the managed import; a
// class that moves and binds `__slots__` to what is not a literal of strings
// (Python mangles its slot names by the class's new name, private names or
// not); a def whose first parameter's slot may hold the def's own binding
// where it calls `super()` with no arguments (which reads that slot, the
// managed import's in the composition). Every refusal is a SchemaError,
// raised before anything changes, that names where the code stands in its
// template (source_places.h): a read by its own line.
//
// The names of a def's signature are its callers' too: a parameter that
// collides keeps its name, and where a read that moves finds it, the body
// reads it through the alias, bound from it where the body starts. A class
// whose name moves keeps its private names as they were mangled
// (private_names.h). Identifiers are compared as Python sees them: inside a
// class, a private name by its mangled form.
//
// An identifier followed by "__velmora_arg__" is the same identifier (the
// rename pass's match rule); an import moves only its binding
// (move_binding_in_statement), and one that binds what a managed import
// binds is a managed import where it stands, and never moves.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/hygiene/hygiene_record.h"
#include "materialize_ir/passes/hygiene/hygiene_walk.h"
#include "materialize_ir/passes/lowering_context.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

class ScopeHygiene {
 public:
  // Reads the scope's code for `names` (what its managed imports bind):
  // which of them the template's own code binds (where they are many, by
  // Python's scopes alone). Its
  // own `velmora_pyimport` markers are the managed imports: they collide
  // with nothing and move nothing; a nested scope's bind their names there.
  // An import binding whose target is in `managed_targets` binds what a
  // managed import binds: it is one, where it stands. SchemaError where a
  // def or class declares a managed name `global` or `nonlocal`.
  ScopeHygiene(const hygiene::ScopeCode& code, std::span<const std::string_view> names,
               const std::set<std::string>& managed_targets, const hygiene::ModuleFacts& module,
               const LoweringContext& context);

  // Whether the template's own code binds names[i] in this scope.
  bool collides(std::size_t i) const { return scopes_->record.scopes.collides(i); }

  // Moves the scope's bindings of each names[i] whose aliases[i] is not
  // empty, with the uses that mean them, to aliases[i]; `velmora_import` and
  // `velmora_pass` calls whose subject moves are rebound (rename pass's
  // rule). SchemaError, before anything changes, where a read cannot keep
  // its meaning. Where the names are many, the code is read again, following
  // what each read may find where it runs, for those names alone: a name
  // that nothing of the template's own binds costs the flow nothing.
  void move(std::span<const pyparse::Text> aliases, pyparse::Arena& arena);

 private:
  enum class Move : std::uint8_t { kStays, kMoves, kReadMoves };

  // What each slot does, decided before anything changes.
  std::vector<Move> decide(std::span<const pyparse::Text> aliases) const;
  void check_declarations() const;
  void check_star_import(std::span<const pyparse::Text> aliases) const;
  // A managed import of a name Python reads or writes in the namespace by
  // its spelling (names_python_uses.h), which the template's own code binds too.
  void check_names_python_uses(std::span<const pyparse::Text> aliases) const;
  // A class body's names are its attributes, which Python finds by their
  // name: none of them can move.
  void check_class_attributes(std::span<const pyparse::Text> aliases) const;
  void check_slots(std::span<const Move> moves) const;
  // A class's `x += v` that reads a binding that moves into one of the
  // class's own, where what it raises may be caught in the class body: the
  // class binds `x` from the alias first, and would keep it where the update
  // fails.
  void check_updates(std::span<const Move> moves) const;
  // A class's `x += v` whose read moves into the class's own binding,
  // which stays: the class binds `x` from the alias right before it.
  void bind_before_updates(std::span<const Move> moves, std::span<const pyparse::Text> aliases,
                           pyparse::Arena& arena);
  // A def's parameter keeps its name: where a read that moves finds it, the
  // body reads it through the alias, bound from it where the body starts.
  // Where a nested def's `nonlocal` is the only binding of the alias, the
  // def declares the alias its own there.
  void bind_alias_where_the_body_starts(std::span<const Move> moves, std::span<const pyparse::Text> aliases,
                                        pyparse::Arena& arena);
  // A nested scope's `global` of a name whose binding moves declares the
  // alias; where a use in that scope, or below it, stays and means the
  // module's name (the managed import), it declares the name too: which of
  // the `global` declarations (by slot) keep their name, the alias added.
  std::vector<bool> declarations_kept(std::span<const Move> moves) const;
  // The scope whose binding an annotation that is never evaluated names,
  // as its text is read later.
  std::int32_t annotation_owner(const hygiene::Slot& slot) const;
  // Whether a slot's binding is the root's own code's (a comprehension's
  // `:=` binds there too).
  bool binds_in_root(const hygiene::Slot& slot) const;
  // Where a statement, or a slot's read, stands in its template (source_places.h).
  std::string place(const pyparse::Stmt& statement) const;
  std::string place(const hygiene::Slot& slot) const;

  // One reading of the scope's code for some names.
  struct Reading {
    Reading(std::span<const std::string_view> names, std::string_view class_name)
        : names(names, class_name), record(names.size()) {}
    hygiene::NamesOfInterest names;
    hygiene::HygieneRecord record;
  };

  hygiene::ScopeCode code_;
  hygiene::ScopeKind kind_;
  std::string_view scope_name_;
  pyparse::Seq<pyparse::Stmt*>& body_;
  pyparse::Arguments* parameters_;
  const std::set<std::string>& managed_targets_;
  hygiene::ModuleFacts module_;  // a copy: move() reads it again
  const LoweringContext& context_;
  // Up to this many names are read with the flow at once, and more where
  // the names times the places the flow forks at stay within
  // kLaneForksAtOnce (a few milliseconds of following); others are read by
  // scopes alone first, and only those that collide with the flow.
  static constexpr std::size_t kNamesFollowedAtOnce = 16;
  static constexpr std::size_t kLaneForksAtOnce = std::size_t{1} << 20;
  bool at_once_;
  std::unique_ptr<Reading> scopes_;  // every name: by scopes alone, or with the flow where at_once_
  // The names that move, read with the flow: what move() decides by.
  std::vector<std::string_view> moving_;
  std::unique_ptr<Reading> flow_;
  // Of flow_, while move() runs (the moving names' own indexes).
  const hygiene::NamesOfInterest* names_ = nullptr;
  const hygiene::HygieneRecord* record_ = nullptr;
};

}  // namespace velmora
