/*
 * Turns a Python request dict into a CandidateRequest, reading the filters, then the target kinds,
 * then the identifier bindings, and stopping at the first refusal.
 */
#include "occurrence_store/candidate_request_reader.h"

#include <string>
#include <vector>

#include "binding/binding.h"

namespace velmora {

using binding::PyRef;

namespace {

std::optional<PathSelector> read_optional_selector(PyObject* dict, std::string_view key) {
  // The key must be present: None means no selector, and any other value is read as a list of
  // strings.
  PyRef value = binding::read_required_field(dict, key);
  if (value.get() == Py_None) return std::nullopt;
  return binding::read_string_list(value.get(), key);
}

// Each entry is an iterable of exactly (occurrence index, source name, target
// name); a later triple for the same occurrence and source wins.
IdentifierBindings read_identifier_bindings(PyObject* dict) {
  PyRef value = binding::read_required_field(dict, "identifier_bindings");
  IdentifierBindings bindings;
  // None gives no bindings, exactly as an empty iterable does.
  if (value.get() == Py_None) return bindings;
  binding::for_each_item(value.get(), [&](PyObject* entry) {
    std::vector<PyRef> items;
    // An entry is iterated to its end before its size is checked, so an entry with four items is
    // refused only after all four are read.
    binding::for_each_item(entry, [&](PyObject* item) { items.push_back(PyRef::borrow(item)); });
    if (items.size() != 3) binding::refuse("identifier_bindings entries must be triples");
    const std::optional<std::uint64_t> occurrence = binding::as_u64(items[0].get());
    if (!occurrence) binding::refuse("identifier_bindings occurrence indexes must be unsigned integers");
    const std::optional<std::string_view> source = binding::as_text(items[1].get());
    if (!source) binding::refuse("identifier_bindings source names must be strings");
    const std::optional<std::string_view> target = binding::as_text(items[2].get());
    if (!target) binding::refuse("identifier_bindings target names must be strings");
    // For example, (0, a, x) followed by (0, a, y) leaves a bound to y in occurrence 0.
    bindings[*occurrence].insert_or_assign(std::string(*source), std::string(*target));
  });
  return bindings;
}

}  // namespace

void read_candidate_filters(PyObject* dict, CandidateRequest& request) {
  request.name = binding::read_optional_name_field(dict);
  request.build_match = read_optional_selector(dict, "build_match");
  request.owner_match = read_optional_selector(dict, "owner_match");
}

CandidateRequest read_candidate_request(PyObject* dict) {
  CandidateRequest request;
  read_candidate_filters(dict, request);
  // Unlike the selectors, this key has no None case and must hold a list of strings.
  PyRef kinds = binding::read_required_field(dict, "target_inventory_kinds");
  request.target_inventory_kinds = binding::read_string_list(kinds.get(), "target_inventory_kinds");
  request.identifier_bindings = read_identifier_bindings(dict);
  return request;
}

}  // namespace velmora
