/*
 * Lowers a stored template's package into an object of a builder class. It imports the builder
 * module and constructs the builder with the three header texts as keywords. It then calls one
 * `add_*` method per row, table by table: locators, records, scopes, markers, pyimports, comments,
 * refs and unrolls. Each `*_keywords` function turns one row into a keywords dict, with
 * `PackagePyValues` resolving its interned ids through the package. The finished builder is
 * returned to the caller as is.
 */
#include "template_package_v2/package_lowering.h"

#include <memory>

#include "binding/binding.h"
#include "template_package_v2/package_compiler.h"
#include "template_package_v2/package_py_values.h"

namespace velmora {

using binding::checked;
using binding::PyRef;
using K = PackageKey;

namespace {

// Every path, name list, binding set and flag list below is sent as a tuple.
constexpr auto kTuple = Sequence::tuple;

// Keywords of the builder's row methods, in the order passed. Paths, owner
// paths, name lists and flags go as tuples; absent optional values as None,
// except resource names and aliases, which go as "".

void locator_keywords(const PackagePyValues& v, PyObject* d, const PackageLocatorRow& r) {
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  v.set(d, K::role_key, v.text(r.role_key));
  v.set(d, K::authored_summary, v.text(r.authored_summary));
  v.set(d, K::materialization_anchor, v.text(r.materialization_anchor));
  v.set_optional_u64(d, K::parent_locator_id, r.parent_locator_id);
  v.set_u64(d, K::locator_id, r.locator_id);
}

void record_keywords(const PackagePyValues& v, PyObject* d, const PackageRecordRow& r) {
  v.set(d, K::surface_key, v.text(r.surface_key));
  v.set_u64(d, K::locator_id, r.locator_id);
  v.set(d, K::inventory_kind, v.text(r.inventory_kind));
  v.set(d, K::owner_path, v.segments(r.owner_path, kTuple));
  v.set(d, K::semantic_summary, v.text(r.semantic_summary));
  // An unset resource name is sent as the shared empty text.
  v.set(d, K::resource_name, v.optional_text(r.resource_name, v.empty_text()));
  v.set_u64(d, K::template_record_id, r.template_record_id);
}

void scope_keywords(const PackagePyValues& v, PyObject* d, const ScopeRow& r) {
  v.set(d, K::scope_kind, v.text(r.scope_kind));
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  v.set(d, K::owner_path, v.segments(r.owner_path, kTuple));
  v.set(d, K::local_bindings, v.binding_set(r.local_bindings, kTuple));
  v.set(d, K::arguments, v.binding_set(r.arguments, kTuple));
  v.set_optional_u64(d, K::parent_scope_id, r.parent_scope_id);
  v.set_optional_u64(d, K::start_line, r.start_line);
}

void marker_keywords(const PackagePyValues& v, PyObject* d, const MarkerRow& r) {
  v.set(d, K::marker_kind, v.text(r.marker_kind));
  v.set(d, K::source_name, v.text(r.source_name));
  v.set(d, K::ast_path, v.ast_path(r.ast_path));
  // The statement path goes through the optional conversion, though `append_marker` always sets
  // it.
  v.set(d, K::statement_path, v.optional_ast_path(r.statement_path));
  v.set(d, K::owner_path, v.segments(r.owner_path, kTuple));
  v.set_u64(d, K::scope_id, r.scope_id);
  v.set_u64(d, K::source_order, r.source_order);
  v.set(d, K::resource_name, v.optional_text(r.resource_name, v.empty_text()));
  v.set(d, K::operation_key, v.text(r.operation_key));
  v.set(d, K::flags, v.flags(r.flags, kTuple));
}

void pyimport_keywords(const PackagePyValues& v, PyObject* d, const PyimportMarkerRow& r) {
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::module_path, v.optional_segments(r.module_path, kTuple));
  v.set(d, K::names, v.texts(r.names, kTuple));
  v.set(d, K::as_name, v.optional_text(r.as_name, v.empty_text()));
  v.set(d, K::flags, v.flags(r.flags, kTuple));
}

void comment_keywords(const PackagePyValues& v, PyObject* d, const CommentMarkerRow& r) {
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::payload, v.text(r.payload));
  v.set(d, K::flags, v.flags(r.flags, kTuple));
}

void ref_keywords(const PackagePyValues& v, PyObject* d, const RefMarkerRow& r) {
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::ref_kind, v.text(r.ref_kind));
  v.set(d, K::context, v.text(r.context));
  // An unset sentinel attribute goes as None, unlike resource names and aliases.
  v.set(d, K::sentinel_attr, v.optional_text(r.sentinel_attr, Py_None));
  v.set(d, K::literal_path, v.optional_segments(r.literal_path, kTuple));
  v.set(d, K::flags, v.flags(r.flags, kTuple));
}

void unroll_keywords(const PackagePyValues& v, PyObject* d, const UnrollMarkerRow& r) {
  v.set_u64(d, K::marker_id, r.marker_id);
  v.set(d, K::statement_path, v.ast_path(r.statement_path));
  v.set(d, K::target_ast_path, v.ast_path(r.target_ast_path));
  v.set(d, K::iter_ast_path, v.ast_path(r.iter_ast_path));
  v.set(d, K::domain_ast_path, v.ast_path(r.domain_ast_path));
  v.set(d, K::body_path, v.ast_path(r.body_path));
  v.set(d, K::orelse_path, v.optional_ast_path(r.orelse_path));
  // The target bindings go as the sorted, deduplicated names of their interned set.
  v.set(d, K::target_bindings, v.binding_set(r.target_bindings, kTuple));
  v.set(d, K::domain_shape, v.text(r.domain_shape));
  v.set(d, K::flags, v.flags(r.flags, kTuple));
}

// Calls `builder.{method}(**keywords)` for every row; the method is looked up
// anew each time and its result dropped. The first exception ends the call.
template <class Rows, class Fill>
void feed(const PackagePyValues& v, PyObject* builder, std::string_view method, const Rows& rows, Fill fill) {
  // Every row gets a fresh dict, so keywords from one row never carry over into the next.
  for (const auto& row : rows) {
    PyRef keywords = binding::new_dict();
    fill(v, keywords.get(), row);
    binding::call_method_with_arg(builder, method, keywords.get());
  }
}

}  // namespace

// The shared pointer keeps the package alive on its own, so builder code run below cannot free it
// even by changing the engine's store.
PyRef lower_template_package_v2(const EngineState& engine, const RowIdentity& template_handle) {
  // From here on only the package is used: builder code may run, and it must
  // not find us holding anything of the engine but its borrow.
  const std::shared_ptr<const TemplatePackage> package = registered_template_package(engine, template_handle);
  // A failed import or a missing class raises through `checked` before any builder exists.
  PyRef module = checked(PyImport_ImportModule(kBuilderModule));
  PyRef builder_class = checked(PyObject_GetAttrString(module.get(), kBuilderClass));

  const PackagePyValues v(*package);
  PyRef header = binding::new_dict();
  v.set(header.get(), K::template_key, package_text(package->template_key));
  v.set(header.get(), K::source_summary, package_text(package->source_summary));
  v.set(header.get(), K::surface_bundle_signature, package_text(package->surface_bundle_signature));
  // The builder is constructed with no positional arguments and the header dict as keywords.
  PyRef no_arguments = checked(PyTuple_New(0));
  PyRef builder = checked(PyObject_Call(builder_class.get(), no_arguments.get(), header.get()));

  PyObject* b = builder.get();
  // Rows go table by table, each in id order, so the builder always sees locators before the
  // records and markers that refer to them.
  feed(v, b, "add_locator", package->locators, locator_keywords);
  feed(v, b, "add_record", package->records, record_keywords);
  feed(v, b, "add_scope", package->scopes, scope_keywords);
  feed(v, b, "add_marker", package->markers, marker_keywords);
  feed(v, b, "add_pyimport_marker", package->pyimport_markers, pyimport_keywords);
  feed(v, b, "add_comment_marker", package->comment_markers, comment_keywords);
  feed(v, b, "add_ref_marker", package->ref_markers, ref_keywords);
  feed(v, b, "add_unroll_marker", package->unroll_markers, unroll_keywords);
  // The builder is returned as is; nothing here calls any finishing method on it.
  return builder;
}

}  // namespace velmora
