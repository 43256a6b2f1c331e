/*
 * Builds result dicts and lists for Python. Each dict_set_ helper converts a native value with a
 * convert.h maker and passes it to `dict_set_object`, which makes the key a str and assigns it
 * with PyDict_SetItem. `filled_list` creates each list at its final size and fills it slot by
 * slot, handing each item's reference to the list. The fixed-key setters hold the key text used in
 * result dicts. `call_method_with_arg` looks up a method and calls it with keyword arguments only.
 */
#include "binding/dict_writers.h"

#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"

namespace velmora::binding {
namespace {

template <class Range, class Make>
PyRef filled_list(Range&& values, Make make) {
  // PyList_New leaves every slot null, so each index from 0 to size-1 is filled before the list is
  // returned.
  PyRef list = new_list(static_cast<Py_ssize_t>(values.size()));
  Py_ssize_t i = 0;
  for (auto&& value : values) {
    PyRef item = make(value);
    // release hands the item's reference to the list; `i` stays below the list size because the
    // loop visits exactly values.size() elements.
    PyList_SetItem(list.get(), i++, item.release());  // steals; cannot fail in range
  }
  return list;
}

}  // namespace

void dict_set_object(PyObject* dict, std::string_view key, PyRef value) {
  PyRef name = py_str(key);
  // PyDict_SetItem takes its own references to key and value, so `name` and `value` are dropped at
  // return.
  check_status(PyDict_SetItem(dict, name.get(), value.get()));
}

void dict_set_str(PyObject* dict, std::string_view key, std::string_view value) {
  dict_set_object(dict, key, py_str(value));
}
void dict_set_string(PyObject* dict, std::string_view key, std::string value) {
  dict_set_object(dict, key, py_str(value));
}
void dict_set_u64(PyObject* dict, std::string_view key, std::uint64_t value) {
  dict_set_object(dict, key, py_u64(value));
}
void dict_set_i64(PyObject* dict, std::string_view key, std::int64_t value) {
  dict_set_object(dict, key, py_i64(value));
}
void dict_set_optional_u64(PyObject* dict, std::string_view key, std::optional<std::uint64_t> value) {
  dict_set_object(dict, key, py_optional_u64(value));
}
void dict_set_bool(PyObject* dict, std::string_view key, bool value) {
  dict_set_object(dict, key, py_bool(value));
}
void dict_set_f64(PyObject* dict, std::string_view key, double value) {
  dict_set_object(dict, key, py_f64(value));
}
// Stores the int 0.
void dict_set_zero(PyObject* dict, std::string_view key) { dict_set_object(dict, key, py_u64(0)); }
void dict_set_none(PyObject* dict, std::string_view key) { dict_set_object(dict, key, py_none()); }

void dict_set_str_list(PyObject* dict, std::string_view key, std::vector<std::string_view> values) {
  dict_set_object(dict, key, filled_list(values, [](std::string_view v) { return py_str(v); }));
}
void dict_set_owned_string_list(PyObject* dict, std::string_view key, std::vector<std::string> values) {
  dict_set_object(dict, key, str_list(values));
}
void dict_set_string_slice_list(PyObject* dict, std::string_view key, std::span<const std::string> values) {
  dict_set_object(dict, key, str_list(values));
}
void dict_set_u64_list(PyObject* dict, std::string_view key, std::vector<std::uint64_t> values) {
  dict_set_object(dict, key, u64_list(values));
}
void dict_set_u32_list(PyObject* dict, std::string_view key, std::vector<std::uint32_t> values) {
  // Each uint32 widens to uint64 without loss, so the Python int has the same value.
  dict_set_object(dict, key, filled_list(values, [](std::uint32_t v) { return py_u64(v); }));
}

void dict_set_source_occurrence_handle(PyObject* dict, PyRef handle) {
  dict_set_object(dict, "source_occurrence_handle", std::move(handle));
}
void dict_set_start_line(PyObject* dict, std::optional<std::uint32_t> line) {
  // An absent line is stored as None rather than left out, so "start_line" is always present.
  dict_set_object(dict, "start_line", line ? py_u64(*line) : py_none());
}
void dict_set_value_token(PyObject* dict, std::uint64_t token) { dict_set_u64(dict, "value_token", token); }
void dict_set_order(PyObject* dict, std::int64_t order) { dict_set_i64(dict, "order", order); }
void dict_set_schema_version(PyObject* dict, std::uint32_t version) {
  dict_set_u64(dict, "schema_version", version);
}

// PyList_Append adds its own reference, and `item` drops the one it was given.
void list_append(PyObject* list, PyRef item) { check_status(PyList_Append(list, item.get())); }

PyRef str_list(std::span<const std::string> values) {
  return filled_list(values, [](const std::string& v) { return py_str(v); });
}
PyRef u64_list(std::span<const std::uint64_t> values) {
  return filled_list(values, [](std::uint64_t v) { return py_u64(v); });
}

PyRef list_of(std::vector<PyRef> items) {
  // Each PyRef is moved out of the vector, so every reference is handed to the list once and not
  // increased.
  return filled_list(items, [](PyRef& item) { return std::move(item); });
}

PyRef call_method_with_arg(PyObject* object, std::string_view name, PyObject* keywords) {
  PyRef method_name = py_str(name);
  PyRef method = checked(PyObject_GetAttr(object, method_name.get()));
  // PyObject_Call needs a tuple for positional arguments even when there are none; `keywords` may
  // be null for no keywords.
  PyRef no_args = checked(PyTuple_New(0));
  return checked(PyObject_Call(method.get(), no_args.get(), keywords));
}

}  // namespace velmora::binding
