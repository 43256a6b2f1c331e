// The operations that append rows and file index entries, the shared checks on
// a RecordRef, and record states. The appends check nothing: callers validate
// every id first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.h"
#include "occurrence_store/assembly_state.h"

namespace velmora {

// The node of the path `from` followed by `segment`, made when missing.
std::uint64_t intern_build_path(BuildPathTree& tree, std::uint64_t from, std::string_view segment);
// The node of a whole path, from the empty path.
std::uint64_t intern_build_path(BuildPathTree& tree, std::span<const std::string> path);
// A node's children; an empty map for a node without any.
const BuildPathChildren& children_of(const BuildPathNode& node);
// The segments of a node's path, first segment first (views into the tree).
std::vector<std::string_view> build_path_segments(const BuildPathTree& tree, std::uint64_t node);
// Visits the build paths in index order (depth first, children in segment
// order, a path before its extensions), without native recursion:
// enter(node) on the way down, leave(node) on the way back up; node 0, the
// empty path, first and last.
template <class Enter, class Leave>
void walk_build_paths(const BuildPathTree& tree, Enter&& enter, Leave&& leave);
// Removes the nodes from `count` on (made after the tree had `count` nodes);
// their record lists must be empty.
void truncate_build_paths(BuildPathTree& tree, std::size_t count) noexcept;

// Appends the occurrence and files each of `records` (the placed template's
// records) under (new id, position). Returns the new occurrence id. Leaves the
// state as it was when it fails.
std::uint64_t append_occurrence_row(AssemblyState& state, std::uint64_t template_id,
                                    std::uint64_t build_path_node,
                                    std::optional<std::uint64_t> parent_occurrence,
                                    const std::vector<TemplateRecord>& records);
// Takes back the last occurrence and its filings (`records` as when it was
// appended; filings that are missing are skipped).
void remove_last_occurrence(AssemblyState& state, const std::vector<TemplateRecord>& records) noexcept;

std::uint64_t append_edge_row(AssemblyState& state, RecordRef target, std::uint64_t source_occurrence,
                              std::string_view operation_key, std::int64_t order);

inline constexpr std::string_view kIdentifierOverlayKind = "identifier";
inline constexpr std::string_view kExternalOverlayKind = "external";
// Materialized as a rename of the target's resource name with the argument-marker suffix.
inline constexpr std::string_view kIdentifierSuffixOverlayKind = "identifier_suffix";

// An identifier overlay binds its target's resource name, so a target without
// one is refused (SchemaError) before the overlay is appended.
inline constexpr std::string_view kIdentifierTargetWithoutNameMessage =
    "identifier overlay target record must have a resource name";

// Appends the overlay; one of kind "identifier" also becomes the binding of
// `target_resource_name` (the target record's resource name, not empty) in the
// target's occurrence, filed under its label in identifier_labels. The label
// entry of the binding it replaces is handed to `replaced` when one is given
// (a transaction keeps it to put back), else dropped.
std::uint64_t append_overlay_row(AssemblyState& state, std::string kind, std::string source_label,
                                 RecordRef target, std::string_view target_resource_name,
                                 IdentifierLabelIndex::node_type* replaced = nullptr);

// Inserts into satisfied_records; false when the record was there already.
bool mark_record_satisfied(AssemblyState& state, RecordRef record);

// StaleHandleError, checks in this order: "unknown native occurrence handle",
// "engine handle is already closed", "unknown native template handle",
// "unknown native template record".
void check_record_ref(const EngineState& engine, const AssemblyState& state, RecordRef ref);
const TemplateRecord& resolve_record_ref(const EngineState& engine, const AssemblyState& state,
                                         RecordRef ref);

// "live", "satisfied" or "dead"; StaleHandleError "unknown native occurrence
// handle". The record index is not checked against the template.
std::string_view record_state(const AssemblyState& state, RecordRef ref);
// True exactly when record_state would answer "live".
bool record_is_open(const AssemblyState& state, RecordRef ref);

// The occurrence's template; StaleHandleError "occurrence references unknown
// native template" when its id is out of range.
const NativeTemplate& occurrence_template(const EngineState& engine, const OccurrenceRow& occurrence);

// --------------------------------------------------------------- details

template <class Enter, class Leave>
void walk_build_paths(const BuildPathTree& tree, Enter&& enter, Leave&& leave) {
  using ChildIterator = BuildPathChildren::const_iterator;
  std::vector<std::pair<std::uint64_t, ChildIterator>> stack;
  enter(std::uint64_t{0});
  stack.emplace_back(0, children_of(tree.nodes[0]).begin());
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == children_of(tree.nodes[node]).end()) {
      leave(node);
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = next->second;
    ++next;
    enter(child);
    stack.emplace_back(child, children_of(tree.nodes[child]).begin());
  }
}

}  // namespace velmora
