/*
 * Keeps an assembly state's tables: occurrence rows whose template records are filed under several
 * indexes, a tree of build paths interned one segment at a time, edge rows, and overlay rows with
 * their identifier label bindings. Appending an occurrence files each record's reference in every
 * index that fits it. Removing one unfiles them in reverse order, and it works only for the last
 * occurrence, since a reference is taken off only from the end of its list. The lookups
 * bounds-check indexes and throw StaleHandleError; record state is read from the liveness flags
 * and the dead and satisfied sets.
 */
#include "occurrence_store/assembly_rows.h"

#include <algorithm>

#include "binding/errors.h"

namespace velmora {
namespace {

void file(RecordList& list, RecordRef ref) { list.refs.push_back(ref); }

template <class Index, class Key>
void file(Index& index, const Key& key, RecordRef ref) {
  auto found = index.find(key);
  // The first reference under a key creates its list; the key is converted to the index's own key
  // type to be stored.
  if (found == index.end()) found = index.emplace(typename Index::key_type(key), RecordList{}).first;
  file(found->second, ref);
}

// Takes `ref` off the end of its list; the search aid of the list is dropped,
// as it may run past the new end.
bool unfile(RecordList& list, RecordRef ref) noexcept {
  // A reference that is not at the end of its list is left alone and reported as false, so
  // removals must come in reverse filing order.
  if (list.refs.empty() || list.refs.back() != ref) return false;
  list.refs.pop_back();
  // The skip aid is cleared whenever a reference is popped.
  list.skip.clear();
  return true;
}

template <class Index, class Key>
void unfile(Index& index, const Key& key, RecordRef ref) noexcept {
  auto found = index.find(key);
  if (found == index.end()) return;
  unfile(found->second, ref);
  // An emptied list is erased with its key, so no index keeps a key that has no references.
  if (found->second.refs.empty()) index.erase(found);
}

std::pair<std::string_view, std::string_view> name_and_kind(const TemplateRecord& record) {
  return {record.resource_name, record.inventory_kind};
}

// Filing order of one record: build path, surface, resource name, name and
// kind, inventory kind, owner.
void file_record(AssemblyState& state, BuildPathNode& path, const TemplateRecord& record, RecordRef ref) {
  // A record is filed by name only if it has a name, and by name and kind only if it has both.
  file(path.records, ref);
  file(state.by_surface, std::string_view(record.surface_key), ref);
  if (!record.resource_name.empty()) {
    file(state.by_resource_name, std::string_view(record.resource_name), ref);
    if (!record.inventory_kind.empty()) file(state.by_name_and_kind, name_and_kind(record), ref);
  }
  if (!record.inventory_kind.empty()) file(state.by_inventory_kind, std::string_view(record.inventory_kind), ref);
  file(state.by_owner, record.code_owner, ref);
}

void unfile_record(AssemblyState& state, BuildPathNode& path, const TemplateRecord& record,
                   RecordRef ref) noexcept {
  // Runs the filing steps in reverse, so each reference is at the end of each of its lists when it
  // is taken off.
  unfile(state.by_owner, record.code_owner, ref);
  if (!record.inventory_kind.empty()) {
    unfile(state.by_inventory_kind, std::string_view(record.inventory_kind), ref);
  }
  if (!record.resource_name.empty()) {
    if (!record.inventory_kind.empty()) unfile(state.by_name_and_kind, name_and_kind(record), ref);
    unfile(state.by_resource_name, std::string_view(record.resource_name), ref);
  }
  unfile(state.by_surface, std::string_view(record.surface_key), ref);
  unfile(path.records, ref);
}

}  // namespace

const BuildPathChildren& children_of(const BuildPathNode& node) {
  static const BuildPathChildren kNone;
  // A node without a children map answers with a shared empty map, not with null.
  return node.children ? *node.children : kNone;
}

std::uint64_t intern_build_path(BuildPathTree& tree, std::uint64_t from, std::string_view segment) {
  // A reference into nodes[from]; it is no longer valid once push_back reallocates the vector.
  std::unique_ptr<BuildPathChildren>& children = tree.nodes[from].children;
  if (children) {
    // A segment already present returns its node, so interning the same path twice gives the same
    // id.
    if (auto found = children->find(segment); found != children->end()) return found->second;
  } else {
    children = std::make_unique<BuildPathChildren>();
  }
  const std::uint64_t id = tree.nodes.size();
  const std::uint32_t depth = tree.nodes[from].depth + 1;
  // The map entry is made first, so the new node's segment can refer to the string owned by the
  // map key.
  const auto entry = children->emplace(std::string(segment), id).first;
  BuildPathChildren& siblings = *children;  // `children` lives in a node the push may move
  try {
    BuildPathNode node;
    node.parent = from;
    node.depth = depth;
    node.segment = entry->first;
    tree.nodes.push_back(std::move(node));
  } catch (...) {
    siblings.erase(entry);
    throw;
  }
  return id;
}

std::uint64_t intern_build_path(BuildPathTree& tree, std::span<const std::string> path) {
  // Starts from node 0, the root, so an empty path gives 0.
  std::uint64_t node = 0;
  for (const std::string& segment : path) node = intern_build_path(tree, node, segment);
  return node;
}

std::vector<std::string_view> build_path_segments(const BuildPathTree& tree, std::uint64_t node) {
  // A node's depth is its count of segments, and the walk up its parents fills them from the back.
  // Example: for node b under a under the root (depth 2), it writes "b" into slot 1, then "a" into
  // slot 0.
  std::vector<std::string_view> segments(tree.nodes[node].depth);
  for (std::size_t i = segments.size(); i > 0; --i) {
    segments[i - 1] = tree.nodes[node].segment;
    node = tree.nodes[node].parent;
  }
  return segments;
}

void truncate_build_paths(BuildPathTree& tree, std::size_t count) noexcept {
  // Never removes node 0, even when count is 0.
  while (tree.nodes.size() > std::max<std::size_t>(count, 1)) {
    const BuildPathNode& last = tree.nodes.back();
    if (BuildPathChildren* siblings = tree.nodes[last.parent].children.get()) {
      if (auto found = siblings->find(last.segment);
          found != siblings->end() && found->second == tree.nodes.size() - 1) {
        siblings->erase(found);
      }
    }
    tree.nodes.pop_back();
  }
}

std::uint64_t append_occurrence_row(AssemblyState& state, std::uint64_t template_id,
                                    std::uint64_t build_path_node,
                                    std::optional<std::uint64_t> parent_occurrence,
                                    const std::vector<TemplateRecord>& records) {
  const std::uint64_t id = state.occurrences.size();
  // A new occurrence starts live, and its id is its index.
  state.occurrences.push_back(OccurrenceRow{parent_occurrence, build_path_node, template_id, true});
  try {
    BuildPathNode& path = state.by_build_path.nodes[build_path_node];
    // Record i of the occurrence is filed as RecordRef{id, i}.
    for (std::size_t i = 0; i < records.size(); ++i) file_record(state, path, records[i], RecordRef{id, i});
  } catch (...) {
    // The rollback also meets records that were never filed. Their references are absent from the
    // lists, so unfile skips them.
    remove_last_occurrence(state, records);
    throw;
  }
  return id;
}

void remove_last_occurrence(AssemblyState& state, const std::vector<TemplateRecord>& records) noexcept {
  // With no occurrences this does nothing. `records` must be the last occurrence's records, in
  // their filing order.
  if (state.occurrences.empty()) return;
  const std::uint64_t id = state.occurrences.size() - 1;
  BuildPathNode& path = state.by_build_path.nodes[state.occurrences.back().build_path];
  // Runs from the last record back to the first. Example: records 0 and 1 of one surface are filed
  // as (id,0),(id,1); taking (id,1) off first leaves (id,0) at the end of the list for the next
  // step.
  for (std::size_t i = records.size(); i > 0; --i) {
    unfile_record(state, path, records[i - 1], RecordRef{id, i - 1});
  }
  state.occurrences.pop_back();
}

std::uint64_t append_edge_row(AssemblyState& state, RecordRef target, std::uint64_t source_occurrence,
                              std::string_view operation_key, std::int64_t order) {
  const std::uint64_t id = state.edges.size();
  auto key = state.operation_keys.find(operation_key);
  // Each distinct operation key is stored once in operation_keys, and the edge row is built from
  // the set's element.
  if (key == state.operation_keys.end()) key = state.operation_keys.emplace(operation_key).first;
  state.edges.push_back(EdgeRow{*key, target, source_occurrence, order});
  return id;
}

std::uint64_t append_overlay_row(AssemblyState& state, std::string kind, std::string source_label,
                                 RecordRef target, std::string_view target_resource_name,
                                 IdentifierLabelIndex::node_type* replaced) {
  const std::uint64_t id = state.overlays.size();
  // Overlays of any kind but the identifier kind are only appended, with no bindings.
  if (kind != kIdentifierOverlayKind) {
    state.overlays.push_back(OverlayRow{std::move(kind), std::move(source_label), target});
    return id;
  }
  // Everything that allocates comes before the first change that cannot be
  // taken back without allocating: the label entry is made in a scratch set
  // and moved over as a node.
  IdentifierLabelIndex scratch;
  // Making the label entry in a scratch set and extracting it as a node means the final insert
  // below allocates nothing.
  IdentifierLabelIndex::node_type entry = scratch.extract(
      scratch.emplace(LabelBinding{source_label, target.occurrence, std::string(target_resource_name)}).first);
  state.overlays.push_back(OverlayRow{std::move(kind), std::move(source_label), target});
  try {
    // operator[] may create an empty map of names for the occurrence; the catch below erases it.
    auto& names = state.identifier_overlays[target.occurrence];
    auto found = names.find(target_resource_name);
    if (found == names.end()) {
      names.emplace(std::string(target_resource_name), id);
    } else {
      // The name already had an overlay. That overlay's label entry is taken out of
      // identifier_labels and given to the caller through `replaced`, or dropped when `replaced`
      // is null.
      const LabelBindingKey previous{state.overlays[found->second].source_label, target.occurrence,
                                     target_resource_name};
      if (auto old = state.identifier_labels.find(previous); old != state.identifier_labels.end()) {
        IdentifierLabelIndex::node_type node = state.identifier_labels.extract(old);
        if (replaced) *replaced = std::move(node);
      }
      // The name now maps to the new overlay, which takes the earlier one's place.
      found->second = id;
    }
  } catch (...) {
    // An empty map of names would count as a binding.
    if (auto names = state.identifier_overlays.find(target.occurrence);
        names != state.identifier_overlays.end() && names->second.empty()) {
      state.identifier_overlays.erase(names);
    }
    state.overlays.pop_back();
    throw;
  }
  // The prepared node is inserted last, after every step that could throw.
  state.identifier_labels.insert(std::move(entry));
  return id;
}

bool mark_record_satisfied(AssemblyState& state, RecordRef record) {
  // True only the first time a record is marked; marking it again changes nothing.
  return state.satisfied_records.insert(record).second;
}

const TemplateRecord& resolve_record_ref(const EngineState& engine, const AssemblyState& state,
                                         RecordRef ref) {
  // The occurrence is bounds-checked before the engine is checked as open, so a bad occurrence is
  // reported first.
  if (ref.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  require_open(engine);
  const std::uint64_t template_id = state.occurrences[ref.occurrence].template_id;
  if (template_id >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  const std::vector<TemplateRecord>& records = engine.templates[template_id].records;
  if (ref.record >= records.size()) throw StaleHandleError("unknown native template record");
  return records[ref.record];
}

void check_record_ref(const EngineState& engine, const AssemblyState& state, RecordRef ref) {
  resolve_record_ref(engine, state, ref);
}

std::string_view record_state(const AssemblyState& state, RecordRef ref) {
  if (ref.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  // Dead takes precedence: a record of a dead occurrence, or in dead_records, is "dead" even if it
  // is also satisfied.
  if (!state.occurrences[ref.occurrence].live || state.dead_records.contains(ref)) return "dead";
  if (state.satisfied_records.contains(ref)) return "satisfied";
  return "live";
}

bool record_is_open(const AssemblyState& state, RecordRef ref) {
  if (ref.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  // Open means live and neither dead nor satisfied, the same cases in which record_state gives
  // "live".
  return state.occurrences[ref.occurrence].live && !state.dead_records.contains(ref) &&
         !state.satisfied_records.contains(ref);
}

const NativeTemplate& occurrence_template(const EngineState& engine, const OccurrenceRow& occurrence) {
  // The template id stored in the occurrence is bounds-checked, with its own message, before the
  // template is returned.
  if (occurrence.template_id >= engine.templates.size()) {
    throw StaleHandleError("occurrence references unknown native template");
  }
  return engine.templates[occurrence.template_id];
}

}  // namespace velmora
