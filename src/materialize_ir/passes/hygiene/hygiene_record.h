// What one read of a scope's code finds of the names its managed imports
// bind: the scopes, every identifier that is one of those names (a slot),
// with what a read may find where it runs, and the statements a move
// rewrites beyond their identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "materialize_ir/passes/hygiene/binding_flow.h"
#include "materialize_ir/passes/hygiene/scope_table.h"
#include "pyparse/syntax_tree.h"

namespace velmora::hygiene {

// What a name's lane may hold.
inline constexpr Sources kUnbound = 1;  // nothing the namespace's code bound: a read looks further
inline constexpr Sources kOwn = 2;      // the template's own binding
inline constexpr Sources kPreset = 4;   // what the namespace holds before its code runs
inline constexpr Sources kDeleted = 8;  // with kUnbound: nothing, as the namespace's code deleted its binding
inline constexpr Sources kDeletedBinding = kUnbound | kDeleted;
// What the root's lane of a managed import may hold: whether it has run.
inline constexpr Sources kNotYet = 1;
inline constexpr Sources kRan = 2;

// Which of a slot's lookups a read of the flow is (BindingFlow::ReadId::lookup).
enum class SlotLookup : std::uint8_t { kClassNamespace, kModuleGlobals, kManagedImport };

enum class Role : std::uint8_t {
  kBinding,      // binds, declares or deletes the name: moves with the binding of its scope
  kParameter,    // the root def's: keeps its name, the body reads it through the alias
  kRead,         // a load: by what it may find where it runs
  kUnevaluated,  // in an annotation that is never evaluated: with the binding its scope means
  kUpdate,       // `name += value`: a read, then a binding, in one identifier
};

struct Slot {
  pyparse::Text* text;
  const pyparse::Stmt* statement;  // the innermost; null for the root def's parameters
  const pyparse::Expr* node;       // the Name, where the slot is one
  std::int32_t scope;
  std::uint32_t name;
  Role role;
  // Reads: where they look, and what those lanes may hold where they run.
  bool later = false;               // runs later than the code of a namespace it looks in (a def's body)
  std::int32_t klass = kOutside;    // the class whose namespace it looks in first
  Sources in_class = 0;             // that namespace's lane
  Sources in_globals = 0;           // the root module's lane
  Sources managed = 0;              // whether the root's managed import has run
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
struct UpdateSite {  // a class body's `name += value`, in its list
  pyparse::Seq<pyparse::Stmt*>* list;
  pyparse::Stmt* statement;
  std::size_t slot;
  bool may_be_caught;  // what it raises may be caught in the class body, which goes on
};
struct Declaration {  // the root's `global`/`nonlocal` of a name
  const pyparse::Stmt* statement;
  std::uint32_t name;
};
struct ManagedImport {  // the root's own marker of a managed import of a name
  const pyparse::Stmt* statement;
  std::uint32_t name;
};

// The names of interest, as Python sees them in the code of each scope: a
// private name inside a class by its mangled form.
class NamesOfInterest {
 public:
  // `class_name`: the class whose name mangles the root's code.
  NamesOfInterest(std::span<const std::string_view> names, std::string_view class_name);
  NamesOfInterest(const NamesOfInterest&) = delete;  // its index views its own strings
  NamesOfInterest& operator=(const NamesOfInterest&) = delete;

  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t name) const { return names_[name]; }
  // Which name an identifier is, in code whose private names mangle by
  // `mangling`; -1 for none. A hashed lookup: the walk asks for every
  // identifier it meets, and a module may hold thousands of managed imports.
  std::ptrdiff_t find(std::string_view text, std::string_view mangling) const;

 private:
  std::ptrdiff_t first_spelled(std::string_view spelling) const;
  // Whether some spelling may be `size` long: most identifiers are not, and
  // are passed over without being hashed.
  bool may_spell(std::size_t size) const { return (sizes_ >> (size % 64)) & 1; }

  std::span<const std::string_view> names_;
  std::vector<std::string> spelled_;  // as the root's code spells them
  std::unordered_map<std::string_view, std::uint32_t> first_;  // each spelling's first name
  std::uint64_t sizes_ = 0;  // bit (size % 64) of each spelling
  mutable std::string mangled_;  // a private identifier as its class mangles it
};

struct HygieneRecord {
  explicit HygieneRecord(std::size_t names) : scopes(names) {}

  ScopeTable scopes;
  std::vector<Slot> slots;
  std::vector<ImportSite> imports;
  std::vector<MarkerSite> markers;
  std::vector<ClassSite> classes;
  std::vector<UpdateSite> updates;
  std::vector<Declaration> declarations;
  std::vector<ManagedImport> managed_imports;  // in the order they stand
  const pyparse::Stmt* star_import = nullptr;  // the root's first `from m import *`
  const pyparse::Stmt* bare_super = nullptr;   // the root's first `super()`
};

}  // namespace velmora::hygiene
