// What one read of a scope's code finds of the names its managed imports
// bind: the scopes, every identifier that is one of those names (a slot),
// with what a read may find where it runs, and the statements a move
// rewrites beyond their identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "materialize_ir/passes/hygiene/binding_flow.h"
#include "materialize_ir/passes/hygiene/scope_table.h"
#include "pyparse/syntax_tree.h"

namespace velmora::hygiene {

// What a name's lane may hold. A namespace's lane (the root's, a class
// body's) holds what the template's own code, its managed imports among it,
// left there; the root's composed lane holds what the managed name holds in
// the composition, where every binding of the template's own has moved
// away: kUnbound until a managed import ran, kManaged after.
inline constexpr Sources kUnbound = 1;   // nothing the namespace's code bound: a read looks further
inline constexpr Sources kOwn = 2;       // the template's own binding
inline constexpr Sources kPreset = 4;    // what the namespace holds before its code runs (a def's: its parameter)
inline constexpr Sources kDeleted = 8;   // with kUnbound: nothing, as the namespace's code deleted its binding
inline constexpr Sources kManaged = 16;  // a managed import
// With kDeleted: the deletion may have come where a managed import had run
// before, whose name the composition keeps holding it.
inline constexpr Sources kDeletedAfterManaged = 32;
inline constexpr Sources kDeletedBinding = kUnbound | kDeleted;
static_assert(((kUnbound | kOwn | kPreset | kDeleted | kManaged | kDeletedAfterManaged) & BindingFlow::kFlowBits) == 0,
              "the flow keeps its own bits apart from what a lane's sources are");

// Which of a slot's lookups a read of the flow is (BindingFlow::ReadId::lookup).
enum class SlotLookup : std::uint8_t { kClassNamespace, kRoot, kComposed };

enum class Role : std::uint8_t {
  kBinding,      // binds or declares the name: moves with the binding of its scope
  kParameter,    // the root def's: keeps its name, the body reads it through the alias
  kRead,         // a load: by what it may find where it runs
  kUnevaluated,  // in an annotation that is never evaluated: with the binding its scope means
  kUpdate,       // `name += value`: a read, then a binding, in one identifier
  kDelete,       // `del name`: moves with the binding, where it deletes nothing but that binding
  kSuper,        // `super()` in the root def, which reads its first parameter's slot (`text`)
};

struct Slot {
  pyparse::Text* text;
  const pyparse::Stmt* statement;  // the innermost; null for the root def's parameters
  const pyparse::Expr* node;       // the Name, where the slot is one
  std::int32_t scope;
  std::uint32_t name;
  Role role;
  bool reached = true;  // no constant test or jump leaves it out of the code that runs
  // Reads: where they look, and what those lanes may hold where they run.
  bool later = false;               // runs later than the code of a namespace it looks in (a def's body)
  std::int32_t klass = kOutside;    // the class whose namespace it looks in first
  Sources in_class = 0;             // that namespace's lane
  Sources in_root = 0;              // the root's lane
  Sources composed = 0;             // the root's composed lane
};

struct ImportSite {  // an import statement that binds the name
  pyparse::Stmt* statement;
  std::int32_t scope;
  std::uint32_t name;
  bool managed;           // binds exactly what a managed import binds: it is one, where it stands
  std::size_t slot_mark;  // how many slots stand before it
  bool reached = true;    // as Slot::reached
};
struct MarkerSite {  // velmora_import/velmora_pass whose subject is the slot
  pyparse::CallExpr* call;
  std::size_t slot;
};
struct ClassSite {  // a class statement whose name is the slot
  pyparse::ClassDefStmt* klass;
  std::size_t slot;
};
struct UpdateSite {  // a class body's `name += value`, in its list
  pyparse::Seq<pyparse::Stmt*>* list;
  pyparse::Stmt* statement;
  std::size_t slot;
  bool may_be_caught;  // what it raises may be caught in the class body, which goes on
};
struct Declaration {  // a `global`/`nonlocal` of a name
  const pyparse::Stmt* statement;
  std::uint32_t name;
  std::int32_t scope;
};
struct NestedManagedImport {  // a managed import of a scope nested in the root, which it lowers itself
  std::int32_t scope;
  std::uint32_t name;
};
struct ManagedImport {  // the root's own marker of a managed import of a name
  const pyparse::Stmt* statement;
  std::uint32_t name;
  std::size_t slot_mark;  // how many slots stand before it
};

struct HygieneRecord {
  explicit HygieneRecord(std::size_t names) : scopes(names) {}

  ScopeTable scopes;
  std::vector<Slot> slots;
  std::vector<ImportSite> imports;
  std::vector<MarkerSite> markers;
  std::vector<ClassSite> classes;
  std::vector<UpdateSite> updates;
  std::vector<Declaration> declarations;         // the root's
  std::vector<Declaration> nested_declarations;  // those of the scopes nested in it
  std::vector<NestedManagedImport> nested_managed_imports;
  std::vector<ManagedImport> managed_imports;  // in the order they stand
  const pyparse::Stmt* star_import = nullptr;  // the root's first `from m import *`
};

}  // namespace velmora::hygiene
