/*
 * Builds the package of a parsed template and turns a compiled package into a stored template.
 * `build_template_package` extracts the inventory records and sets the three header texts,
 * interning them. It then appends the locator and record rows and the scope rows. Next it runs the
 * marker scan, which fills a `MarkerCollector` whose pending pyimports and comments become rows,
 * and it runs the ref scan last. Interning hands out ids on first use, so this order of steps
 * fixes every table's ids. `package_template` moves the finished package behind a shared pointer
 * and fills the stored template's locators and records from its tables.
 */
#include "template_package_v2/package_build.h"

#include <memory>
#include <utility>
#include <vector>

#include "pyparse/interrupt_check.h"
#include "template_extract/inventory_extract.h"
#include "template_extract/template_key.h"
#include "template_package_v2/marker_collector.h"
#include "template_package_v2/marker_scan.h"
#include "template_package_v2/package_interning.h"
#include "template_package_v2/package_vocabulary.h"
#include "template_package_v2/ref_scan.h"
#include "template_package_v2/scope_table.h"

namespace velmora {

namespace {

using OptionalSegments = std::optional<std::span<const std::string_view>>;

// Record i yields locator i and record i, and record i points at locator i. Texts are interned in
// this order: ast path, role key, authored summary, anchor, then surface key, resource name,
// inventory kind, owner path and semantic summary. That order decides their string ids.
void append_inventory_rows(TemplatePackage& package, const std::vector<InventoryRecord>& records) {
  package.locators.reserve(records.size());
  package.records.reserve(records.size());
  // The installed interrupt check runs as rows are stepped and may throw partway through, leaving
  // a half-filled package behind.
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  for (std::size_t i = 0; i < records.size(); ++i) {
    interrupts.step();
    const InventoryRecord& record = records[i];
    PackageLocatorRow locator;
    // `parent_locator_id` is never set here, so every locator keeps its default parent.
    locator.locator_id = i;
    locator.ast_path = intern_ast_path(package, record.ast_path);
    locator.role_key = intern_string(package, record.role_key);
    locator.authored_summary = intern_string(package, record.authored_summary);
    locator.materialization_anchor = intern_string(package, record.materialization_anchor);
    package.locators.push_back(locator);

    PackageRecordRow row;
    row.template_record_id = i;
    row.locator_id = i;
    row.surface_key = intern_string(package, record.surface_key);
    // An empty resource name leaves the optional unset, so the empty text is never interned for
    // it.
    if (!record.resource_name.empty()) row.resource_name = intern_string(package, record.resource_name);
    row.inventory_kind = intern_string(package, record.inventory_kind);
    row.owner_path = intern_path(package, record.code_owner);
    row.semantic_summary = intern_string(package, record.semantic_summary);
    package.records.push_back(row);
  }
}

// Scope ids, parents and start lines are copied as given. Binding sets are sorted and deduplicated
// on intern, so two scopes with the same names in any order share one set id.
void append_scope_rows(TemplatePackage& package, const std::vector<ScopeInfo>& scopes) {
  package.scopes.reserve(scopes.size());
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  for (const ScopeInfo& scope : scopes) {
    interrupts.step();
    ScopeRow row;
    row.scope_id = scope.scope_id;
    row.scope_kind = intern_string(package, scope.scope_kind);
    row.ast_path = intern_ast_path(package, scope.ast_path);
    row.owner_path = intern_path(package, scope.owner_path);
    row.local_bindings = intern_binding_set(package, scope.local_bindings);
    row.arguments = intern_binding_set(package, scope.arguments);
    row.parent_scope_id = scope.parent_scope_id;
    row.start_line = scope.start_line;
    package.scopes.push_back(row);
  }
}

// Each pending pyimport becomes one pyimport row, with its id equal to its index, plus its managed
// imports. If names are listed, there is one per name, with local name and symbol both that name.
// Otherwise, with an alias, there is one named by the alias with no symbol. Otherwise, with a
// one-segment module path, there is one named by that segment. For example, names {"a","b"} give
// two rows, and a path {"x","y"} with no names or alias gives none.
void append_pyimport_rows(TemplatePackage& package, const std::vector<PendingPyimport>& pyimports) {
  for (const PendingPyimport& pending : pyimports) {
    OptionalSegments module_path;
    // The span views the pending entry's own vector, so it stays valid only within this iteration.
    if (pending.module_path) module_path = std::span<const std::string_view>(*pending.module_path);

    PyimportMarkerRow row;
    row.pyimport_marker_id = package.pyimport_markers.size();
    row.marker_id = pending.marker_id;
    if (module_path) row.module_path = intern_path(package, *module_path);
    row.names.reserve(pending.names.size());
    for (std::string_view name : pending.names) row.names.push_back(intern_string(package, name));
    if (pending.as_name) row.as_name = intern_string(package, *pending.as_name);
    row.flags = pending.flags;
    package.pyimport_markers.push_back(std::move(row));

    // Every managed import of one pending pyimport shares its marker id, source order, scope and
    // flags.
    auto managed = [&](std::string_view local_name, std::optional<std::string_view> symbol) {
      append_managed_import(package, pending.marker_id, pending.source_order, pending.scope_id, module_path,
                            local_name, symbol, pending.flags);
    };
    if (!pending.names.empty()) {
      for (std::string_view name : pending.names) managed(name, name);
    } else if (pending.as_name) {
      managed(*pending.as_name, std::nullopt);
    } else if (pending.module_path && pending.module_path->size() == 1) {
      managed(pending.module_path->front(), std::nullopt);
    }
  }
}

// Comment rows take their ids in collector order and carry their marker id, so they point back at
// rows the marker scan appended.
void append_comment_rows(TemplatePackage& package, const std::vector<PendingComment>& comments) {
  for (const PendingComment& pending : comments) {
    CommentMarkerRow row;
    row.comment_marker_id = package.comment_markers.size();
    row.marker_id = pending.marker_id;
    row.payload = intern_string(package, pending.payload);
    // Every comment gets the same two flags, whatever its payload.
    row.flags = {package::flag::kStripForExecutable, package::flag::kPreserveForCommentedSource};
    package.comment_markers.push_back(std::move(row));
  }
}

}  // namespace

TemplatePackage build_template_package(std::string_view source, const pyparse::Module& module,
                                       const SourceLineIndex& lines, std::uint32_t line_number,
                                       std::string_view bundle_signature) {
  // The inventory is extracted first because the summary needs its record count.
  const std::vector<InventoryRecord> records = inventory_extract(module, lines, line_number);

  TemplatePackage package;
  package.surface_bundle_signature = bundle_signature;
  package.template_key = template_key_for_source(source);
  package.source_summary = template_source_summary(line_number, records.size());
  // The header texts are interned before any row text, so they take the first string ids that are
  // still unused.
  intern_string(package, package.surface_bundle_signature);
  intern_string(package, package.template_key);
  intern_string(package, package.source_summary);

  append_inventory_rows(package, records);

  // Scopes must exist before the marker scan, which places each marker in its innermost scope and
  // stores that scope's id and owner path.
  const std::vector<ScopeInfo> scopes = collect_module_scopes(module.body, lines, line_number);
  append_scope_rows(package, scopes);

  MarkerCollector collector;
  // Marker ids follow walk order. Pyimport and comment rows are appended only after the whole
  // scan, so they can name any marker id.
  scan_module_markers(module.body, scopes, package, collector);
  append_pyimport_rows(package, collector.pending_pyimports);
  append_comment_rows(package, collector.pending_comments);

  // The ref scan adds no marker rows and finds the marker row of each call it meets, so every
  // marker row must already be present.
  scan_module_refs(module.body, package);
  return package;
}

NativeTemplate package_template(CompiledTemplatePackage compiled, std::uint64_t locator_base) {
  // The package is moved behind a shared pointer first. `p` reads it through that pointer, which
  // stays valid after the pointer itself is moved into `stored` below.
  auto package = std::make_shared<const TemplatePackage>(std::move(compiled.package));
  const TemplatePackage& p = *package;
  NativeTemplate stored;
  stored.template_key = p.template_key;
  stored.source_summary = p.source_summary;
  stored.locators.reserve(p.locators.size());
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  for (const PackageLocatorRow& row : p.locators) {
    interrupts.step();
    TemplateLocator& locator = stored.locators.emplace_back();
    // The parent id is carried over exactly as the row holds it.
    locator.parent_locator_id = row.parent_locator_id;
    locator.ast_path = p.ast_path_at(row.ast_path);
    locator.authored_summary = p.string_at(row.authored_summary);
    locator.materialization_anchor = p.string_at(row.materialization_anchor);
    locator.role_key = p.string_at(row.role_key);
  }
  stored.records.reserve(p.records.size());
  for (const PackageRecordRow& row : p.records) {
    interrupts.step();
    TemplateRecord& record = stored.records.emplace_back();
    // The interned owner path is resolved back to its segments and copied into the record.
    const std::vector<std::string_view>& owner = p.path_at(row.owner_path);
    record.code_owner.assign(owner.begin(), owner.end());
    record.inventory_kind = p.string_at(row.inventory_kind);
    if (row.resource_name) record.resource_name = p.string_at(*row.resource_name);
    record.semantic_summary = p.string_at(row.semantic_summary);
    record.surface_key = p.string_at(row.surface_key);
    record.locator_id = row.locator_id;
  }
  // The package, tree and line table are kept whole beside the copied locators and records.
  stored.package_v2 = std::move(package);
  stored.parser_ir = std::make_shared<const pyparse::Module>(std::move(compiled.module));
  stored.source_lines = std::make_shared<const SourceLineIndex>(std::move(compiled.lines));
  stored.locator_base = locator_base;
  return stored;
}

}  // namespace velmora
