// Function records, argument binding and the entry points built from them.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/borrow.h"
#include "binding/class_object.h"
#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/py_ref.h"

namespace velmora::binding {

// How one parameter's argument is converted before the body runs.
enum class Kind : std::uint8_t {
  Handle,          // instance of a module class, borrowed shared or exclusive
  OptionalHandle,  // None or absent, or as Handle (always shared)
  Dict,            // dict or subclass
  Text,            // str or subclass, as UTF-8
  OptionalText,    // None or absent, or as Text
  U64,             // int or __index__, 0..2**64-1
  U32,             // as U64, then at most 4294967295
  I64,             // int or __index__, signed 64-bit
  OptionalU64,     // None or absent, or as U64
  Object,          // anything; the body examines it
};

using ClassAccessor = const ClassBase& (*)();

// Adapts an accessor returning a Class<T> to a ClassAccessor.
template <auto Accessor>
const ClassBase& class_accessor() {
  return Accessor();
}

struct Param {
  const char* name = nullptr;
  Kind kind = Kind::Object;
  bool required = true;
  ClassAccessor cls = nullptr;      // Handle, OptionalHandle
  Borrow borrow = Borrow::Shared;   // Handle
  const char* default_text = nullptr;        // optional Text: the default value
  std::optional<std::uint64_t> default_int;  // optional U32/U64: the default value

  // `Accessor` returns the class (e.g. &engine_handle_class).
  template <auto Accessor>
  static Param handle(const char* name, Borrow borrow = Borrow::Shared) {
    Param p = make(name, Kind::Handle, true);
    p.cls = &class_accessor<Accessor>;
    p.borrow = borrow;
    return p;
  }
  template <auto Accessor>
  static Param optional_handle(const char* name) {
    Param p = make(name, Kind::OptionalHandle, false);
    p.cls = &class_accessor<Accessor>;
    return p;
  }
  static Param dict(const char* name) { return make(name, Kind::Dict, true); }
  static Param text(const char* name) { return make(name, Kind::Text, true); }
  // Optional text with a default, written `name="value"` in the signature.
  static Param text(const char* name, const char* default_value) {
    Param p = make(name, Kind::Text, false);
    p.default_text = default_value;
    return p;
  }
  static Param optional_text(const char* name) { return make(name, Kind::OptionalText, false); }
  static Param u64(const char* name) { return make(name, Kind::U64, true); }
  static Param u32(const char* name) { return make(name, Kind::U32, true); }
  static Param u32(const char* name, std::uint32_t default_value) {
    Param p = make(name, Kind::U32, false);
    p.default_int = default_value;
    return p;
  }
  static Param i64(const char* name) { return make(name, Kind::I64, true); }
  static Param optional_u64(const char* name) { return make(name, Kind::OptionalU64, false); }
  // Required, but None is a value: no default in the signature; read with optional_u64.
  static Param u64_or_none(const char* name) { return make(name, Kind::OptionalU64, true); }
  static Param object(const char* name) { return make(name, Kind::Object, true); }
  // Any object, None when absent; written `name=None`.
  static Param optional_object(const char* name) { return make(name, Kind::Object, false); }

 private:
  static Param make(const char* name, Kind kind, bool required) {
    Param p;
    p.name = name;
    p.kind = kind;
    p.required = required;
    return p;
  }
};

inline constexpr std::size_t kMaxParams = 8;

// The converted arguments of one call, by parameter position. Holds a reference
// to every argument object and every borrow until the call ends.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The argument object; Py_None for an absent optional argument.
  PyObject* object(std::size_t i) const { return slots_[i].object ? slots_[i].object.get() : Py_None; }
  // False for an optional argument that was absent or None.
  bool present(std::size_t i) const { return slots_[i].present; }

  std::string_view text(std::size_t i) const { return slots_[i].text; }
  std::optional<std::string_view> optional_text(std::size_t i) const {
    if (!slots_[i].present) return std::nullopt;
    return slots_[i].text;
  }
  std::uint64_t u64(std::size_t i) const { return slots_[i].unsigned_value; }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(slots_[i].unsigned_value); }
  std::int64_t i64(std::size_t i) const { return slots_[i].signed_value; }
  std::optional<std::uint64_t> optional_u64(std::size_t i) const {
    if (!slots_[i].present) return std::nullopt;
    return slots_[i].unsigned_value;
  }

  // Payload of a handle argument (shared or exclusive borrow).
  template <class T>
  const T& get(std::size_t i) const {
    return *static_cast<const T*>(checked_payload(i, &kPayloadTag<T>, false));
  }
  // Payload of a handle argument borrowed exclusively.
  template <class T>
  T& get_mut(std::size_t i) {
    return *static_cast<T*>(checked_payload(i, &kPayloadTag<T>, true));
  }
  // Payload of an optional handle argument; null when absent or None.
  template <class T>
  const T* get_optional(std::size_t i) const {
    if (!slots_[i].present) return nullptr;
    return static_cast<const T*>(checked_payload(i, &kPayloadTag<T>, false));
  }

  // Runs the body of the call. Should the interpreter end the thread while the
  // body waits for the lock (gil.h), the argument references are abandoned,
  // not released: the lock is not held then.
  template <class Body>
  VELMORA_PASSES_FORCED_UNWIND PyRef run(Body&& body) {
    try {
      return body();
    } catch (abi::__forced_unwind&) {
      for (Slot& slot : slots_) (void)slot.object.release();
      throw;
    }
  }

  // Binds `args`/`kwargs` against `params` (first error wins, see function.cpp).
  // `owner` is the class name for methods, else null.
  void bind(const char* owner, const char* name, const std::vector<Param>& params, PyObject* args,
            PyObject* kwargs);

 private:
  struct Slot {
    PyRef object;
    std::string_view text;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    bool present = false;
    void* payload = nullptr;
    const void* tag = nullptr;
    BorrowGuard guard;
  };
  void* checked_payload(std::size_t i, const void* tag, bool exclusive) const;
  void convert(std::size_t i, const Param& param);

  std::array<Slot, kMaxParams> slots_;
};

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A module function: name, parameters in signature order, body.
struct Function {
  const char* name;
  std::vector<Param> params;
  PyRef (*body)(Call& call);
};

// A method of a class whose payload is T.
template <class T>
struct Method {
  const char* class_name;
  const char* name;
  std::vector<Param> params;
  PyRef (*body)(const T& self, Call& call);
};

// "name(a, b=None, c=\"native\", d=1)\n--\n\n" (methods: "name($self, ...)").
std::string documentation(const char* name, const std::vector<Param>& params, bool is_method);

// Adds a note "while processing '{}'" to the pending exception (if supported).
void add_argument_note(const char* param_name) noexcept;

template <const Function& F>
PyObject* function_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    Call call;
    if (!F.params.empty()) call.bind(nullptr, F.name, F.params, args, kwargs);
    return call.run([&] { return F.body(call); });
  });
}

template <const Function& F>
PyObject* function_entry_noargs(PyObject* module, PyObject*) {
  return function_entry<F>(module, nullptr, nullptr);
}

namespace detail {
template <class M>
struct MethodPayload;
template <class T>
struct MethodPayload<Method<T>> {
  using type = T;
};
}  // namespace detail

template <const auto& M>
PyObject* method_entry_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  using T = typename detail::MethodPayload<std::remove_cvref_t<decltype(M)>>::type;
  return guarded([&]() -> PyRef {
    BorrowGuard self_borrow = BorrowGuard::acquire(*Layout<T>::counter(self), Borrow::Shared);
    Call call;
    if (!M.params.empty()) call.bind(M.class_name, M.name, M.params, args, kwargs);
    return call.run([&] { return M.body(*Layout<T>::payload(self), call); });
  });
}

template <const auto& M>
PyObject* method_entry_noargs(PyObject* self, PyObject*) {
  return method_entry_kw<M>(self, nullptr, nullptr);
}

// The method table entry of a method record (for Class<T>'s method list).
template <const auto& M>
PyMethodDef method() {
  static const std::string doc = documentation(M.name, M.params, true);
  if (M.params.empty()) {
    return PyMethodDef{M.name, as_cfunction(&method_entry_noargs<M>), METH_NOARGS,
                       doc.c_str()};
  }
  return PyMethodDef{M.name, as_cfunction(&method_entry_kw<M>),
                     METH_VARARGS | METH_KEYWORDS, doc.c_str()};
}

// The method table entry of a module function record.
template <const Function& F>
PyMethodDef* function_def() {
  static const std::string doc = documentation(F.name, F.params, false);
  static PyMethodDef def =
      F.params.empty()
          ? PyMethodDef{F.name, as_cfunction(&function_entry_noargs<F>), METH_NOARGS,
                        doc.c_str()}
          : PyMethodDef{F.name, as_cfunction(&function_entry<F>),
                        METH_VARARGS | METH_KEYWORDS, doc.c_str()};
  return &def;
}

// Makes the function object (bound to `module`, __module__ read from it) and
// adds it under its own __name__ (module_add.h).
void add_function_def(PyObject* module, PyMethodDef* def);

template <const Function& F>
void add_function(PyObject* module) {
  add_function_def(module, function_def<F>());
}

}  // namespace velmora::binding
