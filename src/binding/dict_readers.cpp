/*
 * Reads typed fields out of caller dicts. `read_required_field` fetches a key as a strong
 * reference. Each typed reader passes that reference to a convert.h `as_` function, and `require`
 * turns a nullopt into a SchemaError whose message begins with the key. Iteration uses
 * for_each_item, which calls check_signals_every with a running count so that a long iterable can
 * be interrupted. Python errors raised along the way stay set and travel as PythonError; they
 * never become SchemaError.
 */
#include "binding/dict_readers.h"

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/signal_check.h"

namespace velmora::binding {
namespace {

// The count starts at 1, so signals are checked at items 1024, 2048 and so on, not on every item.
constexpr std::size_t kSignalCheckInterval = 1024;

template <class T>
T require(std::optional<T> value, std::string_view key, const char* what) {
  // For example, key "order" with what "must be an integer" gives the message "order must be an
  // integer".
  if (!value) refuse(fmt::format("{} {}", key, what));
  return *value;
}

}  // namespace

void refuse(std::string message) { throw SchemaError(std::move(message)); }

void check_signals_every(std::size_t count) {
  if (count % kSignalCheckInterval == 0) check_signals();
}

PyRef read_required_field(PyObject* dict, std::string_view key) {
  PyRef name = py_str(key);
  // Returns a borrowed item without raising KeyError; null with no exception means the key is
  // absent, while null with one set means hashing or comparing a key raised.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (!value) {
    if (PyErr_Occurred()) throw PythonError();
    refuse(fmt::format("missing field: {}", key));
  }
  // A new strong reference is taken at once, before any converter runs caller code that could
  // remove the item from the dict.
  return PyRef::borrow(value);
}

std::string read_string_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  // The view points into the str held by `value`, so it is copied into a std::string before
  // `value` is released on return.
  return std::string(require(as_text(value.get()), key, "must be a string"));
}

std::uint64_t read_u64_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  return require(as_u64(value.get()), key, "must be an unsigned integer");
}

std::uint32_t read_u32_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  return require(as_u32(value.get()), key, "must be an unsigned integer");
}

std::int64_t read_i64_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  return require(as_i64(value.get()), key, "must be an integer");
}

bool read_bool_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  return require(as_bool(value.get()), key, "must be a bool");
}

PyRef read_dict_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  if (!PyDict_Check(value.get())) refuse(fmt::format("{} must be a dict", key));
  return value;
}

std::vector<PyRef> read_dict_list_field(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  std::vector<PyRef> items;
  for_each_item(value.get(), [&](PyObject* item) {
    // A refusal on a later entry discards the items gathered so far, and the vector's PyRefs
    // release their references.
    if (!PyDict_Check(item)) refuse(fmt::format("{} entries must be dicts", key));
    items.push_back(PyRef::borrow(item));
  });
  return items;
}

std::vector<std::string> read_string_list(PyObject* value, std::string_view name) {
  // Holds the iterable for the whole loop, since the caller's pointer is only borrowed.
  PyRef held = PyRef::borrow(value);
  std::vector<std::string> texts;
  for_each_item(held.get(), [&](PyObject* item) {
    texts.emplace_back(require(as_text(item), name, "entries must be strings"));
  });
  return texts;
}

std::optional<std::string> read_optional_name_field(PyObject* dict) {
  PyRef value = read_required_field(dict, "name");
  // Only None means no name; a missing "name" key is still refused as "missing field: name".
  if (value.get() == Py_None) return std::nullopt;
  return std::string(require(as_text(value.get()), "name", "must be a string or None"));
}

std::vector<FieldExpectation> read_field_expectations(PyObject* dict, std::string_view key) {
  PyRef value = read_required_field(dict, key);
  std::vector<FieldExpectation> expectations;
  for_each_item(value.get(), [&](PyObject* item) {
    if (!PyDict_Check(item)) refuse(fmt::format("{} entries must be dicts", key));
    // Its own reference to the entry covers the nested reads, whose lookups can run caller code.
    PyRef entry = PyRef::borrow(item);
    FieldExpectation expectation;
    expectation.field_name = read_string_field(entry.get(), "field_name");
    expectation.expected_value = read_string_field(entry.get(), "expected_value");
    expectations.push_back(std::move(expectation));
  });
  return expectations;
}

}  // namespace velmora::binding
