/*
 * Interns texts, ast paths, owner paths and binding sets into a package's tables. It appends
 * marker, ref and managed-import rows, and it indexes marker rows for lookup. Each table pairs a
 * vector, where an id is the position, with a lookup from value to id. A value is stored only on a
 * miss, so ids follow first use. Path and binding-set entries are built from views of the string
 * table, so interning one also interns its segments or names. `MarkerRowIndex` is a sorted copy of
 * the marker rows' (name id, path id, marker id) triples taken at construction.
 */
#include "template_package_v2/package_interning.h"

#include <algorithm>
#include <tuple>

#include "binding/errors.h"

namespace velmora {

namespace {

// The probe's hash is computed once and reused when adding the new id. For example, interning "a",
// "b", "a" into an empty table yields 0, 1, 0.
std::uint64_t intern_text(TextArena& texts, std::vector<std::string_view>& table, TextLookup& lookup,
                          std::string_view text) {
  const TextLookup::Probe probe = lookup.find(table, text);
  if (probe.id) return *probe.id;
  const std::uint64_t id = table.size();
  // The table keeps the view the arena's `store` returns for the text, not the caller's view.
  table.push_back(texts.store(text));
  lookup.add(probe.hash, id);
  return id;
}

template <class Segments>
std::uint64_t intern_path_of(TemplatePackage& package, const Segments& segments) {
  // A known path returns its id without interning its segments again.
  if (auto found = package.path_lookup.find(segments); found != package.path_lookup.end()) {
    return found->second;
  }
  // Each segment is a string entry: the path views those.
  std::vector<std::string_view> entry;
  entry.reserve(segments.size());
  // Each entry views the string table's text for the segment rather than the caller's segment
  // storage, and its segments are interned before the path takes its id.
  for (const auto& segment : segments) entry.push_back(package.string_at(intern_string(package, segment)));
  // The new path's id is the table size before the push, matching its position.
  const std::uint64_t id = package.path_table.size();
  package.path_table.push_back(entry);
  package.path_lookup.emplace(std::move(entry), id);
  return id;
}

}  // namespace

std::uint64_t intern_string(TemplatePackage& package, std::string_view text) {
  return intern_text(package.texts, package.string_table, package.string_lookup, text);
}

std::uint64_t intern_ast_path(TemplatePackage& package, std::string_view path) {
  return intern_text(package.texts, package.ast_path_table, package.ast_path_lookup, path);
}

std::uint64_t intern_path(TemplatePackage& package, std::span<const std::string_view> segments) {
  return intern_path_of(package, segments);
}

// This overload takes owned segments, such as scope owner paths; both overloads share one lookup
// and so yield the same id for equal segments.
std::uint64_t intern_path(TemplatePackage& package, std::span<const std::string> segments) {
  return intern_path_of(package, segments);
}

std::uint64_t intern_binding_set(TemplatePackage& package, std::span<const std::string_view> names) {
  // The set is normalised first, so {"b","a","b"} and {"a","b"} both become ["a","b"] and share
  // one id.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (auto found = package.binding_set_lookup.find(sorted); found != package.binding_set_lookup.end()) {
    return found->second;
  }
  BindingSetRow row;
  row.binding_set_id = package.binding_sets.size();
  row.names.reserve(sorted.size());
  std::vector<std::string_view> key;
  key.reserve(sorted.size());
  for (std::string_view name : sorted) {
    row.names.push_back(intern_string(package, name));
    // The lookup key views the string table's copies of the names, like the entries of the path
    // table.
    key.push_back(package.string_at(row.names.back()));
  }
  const std::uint64_t id = row.binding_set_id;
  package.binding_sets.push_back(std::move(row));
  package.binding_set_lookup.emplace(std::move(key), id);
  return id;
}

std::uint64_t append_marker(TemplatePackage& package, std::uint64_t source_order,
                            std::string_view marker_kind, std::string_view source_name,
                            std::string_view ast_path, std::string_view statement_path,
                            const ScopeInfo& scope, std::string_view resource_name, FlagList flags) {
  MarkerRow row;
  // The marker id is the table size before the push, so ids run 0, 1, 2 in append order.
  row.marker_id = package.markers.size();
  row.marker_kind = intern_string(package, marker_kind);
  row.source_name = intern_string(package, source_name);
  row.operation_key = row.source_name;  // the same text: interning it again yields this id
  // The owner path comes from the innermost scope, not from the site itself.
  row.owner_path = intern_path(package, scope.owner_path);
  row.ast_path = intern_ast_path(package, ast_path);
  row.statement_path = intern_ast_path(package, statement_path);
  // An empty resource name leaves the field unset and interns nothing.
  if (!resource_name.empty()) row.resource_name = intern_string(package, resource_name);
  row.scope_id = scope.scope_id;
  row.source_order = source_order;
  row.flags = std::move(flags);
  package.markers.push_back(std::move(row));
  return package.markers.back().marker_id;
}

std::uint64_t append_ref_marker(TemplatePackage& package, std::uint64_t marker_id, std::string_view ref_kind,
                                std::string_view context, std::string_view sentinel_attr,
                                std::optional<std::span<const std::string_view>> literal_path,
                                FlagList flags) {
  RefMarkerRow row;
  row.ref_marker_id = package.ref_markers.size();
  row.marker_id = marker_id;
  row.ref_kind = intern_string(package, ref_kind);
  row.context = intern_string(package, context);
  // An empty sentinel attribute leaves the field unset; an absent literal path leaves its field
  // unset too.
  if (!sentinel_attr.empty()) row.sentinel_attr = intern_string(package, sentinel_attr);
  if (literal_path) row.literal_path = intern_path(package, *literal_path);
  row.flags = std::move(flags);
  package.ref_markers.push_back(std::move(row));
  return package.ref_markers.back().ref_marker_id;
}

std::uint64_t append_managed_import(TemplatePackage& package, std::uint64_t marker_id,
                                    std::uint64_t source_order, std::uint64_t scope_id,
                                    std::optional<std::span<const std::string_view>> module_path,
                                    std::string_view final_local_name,
                                    std::optional<std::string_view> original_symbol, FlagList flags) {
  ManagedImportRow row;
  // Managed import ids are positions in their table, independent of the marker ids they reference.
  row.managed_import_id = package.managed_imports.size();
  row.marker_id = marker_id;
  row.source_order = source_order;
  row.scope_id = scope_id;
  if (module_path) row.module_path = intern_path(package, *module_path);
  row.final_local_name = intern_string(package, final_local_name);
  if (original_symbol) row.original_symbol = intern_string(package, *original_symbol);
  row.flags = std::move(flags);
  package.managed_imports.push_back(std::move(row));
  return package.managed_imports.back().managed_import_id;
}

// Marker rows are appended in ascending marker id. The stable sort by (name id, path id) therefore
// keeps ascending ids within each group, which makes `lower_bound` land on the lowest one.
MarkerRowIndex::MarkerRowIndex(const TemplatePackage& package) : package_(package) {
  rows_.reserve(package.markers.size());
  for (const MarkerRow& row : package.markers)
    rows_.push_back({row.source_name, row.ast_path, row.marker_id});
  // Stable: among rows of one name and path the lowest id stays first.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.source_name, a.ast_path) < std::tie(b.source_name, b.ast_path);
  });
}

std::uint64_t MarkerRowIndex::find_marker_id(std::string_view source_name, std::string_view ast_path) const {
  // The texts are looked up without interning, since the package is const. A text missing from
  // either table means that no row can match.
  const auto name = package_.string_lookup.find(package_.string_table, source_name).id;
  const auto path = package_.ast_path_lookup.find(package_.ast_path_table, ast_path).id;
  if (name && path) {
    // The marker id in the key is ignored, because the comparator looks only at name and path.
    const Entry key{*name, *path, 0};
    auto found = std::lower_bound(rows_.begin(), rows_.end(), key, [](const Entry& a, const Entry& b) {
      return std::tie(a.source_name, a.ast_path) < std::tie(b.source_name, b.ast_path);
    });
    // `lower_bound` gives the first entry not below the key, so both ids must still be compared to
    // confirm a match.
    if (found != rows_.end() && found->source_name == *name && found->ast_path == *path)
      return found->marker_id;
  }
  throw SchemaError(std::string("native package marker row is missing for ")
                        .append(source_name)
                        .append(" at ")
                        .append(ast_path));
}

}  // namespace velmora
