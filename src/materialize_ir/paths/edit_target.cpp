/*
 * Checks whether the links recorded in an EditTarget still match the current tree. position_of
 * resolves one link by looking for its node in the container the link names, first at the recorded
 * hint and then by a linear scan, so a node that only shifted within its list is still found.
 * locate, attached, locate_container and locate_prefix apply that check to all of the links or a
 * prefix of them. reroute splices a replacement chain in place of the link that names a moved
 * node.
 */
#include "materialize_ir/paths/edit_target.h"

#include "materialize_ir/schema_fail.h"

namespace velmora {

using namespace pyparse;

namespace {

// The result for a node that is no longer in its container.
constexpr std::uint32_t kMissing = UINT32_MAX;

template <class T>
std::uint32_t find_in(const Seq<T>& list, std::uint32_t hint, const void* node) {
  // When earlier edits have shifted the list, the scan finds the node by identity instead: with
  // hint 2 and one statement inserted before it, the node is found at 3.
  if (hint < list.count && list.items[hint] == node) return hint;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (list.items[i] == node) return i;
  }
  return kMissing;
}

// Parameter links name the entry's Arg rather than the entry, so the comparison is made against
// .parameter.
std::uint32_t find_parameter(const Seq<ParameterEntry>& list, std::uint32_t hint, const void* node) {
  if (hint < list.count && list.items[hint].parameter == node) return hint;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (list.items[i].parameter == node) return i;
  }
  return kMissing;
}

std::uint32_t position_of(const Module& module, const TreeLink& link) {
  switch (link.kind) {
    case TreeLink::Kind::ModuleStatement:
      return find_in(module.body, link.hint, link.node);
    case TreeLink::Kind::SuiteStatement:
      return find_in(*static_cast<const Seq<Stmt*>*>(link.container), link.hint, link.node);
    case TreeLink::Kind::ExpressionField:
      // A field link matches only while the field still holds the same node, and its position is
      // then 0.
      return *static_cast<Expr* const*>(link.container) == link.node ? 0 : kMissing;
    case TreeLink::Kind::ExpressionElement:
      return find_in(*static_cast<const Seq<Expr*>*>(link.container), link.hint, link.node);
    case TreeLink::Kind::KeywordElement:
      return find_in(*static_cast<const Seq<Keyword*>*>(link.container), link.hint, link.node);
    case TreeLink::Kind::DictValue:
      // Only values is searched; keys are expected to stay in step with it.
      return find_in(static_cast<const DictExpr*>(link.container)->values, link.hint, link.node);
    case TreeLink::Kind::Parameter:
      return find_parameter(*static_cast<const Seq<ParameterEntry>*>(link.container), link.hint,
                            link.node);
  }
  return kMissing;
}

}  // namespace

void EditTarget::locate_container(const Module& module) const {
  // This check has to come first, because count - 1 would wrap around on an empty target.
  if (links_.empty()) schema_fail(kRemovedTargetMessage);
  locate_prefix(module, links_.count - 1);
}

void EditTarget::locate_prefix(const Module& module, std::uint32_t count) const {
  // The i < links_.count bound keeps a count larger than the chain from reading past its end.
  for (std::uint32_t i = 0; i < count && i < links_.count; ++i) {
    if (position_of(module, links_[i]) == kMissing) schema_fail(kRemovedTargetMessage);
  }
}

void EditTarget::reroute(Arena& arena, const void* moved, std::span<const TreeLink> chain) {
  std::uint32_t at = 0;
  while (at < links_.count && links_[at].node != moved) ++at;
  if (at == links_.count) return;
  Seq<TreeLink> rerouted;
  // The new chain drops the one link for moved and adds every link of chain.
  rerouted.reserve(arena, links_.count - 1 + chain.size());
  for (std::uint32_t i = 0; i < at; ++i) rerouted.push_back(arena, links_[i]);
  for (const TreeLink& link : chain) rerouted.push_back(arena, link);
  for (std::uint32_t i = at + 1; i < links_.count; ++i) rerouted.push_back(arena, links_[i]);
  links_ = rerouted;
}

bool EditTarget::attached(const Module& module) const {
  for (const TreeLink& link : links_) {
    // Every link is checked, not only the last one: a detached statement's own lists still hold
    // their nodes, so only the link of a removed ancestor shows that the target is gone.
    if (position_of(module, link) == kMissing) return false;
  }
  return true;
}

std::uint32_t EditTarget::locate(const Module& module) const {
  std::uint32_t position = kMissing;
  for (const TreeLink& link : links_) {
    // Each link overwrites position, so the last link's position is the one returned.
    position = position_of(module, link);
    if (position == kMissing) schema_fail(kRemovedTargetMessage);
  }
  if (position == kMissing) schema_fail(kRemovedTargetMessage);  // an empty target names nothing
  return position;
}

}  // namespace velmora
