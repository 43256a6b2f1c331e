// Which externals the code binds, read once before they act: an external
// whose name the module's namespace or a class body binds (by any form
// Python counts as binding there: an assignment, an augmented assignment,
// `del`, an import, a def or class, a `for`, `with`, handler or `match`
// target, `:=`, a `type` alias, a managed import marker, or a star import,
// which may bind any name), or a def or class declares `global`, or the
// store form of a marker (`velmora_pass(name)._ = v`) binds in any scope,
// or a `match` pattern reads (a value or class pattern, where no literal
// may stand),
// or that two declarations `velmora_bind_external(name)` name, is bound where its
// declaration stands rather than substituted: the reads of the module's
// name then depend on what ran before them, which only the name itself
// keeps. The reading over-counts rather than misses (a bare annotation, a
// class's `nonlocal` target), as a bound external does what the code does.
//
// It also keeps where each managed import marker binds one of the names: an
// external bound in the scope where a managed import binds its name too is
// refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

class BoundExternals {
 public:
  // `id_of` gives a name's index among `names`, or UINT32_MAX for another name.
  BoundExternals(pyparse::Seq<pyparse::Stmt*>& module, std::size_t names,
                 const std::function<std::uint32_t(std::string_view)>& id_of);

  bool bound(std::uint32_t name) const { return star_import_ || bound_[name]; }
  // Whether the name is loaded in an annotation scope (a generic's header,
  // a bound, a `type` alias's value) whose code stands in a class.
  bool read_in_a_class_annotation_scope(std::uint32_t name) const { return class_annotation_reads_[name]; }

  // Whether a declaration of the name declares the module's: it stands in
  // the module's code, or in defs and classes none of which binds the name
  // (one where a def binds it is that def's).
  bool declared_for_module(std::uint32_t name) const { return declared_for_module_[name]; }
  // The declarations `velmora_bind_external(name)` of a name: how many, and
  // the call of the first.
  std::uint32_t declarations(std::uint32_t name) const { return declarations_[name]; }
  const pyparse::CallExpr* first_declaration(std::uint32_t name) const { return first_declaration_[name]; }

  // The first managed import marker of the scope whose statements `scope`
  // is (the module's list, or a def's or class's body) that binds the name,
  // anywhere in its blocks; null for none.
  const pyparse::Stmt* managed_import(const pyparse::Seq<pyparse::Stmt*>* scope, std::uint32_t name) const {
    if (managed_imports_.empty()) return nullptr;
    const auto found = managed_imports_.find({scope, name});
    return found == managed_imports_.end() ? nullptr : found->second;
  }

 private:
  friend class BindingSitesReading;

  std::vector<bool> bound_;
  std::vector<bool> class_annotation_reads_;
  std::vector<bool> declared_for_module_;
  bool star_import_ = false;
  std::vector<std::uint32_t> declarations_;
  std::vector<const pyparse::CallExpr*> first_declaration_;
  std::map<std::pair<const pyparse::Seq<pyparse::Stmt*>*, std::uint32_t>, const pyparse::Stmt*> managed_imports_;
};

// The name `velmora_bind_external(name)` declares or stands for (one
// positional argument, the loaded name, no keywords); null for any other
// expression.
const pyparse::NameExpr* bound_external(const pyparse::Expr* expression);

}  // namespace velmora
