#include "template_package_v2/package_snapshot.h"

#include "binding/binding.h"
#include "template_package_v2/package_py_values.h"
#include "template_package_v2/package_vocabulary.h"

namespace velmora {

using binding::checked;
using binding::PyRef;
using K = PackageKey;

namespace {

constexpr auto kList = PackagePyValues::Sequence::list;

// One dict per row, in id order, filled by `fill(dict, row)`.
template <class Rows, class Fill>
PyRef row_list(const Rows& rows, Fill&& fill) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyRef entry = binding::new_dict();
    fill(entry.get(), rows[i]);
    binding::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release()));
  }
  return list;
}

PyRef str_table(const PackagePyValues& v, std::size_t size,
                PyRef (PackagePyValues::*entry)(std::uint64_t) const) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(size)));
  for (std::size_t i = 0; i < size; ++i) {
    binding::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), (v.*entry)(i).release()));
  }
  return list;
}

}  // namespace

PyRef package_snapshot_dict(const TemplatePackage& package) {
  const PackagePyValues v(package);
  PyObject* none = Py_None;
  PyObject* empty = v.empty_text();
  PyRef snapshot = binding::new_dict();
  PyObject* out = snapshot.get();
  binding::dict_set_str(out, "schema", package::kSchema);
  binding::dict_set_object(out, "surface_bundle_signature", package_text(package.surface_bundle_signature));
  binding::dict_set_object(out, "template_key", package_text(package.template_key));
  binding::dict_set_object(out, "source_summary", package_text(package.source_summary));
  binding::dict_set_object(out, "string_table",
                           str_table(v, package.string_table.size(), &PackagePyValues::text));
  {
    PyRef paths = checked(PyList_New(static_cast<Py_ssize_t>(package.path_table.size())));
    for (std::size_t i = 0; i < package.path_table.size(); ++i) {
      binding::check_status(
          PyList_SetItem(paths.get(), static_cast<Py_ssize_t>(i), v.segments(i, kList).release()));
    }
    binding::dict_set_object(out, "path_table", std::move(paths));
  }
  binding::dict_set_object(out, "ast_path_table",
                           str_table(v, package.ast_path_table.size(), &PackagePyValues::ast_path));

  binding::dict_set_object(out, "binding_sets",
                           row_list(package.binding_sets, [&](PyObject* d, const BindingSetRow& r) {
                             v.set_u64(d, K::binding_set_id, r.binding_set_id);
                             v.set(d, K::names, v.texts(r.names, kList));
                           }));
  binding::dict_set_object(out, "locators",
                           row_list(package.locators, [&](PyObject* d, const PackageLocatorRow& r) {
                             v.set(d, K::ast_path, v.ast_path(r.ast_path));
                             v.set(d, K::authored_summary, v.text(r.authored_summary));
                             v.set_u64(d, K::locator_id, r.locator_id);
                             v.set(d, K::materialization_anchor, v.text(r.materialization_anchor));
                             v.set_optional_u64(d, K::parent_locator_id, r.parent_locator_id);
                             v.set(d, K::role_key, v.text(r.role_key));
                           }));
  binding::dict_set_object(out, "records",
                           row_list(package.records, [&](PyObject* d, const PackageRecordRow& r) {
                             v.set(d, K::flags, binding::new_list());
                             v.set(d, K::inventory_kind, v.text(r.inventory_kind));
                             v.set_u64(d, K::locator_id, r.locator_id);
                             v.set(d, K::operation_key, PyRef::borrow(empty));
                             v.set(d, K::owner_path, v.segments(r.owner_path, kList));
                             v.set(d, K::resource_name, v.optional_text(r.resource_name, empty));
                             v.set(d, K::semantic_summary, v.text(r.semantic_summary));
                             v.set(d, K::surface_key, v.text(r.surface_key));
                             v.set_u64(d, K::template_record_id, r.template_record_id);
                           }));
  binding::dict_set_object(out, "scopes", row_list(package.scopes, [&](PyObject* d, const ScopeRow& r) {
                             v.set(d, K::arguments, v.binding_set(r.arguments, kList));
                             v.set(d, K::ast_path, v.ast_path(r.ast_path));
                             v.set(d, K::local_bindings, v.binding_set(r.local_bindings, kList));
                             v.set(d, K::owner_path, v.segments(r.owner_path, kList));
                             v.set_optional_u64(d, K::parent_scope_id, r.parent_scope_id);
                             v.set_u64(d, K::scope_id, r.scope_id);
                             v.set(d, K::scope_kind, v.text(r.scope_kind));
                             v.set_optional_u64(d, K::start_line, r.start_line);
                           }));
  binding::dict_set_object(out, "markers", row_list(package.markers, [&](PyObject* d, const MarkerRow& r) {
                             v.set(d, K::ast_path, v.ast_path(r.ast_path));
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::marker_kind, v.text(r.marker_kind));
                             v.set(d, K::operation_key, v.text(r.operation_key));
                             v.set(d, K::owner_path, v.segments(r.owner_path, kList));
                             v.set(d, K::resource_name, v.optional_text(r.resource_name, empty));
                             v.set_u64(d, K::scope_id, r.scope_id);
                             v.set(d, K::source_name, v.text(r.source_name));
                             v.set_u64(d, K::source_order, r.source_order);
                             v.set(d, K::statement_path, v.optional_ast_path(r.statement_path));
                           }));
  binding::dict_set_object(out, "pyimport_markers",
                           row_list(package.pyimport_markers, [&](PyObject* d, const PyimportMarkerRow& r) {
                             v.set(d, K::as_name, v.optional_text(r.as_name, empty));
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::module_path, v.optional_segments(r.module_path, kList));
                             v.set(d, K::names, v.texts(r.names, kList));
                             v.set_u64(d, K::pyimport_marker_id, r.pyimport_marker_id);
                           }));
  binding::dict_set_object(out, "managed_imports",
                           row_list(package.managed_imports, [&](PyObject* d, const ManagedImportRow& r) {
                             v.set(d, K::final_local_name, v.text(r.final_local_name));
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set_u64(d, K::managed_import_id, r.managed_import_id);
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::module_path, v.optional_segments(r.module_path, kList));
                             v.set(d, K::original_symbol, v.optional_text(r.original_symbol, none));
                             v.set_u64(d, K::scope_id, r.scope_id);
                             v.set_u64(d, K::source_order, r.source_order);
                           }));
  binding::dict_set_object(out, "comment_markers",
                           row_list(package.comment_markers, [&](PyObject* d, const CommentMarkerRow& r) {
                             v.set_u64(d, K::comment_marker_id, r.comment_marker_id);
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::payload, v.text(r.payload));
                           }));
  binding::dict_set_object(out, "ref_markers",
                           row_list(package.ref_markers, [&](PyObject* d, const RefMarkerRow& r) {
                             v.set(d, K::context, v.text(r.context));
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set(d, K::literal_path, v.optional_segments(r.literal_path, kList));
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::ref_kind, v.text(r.ref_kind));
                             v.set_u64(d, K::ref_marker_id, r.ref_marker_id);
                             v.set(d, K::sentinel_attr, v.optional_text(r.sentinel_attr, empty));
                           }));
  binding::dict_set_object(out, "unroll_markers",
                           row_list(package.unroll_markers, [&](PyObject* d, const UnrollMarkerRow& r) {
                             v.set(d, K::body_path, v.ast_path(r.body_path));
                             v.set(d, K::domain_ast_path, v.ast_path(r.domain_ast_path));
                             v.set(d, K::domain_shape, v.text(r.domain_shape));
                             v.set(d, K::flags, v.flags(r.flags, kList));
                             v.set(d, K::iter_ast_path, v.ast_path(r.iter_ast_path));
                             v.set_u64(d, K::marker_id, r.marker_id);
                             v.set(d, K::orelse_path, v.optional_ast_path(r.orelse_path));
                             v.set(d, K::statement_path, v.ast_path(r.statement_path));
                             v.set(d, K::target_ast_path, v.ast_path(r.target_ast_path));
                             v.set(d, K::target_bindings, v.binding_set(r.target_bindings, kList));
                             v.set_u64(d, K::unroll_marker_id, r.unroll_marker_id);
                           }));
  return snapshot;
}

}  // namespace velmora
