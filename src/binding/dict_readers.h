// Typed readers of caller dicts. Every refusal is a SchemaError naming the key
// ("missing field: {}", "{} must be a string", ...). What Python itself raises
// during a lookup or an iteration (and a non-iterable value) passes through
// unchanged as PythonError. Lookups read the dict's own storage: a subclass's
// __getitem__, get and __missing__ are never consulted.
//
// Each reader takes a strong reference to whatever it fetched before calling
// anything that could run Python code, so a caller's __index__, __iter__ or
// __eq__ that mutates the dict cannot pull a value out from under it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/class_object.h"
#include "binding/field_expectation.h"
#include "binding/py_ref.h"

namespace velmora::binding {

// `dict` is a dict or a dict subclass in every reader that takes one.
PyRef read_required_field(PyObject* dict, std::string_view key);
std::string read_string_field(PyObject* dict, std::string_view key);
std::uint64_t read_u64_field(PyObject* dict, std::string_view key);
std::uint32_t read_u32_field(PyObject* dict, std::string_view key);
// Signed 64-bit: "{} must be an integer".
std::int64_t read_i64_field(PyObject* dict, std::string_view key);
bool read_bool_field(PyObject* dict, std::string_view key);
PyRef read_dict_field(PyObject* dict, std::string_view key);
std::vector<PyRef> read_dict_list_field(PyObject* dict, std::string_view key);
// Items of an already fetched (borrowed) iterable: "{} entries must be strings".
std::vector<std::string> read_string_list(PyObject* value, std::string_view name);
// The key "name": None gives nullopt; "name must be a string or None".
std::optional<std::string> read_optional_name_field(PyObject* dict);
std::vector<FieldExpectation> read_field_expectations(PyObject* dict, std::string_view key);

// Iterates any iterable, calling `each(item)` with a borrowed item; checks for
// signals now and then so an endless iterable can be interrupted.
template <class Each>
void for_each_item(PyObject* iterable, Each&& each);

// A handle stored in a dict: refused with `refusal` when the value is not an
// instance of `cls`; the payload is copied under a shared borrow.
template <class T>
T read_handle_field(PyObject* dict, std::string_view key, const ClassBase& cls,
                    std::string_view refusal);

// --------------------------------------------------------------- details

void check_signals_every(std::size_t count);  // throws PythonError on a signal

template <class Each>
void for_each_item(PyObject* iterable, Each&& each) {
  PyRef iterator = checked(PyObject_GetIter(iterable));
  std::size_t count = 0;
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PythonError();
      return;
    }
    each(item.get());
    check_signals_every(++count);
  }
}

[[noreturn]] void refuse(std::string message);

template <class T>
T read_handle_field(PyObject* dict, std::string_view key, const ClassBase& cls,
                    std::string_view refusal) {
  if (cls.payload_tag() != &kPayloadTag<T>) throw InternalFault("handle payload type mismatch");
  PyRef value = read_required_field(dict, key);
  if (!cls.is_instance(value.get())) refuse(std::string(refusal));
  BorrowGuard guard = BorrowGuard::acquire(cls.counter(value.get()), Borrow::Shared);
  return *static_cast<const T*>(cls.payload(value.get()));
}

}  // namespace velmora::binding
