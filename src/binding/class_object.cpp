/*
 * Builds a class's Python type object on first use from the tables its constructor stored, then
 * checks instances against it. The constructor ends the method table with the zeroed entry the
 * interpreter reads as its end; `type()` passes that table and the getter table to PyType_FromSpec
 * and caches the result.
 */
#include "binding/class_object.h"

#include <fmt/format.h>

namespace velmora::binding {

ClassBase::ClassBase(const char* name, std::size_t basic_size, std::size_t payload_offset,
                     std::size_t counter_offset, const void* payload_tag, destructor dealloc,
                     std::vector<PyMethodDef> methods, reprfunc repr)
    : name_(name),
      spec_name_(fmt::format("{}.{}", kModuleName, name)),
      basic_size_(basic_size),
      payload_offset_(payload_offset),
      counter_offset_(counter_offset),
      payload_tag_(payload_tag),
      dealloc_(dealloc),
      methods_(std::move(methods)),
      repr_(repr) {
  methods_.push_back(PyMethodDef{});  // sentinel
}

PyTypeObject* ClassBase::type() const {
  if (type_) return type_;
  // The interpreter keeps pointers into these tables for the life of the class.
  auto* getters = const_cast<std::vector<PyGetSetDef>*>(&getters_);
  auto* methods = const_cast<std::vector<PyMethodDef>*>(&methods_);
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  slots.push_back({Py_tp_getset, getters->data()});
  slots.push_back({Py_tp_methods, methods->data()});
  if (repr_) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr_)});
  slots.push_back({0, nullptr});
  // The basic size comes from Layout and covers the header, payload and counter; the flags forbid
  // construction from Python and make the type immutable.
  PyType_Spec spec{spec_name_.c_str(), static_cast<int>(basic_size_), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                   slots.data()};
  PyObject* created = PyType_FromSpec(&spec);
  if (!created) {
    // Reporting to the unraisable hook clears the pending Python error before the C++ fault is
    // thrown.
    PyErr_WriteUnraisable(nullptr);
    throw InternalFault(fmt::format("failed to create type object for `{}`", name_));
  }
  type_ = reinterpret_cast<PyTypeObject*>(created);  // kept for the life of the process
  return type_;
}

// Creates the type if needed; instances of subtypes also pass.
bool ClassBase::is_instance(PyObject* object) const { return PyObject_TypeCheck(object, type()); }

}  // namespace velmora::binding
