// Changes to one assembly state that stand or fall together. A request batch
// makes all its changes through one transaction; unless it commits, the
// transaction takes every change back when it ends, leaving the rows, the six
// indexes, the satisfied marks and the identifier bindings exactly as they were.
//
// Taking back is cheap because everything only grows: rows and index lists are
// cut back to their lengths at the start (the entries of the occurrences made
// since are the tails of their lists), and the two changes that are not
// appends, satisfied marks and identifier bindings (with their label entries),
// are logged as they happen.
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

class AssemblyTransaction {
 public:
  // `templates` must not change while the transaction is open.
  AssemblyTransaction(AssemblyState& state, const TemplateStore& templates);
  AssemblyTransaction(const AssemblyTransaction&) = delete;
  AssemblyTransaction& operator=(const AssemblyTransaction&) = delete;
  ~AssemblyTransaction();

  // As the row operations of assembly_rows.h, logged.
  std::uint64_t intern_build_path(std::uint64_t from, std::string_view segment);
  std::uint64_t intern_build_path(std::span<const std::string> path);
  std::uint64_t append_occurrence(std::uint64_t template_id, std::uint64_t build_path_node,
                                  std::optional<std::uint64_t> parent_occurrence);
  std::uint64_t append_edge(RecordRef target, std::uint64_t source_occurrence, std::string_view operation_key,
                            std::int64_t order);
  std::uint64_t append_overlay(std::string kind, std::string source_label, RecordRef target,
                               std::string_view target_resource_name);
  void mark_satisfied(RecordRef record);

  // Keeps the changes.
  void commit() noexcept { committed_ = true; }

 private:
  struct BindingChange {
    std::uint64_t occurrence;
    std::string name;
    std::optional<std::uint64_t> previous;  // the overlay id it replaced
    IdentifierLabelIndex::node_type replaced_label;  // the label entry of `previous`, to put back
    bool made = false;  // false while (or when) the append has not happened
  };

  void rollback() noexcept;

  AssemblyState& state_;
  const TemplateStore& templates_;
  std::size_t occurrence_count_;
  std::size_t edge_count_;
  std::size_t overlay_count_;
  std::size_t build_path_count_;
  std::vector<RecordRef> newly_satisfied_;
  std::vector<BindingChange> binding_changes_;
  bool committed_ = false;
};

}  // namespace velmora
