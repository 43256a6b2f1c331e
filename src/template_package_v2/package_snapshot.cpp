/*
 * Builds the package snapshot dict. It first writes the header texts and the three interning
 * tables as lists, then writes one list of row dicts per row table. Each row type has a fill
 * function that writes its fields through a single PackagePyValues, and row_list applies that
 * function to every row. Because the PackagePyValues is shared by all tables, each string and
 * ast-path entry becomes a str only once per call.
 */
#include "template_package_v2/package_snapshot.h"

#include <vector>

#include "binding/binding.h"
#include "pyparse/interrupt_check.h"
#include "template_package_v2/package_py_values.h"
#include "template_package_v2/package_vocabulary.h"

namespace velmora {

using binding::PyRef;
using K = PackageKey;

namespace {

// The snapshot uses lists throughout; tuples are reserved for builder calls.
constexpr auto kList = Sequence::list;

// Row dicts, keys in alphabetical order, ids resolved. Absent optional texts
// are "" for resource names, aliases and sentinel attributes, None elsewhere.

void binding_set_dict(const PackagePyValues& v, PyObject* d, const BindingSetRow& r) {
  v.set_u64(d, K::binding_set_id, r.binding_set_id);
  // `names` holds string ids, and each one is resolved to its str.
  v.set(d, K::names, v.texts(r.names, kList));
}

void locator_dict(const PackagePyValues& v, PyObject* d, const PackageLocatorRow& r) {
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  v.set(d, K::authored_summary, v.text(r.authored_summary));
  v.set_u64(d, K::locator_id, r.locator_id);
  v.set(d, K::materialization_anchor, v.text(r.materialization_anchor));
  // This is None when the locator has no parent.
  v.set_optional_u64(d, K::parent_locator_id, r.parent_locator_id);
  v.set(d, K::role_key, v.text(r.role_key));
}

// `flags` and `operation_key` have fixed values that the row does not store.
void record_dict(const PackagePyValues& v, PyObject* d, const PackageRecordRow& r) {
  // Each record gets its own new empty list, so no two record dicts share a mutable object.
  v.set(d, K::flags, binding::new_list());
  v.set(d, K::inventory_kind, v.text(r.inventory_kind));
  v.set_u64(d, K::locator_id, r.locator_id);
  // The same borrowed "" str is shared by every record and every absent resource name.
  v.set(d, K::operation_key, PyRef::borrow(v.empty_text()));
  v.set(d, K::owner_path, v.segments(r.owner_path, kList));
  // An absent resource name is "", not None.
  v.set(d, K::resource_name, v.optional_text(r.resource_name, v.empty_text()));
  v.set(d, K::semantic_summary, v.text(r.semantic_summary));
  v.set(d, K::surface_key, v.text(r.surface_key));
  v.set_u64(d, K::template_record_id, r.template_record_id);
}

void scope_dict(const PackagePyValues& v, PyObject* d, const ScopeRow& r) {
  // `arguments` and `local_bindings` are binding-set ids, and each is expanded into that set's
  // list of names.
  v.set(d, K::arguments, v.binding_set(r.arguments, kList));
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  v.set(d, K::local_bindings, v.binding_set(r.local_bindings, kList));
  v.set(d, K::owner_path, v.segments(r.owner_path, kList));
  v.set_optional_u64(d, K::parent_scope_id, r.parent_scope_id);
  v.set_u64(d, K::scope_id, r.scope_id);
  v.set(d, K::scope_kind, v.text(r.scope_kind));
  // This is None when the scope has no start line.
  v.set_optional_u64(d, K::start_line, r.start_line);
}

void marker_dict(const PackagePyValues& v, PyObject* d, const MarkerRow& r) {
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  // Flag views become strs through the address-keyed cache of PackagePyValues.
  v.set(d, K::flags, v.flags(r.flags, kList));
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::marker_kind, v.text(r.marker_kind));
  v.set(d, K::operation_key, v.text(r.operation_key));
  v.set(d, K::owner_path, v.segments(r.owner_path, kList));
  v.set(d, K::resource_name, v.optional_text(r.resource_name, v.empty_text()));
  v.set_u64(d, K::scope_id, r.scope_id);
  v.set(d, K::source_name, v.text(r.source_name));
  v.set_u64(d, K::source_order, r.source_order);
  // This is None when the marker has no statement path.
  v.set(d, K::statement_path, v.optional_ast_path(r.statement_path));
}

void pyimport_dict(const PackagePyValues& v, PyObject* d, const PyimportMarkerRow& r) {
  // An absent alias is "", but a missing module path just below is None.
  v.set(d, K::as_name, v.optional_text(r.as_name, v.empty_text()));
  v.set(d, K::flags, v.flags(r.flags, kList));
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::module_path, v.optional_segments(r.module_path, kList));
  v.set(d, K::names, v.texts(r.names, kList));
  v.set_u64(d, K::pyimport_marker_id, r.pyimport_marker_id);
}

void managed_import_dict(const PackagePyValues& v, PyObject* d, const ManagedImportRow& r) {
  v.set(d, K::final_local_name, v.text(r.final_local_name));
  v.set(d, K::flags, v.flags(r.flags, kList));
  v.set_u64(d, K::managed_import_id, r.managed_import_id);
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::module_path, v.optional_segments(r.module_path, kList));
  // Unlike as_name, an absent original symbol is None.
  v.set(d, K::original_symbol, v.optional_text(r.original_symbol, Py_None));
  v.set_u64(d, K::scope_id, r.scope_id);
  v.set_u64(d, K::source_order, r.source_order);
}

void comment_dict(const PackagePyValues& v, PyObject* d, const CommentMarkerRow& r) {
  v.set_u64(d, K::comment_marker_id, r.comment_marker_id);
  v.set(d, K::flags, v.flags(r.flags, kList));
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::payload, v.text(r.payload));
}

void ref_dict(const PackagePyValues& v, PyObject* d, const RefMarkerRow& r) {
  v.set(d, K::context, v.text(r.context));
  v.set(d, K::flags, v.flags(r.flags, kList));
  // This is None when the ref's argument was not a literal dotted path.
  v.set(d, K::literal_path, v.optional_segments(r.literal_path, kList));
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::ref_kind, v.text(r.ref_kind));
  v.set_u64(d, K::ref_marker_id, r.ref_marker_id);
  // An absent sentinel attribute is "".
  v.set(d, K::sentinel_attr, v.optional_text(r.sentinel_attr, v.empty_text()));
}

void unroll_dict(const PackagePyValues& v, PyObject* d, const UnrollMarkerRow& r) {
  v.set(d, K::body_path, v.ast_path(r.body_path));
  v.set(d, K::domain_ast_path, v.ast_path(r.domain_ast_path));
  v.set(d, K::domain_shape, v.text(r.domain_shape));
  v.set(d, K::flags, v.flags(r.flags, kList));
  v.set(d, K::iter_ast_path, v.ast_path(r.iter_ast_path));
  v.set_u64(d, K::marker_id, r.marker_id);
  // Only orelse_path is optional here. Every other ast path in an unroll row must exist, or the
  // `.at` lookup throws.
  v.set(d, K::orelse_path, v.optional_ast_path(r.orelse_path));
  v.set(d, K::statement_path, v.ast_path(r.statement_path));
  v.set(d, K::target_ast_path, v.ast_path(r.target_ast_path));
  // A binding-set id, expanded into its names.
  v.set(d, K::target_bindings, v.binding_set(r.target_bindings, kList));
  v.set_u64(d, K::unroll_marker_id, r.unroll_marker_id);
}

// One dict per row, in id order. The dicts are gathered first: the interrupt
// checks run signal handlers.
template <class Rows, class Fill>
PyRef row_list(const PackagePyValues& v, const Rows& rows, Fill fill) {
  std::vector<PyRef> entries;
  entries.reserve(rows.size());
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  for (const auto& row : rows) {
    interrupts.step();
    PyRef entry = binding::new_dict();
    // `fill` writes into the fresh dict. If a lookup throws, the dicts made so far are released
    // with `entries`.
    fill(v, entry.get(), row);
    entries.push_back(std::move(entry));
  }
  // The list follows the order of the rows container, which is id order.
  return binding::list_of(std::move(entries));
}

}  // namespace

PyRef package_snapshot_dict(const TemplatePackage& package) {
  // Every string and ast-path entry is decoded here, before any output is built.
  const PackagePyValues v(package);
  PyRef snapshot = binding::new_dict();
  PyObject* out = snapshot.get();
  // This is the fixed schema id from package_vocabulary.h, not a value taken from the package.
  binding::dict_set_str(out, "schema", package::kSchema);
  binding::dict_set_object(out, "surface_bundle_signature", package_text(package.surface_bundle_signature));
  binding::dict_set_object(out, "template_key", package_text(package.template_key));
  binding::dict_set_object(out, "source_summary", package_text(package.source_summary));
  // Item i is the str of string id i, a new reference to the object made in `v`. The same object
  // appears again wherever rows use that id.
  binding::dict_set_object(
      out, "string_table",
      make_sequence(package.string_table.size(), kList, [&](std::size_t i) { return v.text(i); }));
  // Each path becomes a new list of segment strs, rebuilt from the segment ids found in the
  // constructor.
  binding::dict_set_object(
      out, "path_table",
      make_sequence(package.path_table.size(), kList, [&](std::size_t i) { return v.segments(i, kList); }));
  binding::dict_set_object(
      out, "ast_path_table",
      make_sequence(package.ast_path_table.size(), kList, [&](std::size_t i) { return v.ast_path(i); }));
  // Binding sets come first among the row tables; the table order below fixes the key order of the
  // snapshot dict.
  binding::dict_set_object(out, "binding_sets", row_list(v, package.binding_sets, binding_set_dict));
  binding::dict_set_object(out, "locators", row_list(v, package.locators, locator_dict));
  binding::dict_set_object(out, "records", row_list(v, package.records, record_dict));
  binding::dict_set_object(out, "scopes", row_list(v, package.scopes, scope_dict));
  binding::dict_set_object(out, "markers", row_list(v, package.markers, marker_dict));
  binding::dict_set_object(out, "pyimport_markers", row_list(v, package.pyimport_markers, pyimport_dict));
  binding::dict_set_object(out, "managed_imports", row_list(v, package.managed_imports, managed_import_dict));
  binding::dict_set_object(out, "comment_markers", row_list(v, package.comment_markers, comment_dict));
  binding::dict_set_object(out, "ref_markers", row_list(v, package.ref_markers, ref_dict));
  binding::dict_set_object(out, "unroll_markers", row_list(v, package.unroll_markers, unroll_dict));
  return snapshot;
}

}  // namespace velmora
