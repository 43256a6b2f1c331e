/*
 * Turns one package's entries into Python objects once and hands them out many times. The
 * constructor makes a str for every string and ast-path entry, records the string ids of each
 * path's segments, and interns one dict key per PackageKey. The accessors then return new
 * references to those strs, or build fresh lists or tuples from them. Flag strs are made lazily
 * and cached in `flag_names_`.
 */
#include "template_package_v2/package_py_values.h"

#include "binding/binding.h"
#include "pyparse/interrupt_check.h"

namespace velmora {

using binding::checked;
using binding::PyRef;

namespace {

// In the order of PackageKey.
constexpr std::array<const char*, static_cast<std::size_t>(PackageKey::count_)> kKeyNames = {
    "arguments",
    "as_name",
    "ast_path",
    "authored_summary",
    "binding_set_id",
    "body_path",
    "comment_marker_id",
    "context",
    "domain_ast_path",
    "domain_shape",
    "final_local_name",
    "flags",
    "inventory_kind",
    "iter_ast_path",
    "literal_path",
    "local_bindings",
    "locator_id",
    "managed_import_id",
    "marker_id",
    "marker_kind",
    "materialization_anchor",
    "module_path",
    "names",
    "operation_key",
    "original_symbol",
    "orelse_path",
    "owner_path",
    "parent_locator_id",
    "parent_scope_id",
    "payload",
    "pyimport_marker_id",
    "ref_kind",
    "ref_marker_id",
    "resource_name",
    "role_key",
    "scope_id",
    "scope_kind",
    "semantic_summary",
    "sentinel_attr",
    "source_name",
    "source_order",
    "source_summary",
    "start_line",
    "statement_path",
    "surface_bundle_signature",
    "surface_key",
    "target_ast_path",
    "target_bindings",
    "template_key",
    "template_record_id",
    "unroll_marker_id",
};

// Builds one str per entry, at the entry's id, and polls for interrupts every
// kRowsPerInterruptCheck entries. The strs go into a vector rather than a Python list, so a signal
// handler run by the poll never meets a sequence with empty slots.
std::vector<PyRef> texts_of(const std::vector<std::string_view>& table) {
  std::vector<PyRef> objects;
  objects.reserve(table.size());
  pyparse::InterruptPoll interrupts(pyparse::kRowsPerInterruptCheck);
  for (std::string_view text : table) {
    interrupts.step();
    objects.push_back(package_text(text));
  }
  return objects;
}

}  // namespace

PyRef package_text(std::string_view text) {
  // "surrogatepass" decodes the lone surrogates that string literals may carry instead of raising,
  // so they reach Python as they were written.
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

PackagePyValues::PackagePyValues(const TemplatePackage& package)
    : package_(package),
      strings_(texts_of(package.string_table)),
      ast_paths_(texts_of(package.ast_path_table)),
      empty_text_(package_text("")) {
  // Every segment of a path is a string entry: its str is made once, above.
  path_segment_ids_.reserve(package.path_table.size());
  // For example, a path ["a", "b"] whose segments are string entries 3 and 7 is stored as {3, 7}.
  // `segments` later rebuilds it from the prebuilt strs without decoding again.
  for (const std::vector<std::string_view>& path : package.path_table) {
    std::vector<std::uint64_t>& ids = path_segment_ids_.emplace_back();
    ids.reserve(path.size());
    for (std::string_view segment : path) {
      // A segment must already be interned in the string table; if it is not, construction stops
      // with InternalFault.
      const auto id = package.string_lookup.find(package.string_table, segment).id;
      if (!id) throw InternalFault("path segment missing from the string table");
      ids.push_back(*id);
    }
  }
  // Keys are filled by index, so kKeyNames must list the names in exactly the order of PackageKey.
  // The array size matches count_, but nothing checks the order.
  for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i] = checked(PyUnicode_InternFromString(kKeyNames[i]));
}

PyRef PackagePyValues::segments(std::uint64_t path_id, Sequence kind) const {
  // Throws std::out_of_range for an unknown path id, as do the other `.at` lookups in this class.
  return texts(path_segment_ids_.at(path_id), kind);
}

PyRef PackagePyValues::optional_segments(std::optional<std::uint64_t> path_id, Sequence kind) const {
  // An absent path is None, not an empty sequence.
  return path_id ? segments(*path_id, kind) : binding::py_none();
}

PyRef PackagePyValues::texts(std::span<const std::uint64_t> string_ids, Sequence kind) const {
  return make_sequence(string_ids.size(), kind, [&](std::size_t i) { return text(string_ids[i]); });
}

PyRef PackagePyValues::binding_set(std::uint64_t binding_set_id, Sequence kind) const {
  return texts(package_.binding_sets.at(binding_set_id).names, kind);
}

PyRef PackagePyValues::flags(const FlagList& flags, Sequence kind) const {
  return make_sequence(flags.size(), kind, [&](std::size_t i) {
    // Compares addresses, not text: a flag is found only when it views the same constant as
    // before. An equal text held at another address gets its own cache entry. The search is linear
    // over the flags met so far.
    for (const auto& [text, name] : flag_names_) {
      if (text == flags[i].data()) return name;
    }
    PyRef name = binding::py_str(flags[i]);
    flag_names_.emplace_back(flags[i].data(), name);
    return name;
  });
}

void PackagePyValues::set(PyObject* dict, PackageKey key, PyRef value) const {
  // PyDict_SetItem takes its own reference to the value. `value` drops the caller's reference when
  // it goes out of scope on return.
  binding::check_status(PyDict_SetItem(dict, this->key(key), value.get()));
}

void PackagePyValues::set_u64(PyObject* dict, PackageKey key, std::uint64_t value) const {
  set(dict, key, binding::py_u64(value));
}

void PackagePyValues::set_optional_u64(PyObject* dict, PackageKey key,
                                       std::optional<std::uint64_t> value) const {
  set(dict, key, binding::py_optional_u64(value));
}

}  // namespace velmora
