// Class objects of the module: no Python constructor, a payload followed by a
// borrow counter, read-only getters, methods, an optional repr. Each class
// object is created on first use and shared by every module object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "binding/borrow.h"
#include "binding/entry.h"
#include "binding/py_ref.h"

namespace velmora::binding {

inline constexpr const char* kModuleName = "_velmora_native_engine";

// Memory layout of every instance: object header, payload, borrow counter.
template <class T>
struct Layout {
  static_assert(alignof(T) <= 16, "payload alignment beyond the object allocator's");
  static constexpr std::size_t round_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
  static constexpr std::size_t payload_offset = round_up(sizeof(PyObject), alignof(T));
  static constexpr std::size_t counter_offset =
      round_up(payload_offset + sizeof(T), alignof(BorrowCounter));
  static constexpr std::size_t basic_size = counter_offset + sizeof(BorrowCounter);

  static T* payload(PyObject* object) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(object) + payload_offset));
  }
  static BorrowCounter* counter(PyObject* object) {
    return std::launder(
        reinterpret_cast<BorrowCounter*>(reinterpret_cast<char*>(object) + counter_offset));
  }
};

// Distinct address per payload type, to check casts of payload pointers.
template <class T>
inline constexpr char kPayloadTag = 0;

template <class T>
struct Getter {
  const char* name;
  PyRef (*get)(const T& payload);
};

class ClassBase {
 public:
  ClassBase(const ClassBase&) = delete;
  ClassBase& operator=(const ClassBase&) = delete;

  // Class name, e.g. "EngineHandle".
  const char* name() const { return name_; }
  // The class object (borrowed, lives for the process). Created on first use;
  // failure is an InternalFault after the cause went to the unraisable hook.
  PyTypeObject* type() const;
  bool is_instance(PyObject* object) const;

  BorrowCounter& counter(PyObject* instance) const {
    return *reinterpret_cast<BorrowCounter*>(reinterpret_cast<char*>(instance) + counter_offset_);
  }
  void* payload(PyObject* instance) const {
    return reinterpret_cast<char*>(instance) + payload_offset_;
  }
  const void* payload_tag() const { return payload_tag_; }

 protected:
  ClassBase(const char* name, std::size_t basic_size, std::size_t payload_offset,
            std::size_t counter_offset, const void* payload_tag, destructor dealloc,
            std::vector<PyMethodDef> methods, reprfunc repr);
  // Keeps the getter table; `closures` are stable pointers to the records.
  void set_getters(std::vector<PyGetSetDef> getters) {
    getters_ = std::move(getters);
    getters_.push_back(PyGetSetDef{});  // sentinel
  }

 private:
  const char* name_;
  std::string spec_name_;
  std::size_t basic_size_;
  std::size_t payload_offset_;
  std::size_t counter_offset_;
  const void* payload_tag_;
  destructor dealloc_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getters_;
  reprfunc repr_;
  mutable PyTypeObject* type_ = nullptr;
};

// Allocates an instance of `type` with the class allocator (interpreter error
// on failure) and moves `payload` into it.
template <class T>
PyRef make_instance(PyTypeObject* type, T&& payload) {
  using Stored = std::remove_cvref_t<T>;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (!object) throw PythonError();
  char* base = reinterpret_cast<char*>(object);
  try {
    new (base + Layout<Stored>::payload_offset) Stored(std::forward<T>(payload));
  } catch (...) {
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(object);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    throw;
  }
  new (base + Layout<Stored>::counter_offset) BorrowCounter(0);
  return PyRef::steal(object);
}

template <class T>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Layout<T>::payload(object)->~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(object);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class T>
PyObject* getter_entry(PyObject* self, void* closure) {
  return guarded([&]() -> PyRef {
    BorrowGuard guard = BorrowGuard::acquire(*Layout<T>::counter(self), Borrow::Shared);
    return static_cast<const Getter<T>*>(closure)->get(*Layout<T>::payload(self));
  });
}

// repr slot for payload T: `class_repr<T, &my_repr>` with
// `PyRef my_repr(const T&)`.
template <class T, PyRef (*Repr)(const T&)>
PyObject* class_repr(PyObject* self) {
  return guarded([&]() -> PyRef {
    BorrowGuard guard = BorrowGuard::acquire(*Layout<T>::counter(self), Borrow::Shared);
    return Repr(*Layout<T>::payload(self));
  });
}

template <class T>
class Class : public ClassBase {
 public:
  using Payload = T;

  Class(const char* name, std::vector<Getter<T>> getters, std::vector<PyMethodDef> methods = {},
        reprfunc repr = nullptr)
      : ClassBase(name, Layout<T>::basic_size, Layout<T>::payload_offset,
                  Layout<T>::counter_offset, &kPayloadTag<T>, &dealloc_instance<T>,
                  std::move(methods), repr),
        getter_records_(std::move(getters)) {
    std::vector<PyGetSetDef> table;
    table.reserve(getter_records_.size());
    for (const Getter<T>& getter : getter_records_) {
      table.push_back(PyGetSetDef{getter.name, &getter_entry<T>, nullptr, nullptr,
                                  const_cast<Getter<T>*>(&getter)});
    }
    set_getters(std::move(table));
  }

  // A new instance holding `payload`, borrow counter 0.
  PyRef make(T payload) const { return make_instance(type(), std::move(payload)); }

  // The payload of an instance of this class (the caller checked the class).
  static T& payload_of(PyObject* instance) { return *Layout<T>::payload(instance); }

 private:
  std::vector<Getter<T>> getter_records_;
};

}  // namespace velmora::binding
