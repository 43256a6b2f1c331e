/*
 * Runs one transaction over an assembly state. The constructor records the lengths of the rows and
 * of the build-path tree, each operation forwards to its row function in assembly_rows.h, and the
 * destructor calls rollback unless commit ran. Satisfied marks and identifier-binding changes are
 * not plain appends, so they are logged as they happen. Rollback undoes those logs newest first,
 * then cuts overlays, edges, occurrences and build-path nodes back to the recorded lengths.
 */
#include "occurrence_store/assembly_transaction.h"

#include "occurrence_store/assembly_rows.h"

namespace velmora {
namespace {

// A record that is open again may lie inside a run that the search aid of its
// lists skips as closed: drop the aid of the lists that searches walk.
void forget_skips(AssemblyState& state, const TemplateRecord& record) noexcept {
  // Only the lists under this record's inventory kind and resource name lose their aid, and a key
  // with no list is passed over.
  if (auto found = state.by_inventory_kind.find(std::string_view(record.inventory_kind));
      found != state.by_inventory_kind.end()) {
    found->second.skip.clear();
  }
  if (auto found = state.by_resource_name.find(std::string_view(record.resource_name));
      found != state.by_resource_name.end()) {
    found->second.skip.clear();
  }
}

template <class Rows>
void truncate(Rows& rows, std::size_t count) noexcept {
  // Rows already no longer than `count` are left alone, so a second call with the same count
  // changes nothing.
  if (rows.size() > count) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end());
}

}  // namespace

// These lengths are the marks that rollback cuts back to, so rows that existed before the
// transaction are never removed.
AssemblyTransaction::AssemblyTransaction(AssemblyState& state, const TemplateStore& templates)
    : state_(state),
      templates_(templates),
      occurrence_count_(state.occurrences.size()),
      edge_count_(state.edges.size()),
      overlay_count_(state.overlays.size()),
      build_path_count_(state.by_build_path.nodes.size()) {}

AssemblyTransaction::~AssemblyTransaction() {
  // This also runs while an exception unwinds past the transaction, so a batch that throws before
  // commit leaves the state as it found it.
  if (!committed_) rollback();
}

std::uint64_t AssemblyTransaction::intern_build_path(std::uint64_t from, std::string_view segment) {
  return velmora::intern_build_path(state_.by_build_path, from, segment);
}

std::uint64_t AssemblyTransaction::intern_build_path(std::span<const std::string> path) {
  return velmora::intern_build_path(state_.by_build_path, path);
}

std::uint64_t AssemblyTransaction::append_occurrence(std::uint64_t template_id, std::uint64_t build_path_node,
                                                     std::optional<std::uint64_t> parent_occurrence) {
  // The template's records go to the row function, and rollback looks the same template up again
  // to remove the occurrence, which is why `templates` must not change while the transaction is
  // open.
  return append_occurrence_row(state_, template_id, build_path_node, parent_occurrence,
                               templates_[template_id].records);
}

std::uint64_t AssemblyTransaction::append_edge(RecordRef target, std::uint64_t source_occurrence,
                                               std::string_view operation_key, std::int64_t order) {
  return append_edge_row(state_, target, source_occurrence, operation_key, order);
}

std::uint64_t AssemblyTransaction::append_overlay(std::string kind, std::string source_label, RecordRef target,
                                                  std::string_view target_resource_name) {
  // Only identifier overlays can replace an existing binding, so only they are logged; other kinds
  // are pure appends that cutting the overlays back undoes.
  if (kind == kIdentifierOverlayKind) {
    std::optional<std::uint64_t> previous;
    // `previous` is the overlay id bound to this name in this occurrence before the append, if
    // there is one.
    if (auto names = state_.identifier_overlays.find(target.occurrence); names != state_.identifier_overlays.end()) {
      if (auto found = names->second.find(target_resource_name); found != names->second.end()) {
        previous = found->second;
      }
    }
    // Logged first, so that the log needs no room once the change is made.
    binding_changes_.push_back(BindingChange{target.occurrence, std::string(target_resource_name), previous, {}});
    // The row function writes the label entry it displaces into `replaced_label`, which rollback
    // puts back later.
    BindingChange& change = binding_changes_.back();
    const std::uint64_t id = append_overlay_row(state_, std::move(kind), std::move(source_label), target,
                                                target_resource_name, &change.replaced_label);
    // This is set only once the append has returned, so if the append throws, the entry stays
    // unmade and rollback skips it.
    change.made = true;
    return id;
  }
  return append_overlay_row(state_, std::move(kind), std::move(source_label), target, target_resource_name);
}

void AssemblyTransaction::mark_satisfied(RecordRef record) {
  // The entry is pushed before the mark so that the log never needs room after the state has
  // changed.
  newly_satisfied_.push_back(record);
  // When the mark reports false, the entry is dropped, so rollback erases only the marks this
  // transaction made.
  if (!mark_record_satisfied(state_, record)) newly_satisfied_.pop_back();
}

void AssemblyTransaction::rollback() noexcept {
  // Marks and bindings are undone first, while the occurrences and overlays they refer to still
  // exist; the rows are cut back afterwards.
  for (auto it = newly_satisfied_.rbegin(); it != newly_satisfied_.rend(); ++it) {
    state_.satisfied_records.erase(*it);
    const OccurrenceRow& occurrence = state_.occurrences[it->occurrence];
    // The record is open again, so any skip aid that covers it could hide it from searches.
    forget_skips(state_, templates_[occurrence.template_id].records[it->record]);
  }
  for (auto it = binding_changes_.rbegin(); it != binding_changes_.rend(); ++it) {
    // An append that threw left nothing to take back.
    if (!it->made) continue;
    auto names = state_.identifier_overlays.find(it->occurrence);
    if (names == state_.identifier_overlays.end()) continue;
    auto found = names->second.find(it->name);
    if (found == names->second.end()) continue;
    // The binding's label entry is the one this change filed (later changes are taken back already).
    const LabelBindingKey filed{state_.overlays[found->second].source_label, it->occurrence, it->name};
    if (auto entry = state_.identifier_labels.find(filed); entry != state_.identifier_labels.end()) {
      state_.identifier_labels.erase(entry);
    }
    // This puts back the label entry of the binding that was replaced.
    if (!it->replaced_label.empty()) state_.identifier_labels.insert(std::move(it->replaced_label));
    if (it->previous) {
      found->second = *it->previous;
    } else {
      // With no earlier binding, the name goes, and an occurrence left without names loses its map
      // entry too.
      names->second.erase(found);
      if (names->second.empty()) state_.identifier_overlays.erase(names);
    }
  }
  truncate(state_.overlays, overlay_count_);
  truncate(state_.edges, edge_count_);
  // Occurrences are removed from the back one at a time, because each one's index entries are the
  // tails of their lists.
  while (state_.occurrences.size() > occurrence_count_) {
    remove_last_occurrence(state_, templates_[state_.occurrences.back().template_id].records);
  }
  truncate_build_paths(state_.by_build_path, build_path_count_);
}

}  // namespace velmora
