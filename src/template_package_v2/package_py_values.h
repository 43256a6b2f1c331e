// Python values of one package's entries, shared by the package snapshot and
// the lowering into the Python builder: every string and ast-path entry made
// into a str once per call, owner paths, binding sets and flags as fresh
// lists or tuples, and the dict keys of the rows made once per call.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/py_ref.h"
#include "template_package_v2/template_package.h"

namespace velmora {

// Every key a package row dict or builder call uses.
enum class PackageKey : std::uint8_t {
  arguments,
  as_name,
  ast_path,
  authored_summary,
  binding_set_id,
  body_path,
  comment_marker_id,
  context,
  domain_ast_path,
  domain_shape,
  final_local_name,
  flags,
  inventory_kind,
  iter_ast_path,
  literal_path,
  local_bindings,
  locator_id,
  managed_import_id,
  marker_id,
  marker_kind,
  materialization_anchor,
  module_path,
  names,
  operation_key,
  original_symbol,
  orelse_path,
  owner_path,
  parent_locator_id,
  parent_scope_id,
  payload,
  pyimport_marker_id,
  ref_kind,
  ref_marker_id,
  resource_name,
  role_key,
  scope_id,
  scope_kind,
  semantic_summary,
  sentinel_attr,
  source_name,
  source_order,
  source_summary,
  start_line,
  statement_path,
  surface_bundle_signature,
  surface_key,
  target_ast_path,
  target_bindings,
  template_key,
  template_record_id,
  unroll_marker_id,
  count_
};

// A str of package text: valid UTF-8, except that string literals may carry
// lone surrogates, which the tree keeps encoded and Python gets back as they were.
binding::PyRef package_text(std::string_view text);

enum class Sequence : bool { list, tuple };

// A new list or tuple of `size` items, item i made by `make(i)` (a PyRef),
// which must not look for signals: the sequence has empty slots until the end.
template <class Make>
binding::PyRef make_sequence(std::size_t size, Sequence kind, Make&& make) {
  const auto length = static_cast<Py_ssize_t>(size);
  binding::PyRef result = binding::checked(kind == Sequence::list ? PyList_New(length) : PyTuple_New(length));
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = make(i).release();
    const auto at = static_cast<Py_ssize_t>(i);
    binding::check_status(kind == Sequence::list ? PyList_SetItem(result.get(), at, item)
                                                 : PyTuple_SetItem(result.get(), at, item));
  }
  return result;
}

class PackagePyValues {
 public:
  explicit PackagePyValues(const TemplatePackage& package);

  const TemplatePackage& package() const { return package_; }

  // New references to the prebuilt strs.
  binding::PyRef text(std::uint64_t string_id) const {
    return binding::PyRef::borrow(strings_.at(string_id).get());
  }
  binding::PyRef ast_path(std::uint64_t ast_path_id) const {
    return binding::PyRef::borrow(ast_paths_.at(ast_path_id).get());
  }
  // The text, or `absent` (a borrowed object such as None or "") when there is none.
  binding::PyRef optional_text(std::optional<std::uint64_t> string_id, PyObject* absent) const {
    return string_id ? text(*string_id) : binding::PyRef::borrow(absent);
  }
  binding::PyRef optional_ast_path(std::optional<std::uint64_t> ast_path_id) const {
    return ast_path_id ? ast_path(*ast_path_id) : binding::PyRef::borrow(Py_None);
  }

  // Lists (snapshot) or tuples (builder calls), always new.
  binding::PyRef segments(std::uint64_t path_id, Sequence kind) const;
  binding::PyRef optional_segments(std::optional<std::uint64_t> path_id, Sequence kind) const;
  binding::PyRef texts(std::span<const std::uint64_t> string_ids, Sequence kind) const;
  binding::PyRef binding_set(std::uint64_t binding_set_id, Sequence kind) const;
  binding::PyRef flags(const FlagList& flags, Sequence kind) const;

  PyObject* key(PackageKey key) const { return keys_[static_cast<std::size_t>(key)].get(); }
  PyObject* empty_text() const { return empty_text_.get(); }

  // dict[key] = value
  void set(PyObject* dict, PackageKey key, binding::PyRef value) const;
  void set_u64(PyObject* dict, PackageKey key, std::uint64_t value) const;
  void set_optional_u64(PyObject* dict, PackageKey key, std::optional<std::uint64_t> value) const;

 private:
  const TemplatePackage& package_;
  std::vector<binding::PyRef> strings_;
  std::vector<binding::PyRef> ast_paths_;
  std::vector<std::vector<std::uint64_t>> path_segment_ids_;  // by path id: string ids of the segments
  // Flag names met so far, by the address of their static text.
  mutable std::vector<std::pair<const char*, binding::PyRef>> flag_names_;
  std::array<binding::PyRef, static_cast<std::size_t>(PackageKey::count_)> keys_;
  binding::PyRef empty_text_;
};

}  // namespace velmora
