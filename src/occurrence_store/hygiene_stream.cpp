/*
 * Builds the hygiene stream of an assembly state by running one HygieneBuilder through four passes
 * in a fixed order: root imports, block-splice edges, the boundary markers of live occurrences,
 * then the closing gate. Each pass appends entries to a single stream. What each pass reads of a
 * placed template (its package, module-scope names, boundary markers and capable record ids) is
 * worked out the first time that template id is seen and cached in facts_. Receiving scopes are
 * cached per (template id, record) in the same way. Name collisions are found as sorted
 * intersections of binding names.
 */
#include "occurrence_store/hygiene_stream.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/operation_keys.h"
#include "occurrence_store/record_state_walk.h"
#include "template_package_v2/template_package.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {
namespace {

using Names = std::vector<std::string_view>;

// Both sorted in byte order; so is the result.
Names intersection(const Names& left, const Names& right) {
  Names common;
  // std::set_intersection needs both inputs sorted, or it misses matches; for example
  // {"a","b","c"} and {"b","c","d"} give {"b","c"}.
  std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(common));
  return common;
}

// The operation key of a boundary marker, or empty for any other marker.
std::string_view boundary_operation_key(std::string_view source_name) {
  // Keep has its own key, while export, import and pass share the strip key; the empty result for
  // every other marker is what makes template_facts skip it.
  if (source_name == marker::kKeep) return operation_key::kKeepName;
  if (source_name == marker::kExport || source_name == marker::kImport || source_name == marker::kPass) {
    return operation_key::kStripMarker;
  }
  return {};
}

// Rows of a package sit at the position of their own id.
template <class Row>
const Row* row_at(const std::vector<Row>& rows, std::uint64_t id) {
  // An out-of-range id yields null rather than a throw, so each caller chooses between skipping
  // the row and raising.
  return id < rows.size() ? &rows[id] : nullptr;
}

Names scope_bindings(const TemplatePackage& package, std::uint64_t scope_id) {
  const ScopeRow* scope = row_at(package.scopes, scope_id);
  // A scope id with no row binds nothing, so it can collide with nothing.
  return scope ? binding_set_strs(package, scope->local_bindings) : Names{};
}

// What the stream reads of one placed template, worked out once per template.
struct TemplateFacts {
  struct Marker {
    std::string_view operation_key;
    std::string_view source_name;
    std::string_view name;
    std::uint64_t scope_id = 0;
  };
  std::uint64_t record_count = 0;            // the template's records, each filed once per occurrence
  const TemplatePackage* package = nullptr;  // null: registered without one
  Names module_scope_names;                  // the module scope's bindings, byte order
  std::vector<Marker> boundary_markers;      // in row order
  std::vector<std::uint64_t> capable_records;  // template record ids, ascending
};

TemplateFacts template_facts(const NativeTemplate& placed) {
  TemplateFacts facts;
  facts.record_count = placed.records.size();
  // A template without a package files capable records by their index in placed.records, and has
  // no module-scope names and no markers.
  const TemplatePackage* package = placed.package_v2.get();
  if (!package) {
    for (std::size_t r = 0; r < placed.records.size(); ++r) {
      if (is_capable_inventory_kind(placed.records[r].inventory_kind)) facts.capable_records.push_back(r);
    }
    return facts;
  }
  facts.package = package;
  // Scope 0 is read as the module scope; root and edge collisions are both checked against these
  // names.
  facts.module_scope_names = scope_bindings(*package, 0);
  for (const MarkerRow& row : package->markers) {
    const std::string_view source_name = package->string_at(row.source_name);
    const std::string_view key = boundary_operation_key(source_name);
    if (key.empty()) continue;
    // A marker with no resource name carries an empty view, which the plan writes out as "".
    const std::string_view name = row.resource_name ? package->string_at(*row.resource_name) : std::string_view{};
    facts.boundary_markers.push_back({key, source_name, name, row.scope_id});
  }
  for (const PackageRecordRow& row : package->records) {
    // Here the ids come from the package rows' template_record_id, in package row order, so they
    // may exceed record_count; add_gate handles that case.
    if (is_capable_inventory_kind(package->string_at(row.inventory_kind))) {
      facts.capable_records.push_back(row.template_record_id);
    }
  }
  return facts;
}

// The scope around a block hole and the names it binds.
struct ReceivingScope {
  std::optional<std::uint64_t> scope_id;
  Names names;
};

ReceivingScope receiving_scope(const TemplatePackage& package, std::uint64_t record) {
  const PackageRecordRow* row = row_at(package.records, record);
  const PackageLocatorRow* locator = row ? row_at(package.locators, row->locator_id) : nullptr;
  // A missing record row and a missing locator row raise the same error.
  if (!locator) throw SchemaError("target record locator is missing");
  // A hole marker's locator ends in "/value": the statement is its parent.
  std::string_view statement = package.ast_path_at(locator->ast_path);
  constexpr std::string_view kValueField = "/value";
  // Stripping the suffix turns a path like "a/b/value" into "a/b", so the enclosing-scope search
  // starts from the statement and not from the hole's value.
  if (statement.ends_with(kValueField)) statement.remove_suffix(kValueField.size());
  ReceivingScope scope;
  // If no scope encloses the statement, scope_id stays empty and names stay empty, so no collision
  // is reported for this hole.
  scope.scope_id = package_find_enclosing_scope(package, statement);
  if (scope.scope_id) scope.names = scope_bindings(package, *scope.scope_id);
  return scope;
}

class HygieneBuilder {
 public:
  HygieneBuilder(const EngineState& engine, const AssemblyState& state) : engine_(engine), state_(state) {}

  // The call order here is the order of entries in the stream, and the gate always comes last;
  // call build once per builder, since it moves stream_ out.
  HygieneStream build(std::optional<std::uint64_t> root) {
    if (root) add_root_part(*root);
    add_edge_collisions();
    add_boundary_markers();
    add_gate(root);
    return std::move(stream_);
  }

 private:
  const TemplateFacts& facts_of(std::uint64_t occurrence) {
    // The occurrence index is checked before indexing; the template id is then resolved only on
    // the first visit to that template.
    if (occurrence >= state_.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    const std::uint64_t template_id = state_.occurrences[occurrence].template_id;
    auto found = facts_.find(template_id);
    if (found == facts_.end()) {
      const NativeTemplate& placed = resolve_template_row(engine_, template_id);
      // facts_ is an unordered_map, whose element references stay valid across later inserts, so
      // callers may keep the returned reference while calling facts_of again.
      found = facts_.emplace(template_id, template_facts(placed)).first;
    }
    return found->second;
  }

  void append(std::string_view operation_key, std::uint64_t scope_id, std::optional<RecordRef> record,
              HygieneCaptures captures) {
    stream_.entries.push_back({operation_key, record, scope_id, std::move(captures)});
  }

  void add_root_part(std::uint64_t root) {
    const TemplatePackage* package = facts_of(root).package;
    if (!package) return;
    std::vector<ManagedImportRequest> requests;
    for (const ManagedImportRow& row : package->managed_imports) {
      // Imports without a module path are dropped, which keeps ManagedImportRequest::module_path
      // non-null.
      if (!row.module_path) continue;
      std::optional<std::string_view> symbol;
      if (row.original_symbol) symbol = package->string_at(*row.original_symbol);
      requests.push_back({package->string_at(row.final_local_name), &package->path_at(*row.module_path), symbol,
                          root});
    }
    // With no requests there is neither a rename step nor an import step, and managed_import_count
    // stays 0.
    if (requests.empty()) return;
    Names local_names;
    for (const ManagedImportRequest& request : requests) local_names.push_back(request.final_local_name);
    std::sort(local_names.begin(), local_names.end());
    // Duplicates are removed because set_intersection keeps repeats; two imports both named "x"
    // must report "x" only once.
    local_names.erase(std::unique(local_names.begin(), local_names.end()), local_names.end());
    Names colliding = intersection(local_names, facts_of(root).module_scope_names);
    if (!colliding.empty()) {
      // The rename step goes before the import requests, at scope 0 and with no record.
      append(operation_key::kRenameIfCollides, 0, std::nullopt, RootCollision{std::move(colliding), root});
    }
    for (ManagedImportRequest& request : requests) {
      append(operation_key::kManagedImportRequest, 0, std::nullopt, std::move(request));
    }
    // The vector keeps its size after its elements are moved from, so this is the number of
    // requests appended.
    stream_.managed_import_count = requests.size();
  }

  // Many edges fill the same hole record of the same template.
  const ReceivingScope& receiving_scope_of(RecordRef target, const TemplatePackage& package) {
    // The key is the template id rather than the occurrence, so every occurrence of one template
    // shares the scope worked out for that hole.
    const std::pair key{state_.occurrences[target.occurrence].template_id, target.record};
    auto found = receiving_.find(key);
    // std::map nodes are stable, so the returned reference survives later inserts.
    if (found == receiving_.end()) found = receiving_.emplace(key, receiving_scope(package, target.record)).first;
    return found->second;
  }

  void add_edge_collisions() {
    for (const EdgeRow& edge : state_.edges) {
      // Only block-splice edges can bring module-level names into a receiving scope.
      if (edge.operation_key != operation_key::kSpliceBodyAtMarker) continue;
      const TemplateFacts& source = facts_of(edge.source_occurrence);
      // Either side lacking a package has no scope data, so the edge gives no step.
      if (!source.package) continue;
      const TemplatePackage* target_package = facts_of(edge.target.occurrence).package;
      if (!target_package) continue;
      const ReceivingScope& receiving = receiving_scope_of(edge.target, *target_package);
      Names colliding = intersection(receiving.names, source.module_scope_names);
      if (colliding.empty()) continue;
      // With no enclosing scope the step is filed under scope 0.
      append(operation_key::kRenameIfCollides, receiving.scope_id.value_or(0), edge.target,
             EdgeCollision{std::move(colliding), edge.source_occurrence});
      // Edge collisions share the boundary_marker_count with the markers themselves.
      ++stream_.boundary_marker_count;
    }
  }

  void add_boundary_markers() {
    for (std::uint64_t o = 0; o < state_.occurrences.size(); ++o) {
      // Dead occurrences give no markers, while the gate still counts their records.
      if (!state_.occurrences[o].live) continue;
      for (const TemplateFacts::Marker& marker : facts_of(o).boundary_markers) {
        append(marker.operation_key, marker.scope_id, std::nullopt, BoundaryMarker{marker.source_name, marker.name, o});
        ++stream_.boundary_marker_count;
      }
    }
  }

  // The live count covers what by_build_path lists: every record of every
  // occurrence, taken here occurrence by occurrence in ascending order.
  void add_gate(std::optional<std::uint64_t> root) {
    HygieneGate gate;
    gate.root_occurrence = root;
    gate.satisfied_record_count = state_.satisfied_records.size();
    RecordStateWalk record_states(state_);
    // The buffer is reused for every occurrence; assign resizes it to that template's record count
    // and zeroes it.
    std::vector<char> open;  // by record of the current occurrence
    for (std::uint64_t o = 0; o < state_.occurrences.size(); ++o) {
      const TemplateFacts& facts = facts_of(o);
      open.assign(facts.record_count, 0);
      for (std::uint64_t r = 0; r < facts.record_count; ++r) {
        open[r] = record_states.is_open(RecordRef{o, r});
        // live_record_count counts the open records; for example, 4 records of which 3 are open
        // add 3.
        gate.live_record_count += open[r];
      }
      // This counts every capable record, open or not; a template with 3 capable records placed
      // twice adds 6.
      gate.unresolved_capable_record_count += facts.capable_records.size();
      for (const std::uint64_t record : facts.capable_records) {
        // A capable id at or past record_count (possible with package rows) is asked of the state
        // directly instead of the buffer.
        const bool is_open = record < open.size() ? open[record] : record_is_open(state_, RecordRef{o, record});
        gate.unresolved_live_record_count += is_open ? 1 : 0;
      }
    }
    // The gate is appended even when there is no root and no other step.
    append(operation_key::kGateNoUnresolved, 0, std::nullopt, gate);
  }

  const EngineState& engine_;
  const AssemblyState& state_;
  // Filled lazily by facts_of.
  std::unordered_map<std::uint64_t, TemplateFacts> facts_;  // by template id
  // Filled lazily by receiving_scope_of.
  std::map<std::pair<std::uint64_t, std::uint64_t>, ReceivingScope> receiving_;  // by (template id, record)
  HygieneStream stream_;
};

}  // namespace

bool is_capable_inventory_kind(std::string_view inventory_kind) {
  // For example, "hole.block" and "x.demand" qualify, while "production.x" does not.
  return inventory_kind.starts_with("hole.") || inventory_kind.ends_with(".demand") ||
         inventory_kind == kind::kExternalBind;
}

HygieneStream build_hygiene_stream(const EngineState& engine, const AssemblyState& state,
                                   std::optional<std::uint64_t> root) {
  return HygieneBuilder(engine, state).build(root);
}

}  // namespace velmora
