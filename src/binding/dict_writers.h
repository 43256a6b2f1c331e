// Writers of result dicts and lists. Each sets one key (dict item assignment,
// overwriting) or appends; values handed over (PyRef, owned containers) are
// taken by value and released on every path. Any failure throws PythonError
// with the interpreter's exception set; keys set earlier stay set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_ref.h"

namespace velmora::binding {

void dict_set_object(PyObject* dict, std::string_view key, PyRef value);
inline void dict_set_owned_object(PyObject* dict, std::string_view key, PyRef value) {
  dict_set_object(dict, key, std::move(value));
}
void dict_set_str(PyObject* dict, std::string_view key, std::string_view value);
void dict_set_string(PyObject* dict, std::string_view key, std::string value);
void dict_set_u64(PyObject* dict, std::string_view key, std::uint64_t value);
void dict_set_i64(PyObject* dict, std::string_view key, std::int64_t value);
void dict_set_optional_u64(PyObject* dict, std::string_view key, std::optional<std::uint64_t> value);
void dict_set_bool(PyObject* dict, std::string_view key, bool value);
void dict_set_f64(PyObject* dict, std::string_view key, double value);
void dict_set_zero(PyObject* dict, std::string_view key);
void dict_set_none(PyObject* dict, std::string_view key);

void dict_set_str_list(PyObject* dict, std::string_view key, std::vector<std::string_view> values);
void dict_set_owned_string_list(PyObject* dict, std::string_view key, std::vector<std::string> values);
void dict_set_string_slice_list(PyObject* dict, std::string_view key, std::span<const std::string> values);
void dict_set_u64_list(PyObject* dict, std::string_view key, std::vector<std::uint64_t> values);
void dict_set_u32_list(PyObject* dict, std::string_view key, std::vector<std::uint32_t> values);

// Fixed keys.
void dict_set_source_occurrence_handle(PyObject* dict, PyRef handle);  // "source_occurrence_handle"
void dict_set_start_line(PyObject* dict, std::optional<std::uint32_t> line);  // "start_line"
void dict_set_value_token(PyObject* dict, std::uint64_t token);  // "value_token"
void dict_set_order(PyObject* dict, std::int64_t order);  // "order"
void dict_set_schema_version(PyObject* dict, std::uint32_t version);  // "schema_version"

void list_append(PyObject* list, PyRef item);

// New lists filled in order.
PyRef str_list(std::span<const std::string> values);
PyRef u64_list(std::span<const std::uint64_t> values);

// A new list of `items`, in order. Items made across looks for signals are
// gathered natively and go into the list at once: the list never has an empty
// slot that a signal handler could meet.
PyRef list_of(std::vector<PyRef> items);

// `object.name(**keywords)`; `keywords` is borrowed.
PyRef call_method_with_arg(PyObject* object, std::string_view name, PyObject* keywords);

}  // namespace velmora::binding
