// Edit targets: where a node of a tree hangs, held by node identity rather
// than by path, so that edits made after a target was resolved cannot make it
// name another node.
//
// A target is the chain of links from the module's statement list down to the
// node: each link names a container (a statement list, an expression field, an
// argument list, ...) and the node expected in it. Resolve every target of a
// tree first, while its paths still describe it, then apply the edits in any
// order: `locate` finds each node where it now sits, and throws when an
// earlier edit removed it or any node above it.
#pragma once

#include <cstdint>
#include <span>

#include "pyparse/syntax_tree.h"

namespace velmora {

inline constexpr const char* kRemovedTargetMessage = "native edit target was removed by an earlier edit";

struct TreeLink {
  enum class Kind : std::uint8_t {
    ModuleStatement,    // container unused: the module's own statement list
    SuiteStatement,     // container: Seq<Stmt*>
    ExpressionField,    // container: Expr* field of a node
    ExpressionElement,  // container: Seq<Expr*>
    KeywordElement,     // container: Seq<Keyword*>
    DictValue,          // container: DictExpr (its `values`, with `keys` in step)
    Parameter,          // container: Seq<ParameterEntry>, node: the entry's Arg
  };
  Kind kind = Kind::ModuleStatement;
  bool required_suite = false;  // statement links: the list may not be left empty
  std::uint32_t hint = 0;       // position when resolved (list kinds)
  void* container = nullptr;
  const void* node = nullptr;
};

class EditTarget {
 public:
  // Appends a link; the links live in `arena` (the tree's).
  void push(pyparse::Arena& arena, const TreeLink& link) { links_.push_back(arena, link); }
  void pop() { --links_.count; }
  bool empty() const { return links_.empty(); }
  const TreeLink& last() const { return links_.back(); }
  template <class T>
  T* node() const { return static_cast<T*>(const_cast<void*>(last().node)); }

  // Checks every link from the module down and returns the last node's
  // current position in its list (0 for a field). Throws SchemaError
  // kRemovedTargetMessage when a node of the chain is no longer in place.
  std::uint32_t locate(const pyparse::Module& module) const;
  // The same check without throwing.
  bool attached(const pyparse::Module& module) const;
  // The check of every link but the last: the last link's container is in
  // place, whatever node it holds now.
  void locate_container(const pyparse::Module& module) const;
  // The check of the first `count` links.
  void locate_prefix(const pyparse::Module& module, std::uint32_t count) const;

  std::uint32_t size() const { return links_.count; }
  const TreeLink& operator[](std::uint32_t i) const { return links_[i]; }

  // For an edit that moves a statement one or more levels down instead of
  // removing it (an elif chain built around its placeholder): `chain` runs
  // from the link that took `moved`'s place to the link naming `moved` where
  // it now hangs. A target passing through `moved` then passes through the
  // chain; any other target is left as it is.
  void reroute(pyparse::Arena& arena, const void* moved, std::span<const TreeLink> chain);

 private:
  pyparse::Seq<TreeLink> links_;
};

// The statement list a statement link names.
inline pyparse::Seq<pyparse::Stmt*>& statement_list_of(pyparse::Module& module, const TreeLink& link) {
  if (link.kind == TreeLink::Kind::ModuleStatement) return module.body;
  return *static_cast<pyparse::Seq<pyparse::Stmt*>*>(link.container);
}

}  // namespace velmora
