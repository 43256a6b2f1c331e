// One assembly state of an engine: placed templates (occurrences), the hole
// records they fill (edges), records bound to labels (overlays), satisfied
// marks, and six indexes over every record of every occurrence.
//
// Plain data without Python: the engine holds the states, the assembly store
// (assembly_rows.h) appends to them, searches and snapshots read them, and the
// materializer reads the rows directly. Every list only grows; a row's id is
// its position. A record is addressed by a RecordRef: an occurrence id and the
// position of the record in the record list of that occurrence's template.
//
// Index layout (each value list holds RecordRefs in filing order, which is
// ascending (occurrence, record) order, because occurrences are appended with
// growing ids and a template's records are filed in record order):
//   by_build_path      occurrence build path -> every record of the occurrence
//                      (a tree of build paths, see BuildPathTree)
//   by_surface         record surface_key (also "") -> every record
//   by_resource_name   record resource_name -> records whose name is not empty
//   by_inventory_kind  record inventory_kind -> records whose kind is not empty
//   by_owner           record code_owner (also []) -> every record
//   by_name_and_kind   (resource_name, inventory_kind) -> records with both set
// Text keys are ordered by their bytes (shorter prefix first), list keys
// element by element (proper prefix first), pairs by name, then kind.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// One record of one occurrence, written [occurrence, record] in every dict.
struct RecordRef {
  std::uint64_t occurrence = 0;
  std::uint64_t record = 0;

  auto operator<=>(const RecordRef&) const = default;
};

// One placed template.
struct OccurrenceRow {
  std::optional<std::uint64_t> parent_occurrence;  // an earlier occurrence of the same state
  std::uint64_t build_path = 0;  // node of AssemblyState::by_build_path naming the build path
  std::uint64_t template_id = 0;  // position in the engine's TemplateStore
  bool live = true;               // nothing clears it; readers honour it all the same
};

// The hole record `target` filled by occurrence `source_occurrence`.
struct EdgeRow {
  std::string_view operation_key;  // one of the state's operation_keys
  RecordRef target;
  std::uint64_t source_occurrence = 0;
  std::int64_t order = 0;
};

// The record `target` bound to `source_label` under `kind` ("identifier",
// "external" or any text given through assembly_state_append_overlay).
struct OverlayRow {
  std::string kind;
  std::string source_label;
  RecordRef target;
};

// The RecordRefs filed under one index key, in filing order.
struct RecordList {
  std::vector<RecordRef> refs;
  // Search aid, not index content (open_records.h): where skip[i] > i, the
  // records refs[i .. skip[i]) were all found closed. Closed records stay
  // closed, so the aid stays true until a rollback clears it; positions past
  // its end are unknown.
  mutable std::vector<std::uint64_t> skip;
};

// Transparent order of (resource_name, inventory_kind) keys, so that a pair of
// views can look a key up without copying it.
struct NameKindLess {
  using is_transparent = void;
  template <class Left, class Right>
  bool operator()(const Left& left, const Right& right) const {
    const std::string_view left_name = left.first;
    const std::string_view right_name = right.first;
    if (left_name != right_name) return left_name < right_name;
    return std::string_view(left.second) < std::string_view(right.second);
  }
};

template <class Key, class Less = std::less<>>
using RecordIndex = std::map<Key, RecordList, Less>;

// The nodes of the paths one segment longer than a node's, by that segment.
using BuildPathChildren = std::map<std::string, std::uint64_t, std::less<>>;

// One distinct build path: the path of its parent node followed by `segment`.
struct BuildPathNode {
  std::uint64_t parent = 0;  // node 0, the empty path, names itself
  std::uint32_t depth = 0;   // number of segments
  // The key of this node in its parent's children (empty for node 0): map
  // entries stay where they are, so the text is kept once.
  std::string_view segment;
  std::unique_ptr<BuildPathChildren> children;  // made with the first child
  RecordList records;  // the by_build_path value list of this path
};

// The by_build_path index as a tree of build paths: every build path used by
// an occurrence is a node, and equal paths share one node. Walking the tree
// depth first, children in segment order, visits the keys in index order (a
// path before the paths it is a prefix of); the keys of the index are the
// nodes whose record list is not empty.
struct BuildPathTree {
  std::vector<BuildPathNode> nodes = std::vector<BuildPathNode>(1);
};

// (occurrence, resource name) -> id of the latest overlay of kind "identifier"
// on a record of that occurrence with that resource name.
using IdentifierOverlayIndex =
    std::map<std::uint64_t, std::map<std::string, std::uint64_t, std::less<>>>;

// One binding of IdentifierOverlayIndex filed under the name it binds to: in
// occurrence `occurrence`, `source_name` is bound to `label`.
struct LabelBinding {
  std::string label;
  std::uint64_t occurrence = 0;
  std::string source_name;
};

// A LabelBinding to look up, without copies.
struct LabelBindingKey {
  std::string_view label;
  std::uint64_t occurrence = 0;
  std::string_view source_name;
};

// Orders by label (bytes), occurrence, source name; a bare label finds the
// range of bindings to it.
struct LabelBindingLess {
  using is_transparent = void;
  template <class Left, class Right>
  static bool less(const Left& left, const Right& right) {
    const std::string_view left_label = left.label;
    const std::string_view right_label = right.label;
    if (left_label != right_label) return left_label < right_label;
    if (left.occurrence != right.occurrence) return left.occurrence < right.occurrence;
    return std::string_view(left.source_name) < std::string_view(right.source_name);
  }
  bool operator()(const LabelBinding& left, const LabelBinding& right) const { return less(left, right); }
  bool operator()(const LabelBinding& left, const LabelBindingKey& right) const { return less(left, right); }
  bool operator()(const LabelBindingKey& left, const LabelBinding& right) const { return less(left, right); }
  bool operator()(const LabelBinding& left, std::string_view label) const {
    return std::string_view(left.label) < label;
  }
  bool operator()(std::string_view label, const LabelBinding& right) const {
    return label < std::string_view(right.label);
  }
};

// Every binding of IdentifierOverlayIndex, once, under its current label: the
// reverse of that index, so that a search for a name finds the records bound
// to it without looking at every record.
using IdentifierLabelIndex = std::set<LabelBinding, LabelBindingLess>;

struct AssemblyState {
  AssemblyState() = default;
  // Edges view the state's own operation keys.
  AssemblyState(const AssemblyState&) = delete;
  AssemblyState& operator=(const AssemblyState&) = delete;
  AssemblyState(AssemblyState&&) = default;
  AssemblyState& operator=(AssemblyState&&) = default;

  std::vector<OccurrenceRow> occurrences;
  std::vector<EdgeRow> edges;
  std::vector<OverlayRow> overlays;
  BuildPathTree by_build_path;
  RecordIndex<std::string> by_surface;
  RecordIndex<std::string> by_resource_name;
  RecordIndex<std::string> by_inventory_kind;
  RecordIndex<std::vector<std::string>> by_owner;
  RecordIndex<std::pair<std::string, std::string>, NameKindLess> by_name_and_kind;
  std::set<RecordRef> satisfied_records;  // only grows (a failing batch takes back its own)
  std::set<RecordRef> dead_records;       // nothing adds to it; readers honour it
  // Derived from `overlays`, kept as they are appended: the identifier
  // bindings that every candidate search starts from.
  IdentifierOverlayIndex identifier_overlays;
  IdentifierLabelIndex identifier_labels;  // derived from identifier_overlays, kept with it
  // The distinct operation keys of `edges`, each kept once however many edges
  // carry it (a handful of texts for any number of edges).
  std::set<std::string, std::less<>> operation_keys;
};

}  // namespace velmora
