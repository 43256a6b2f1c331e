/*
 * Binds Python call arguments to a declared parameter list and builds function docs and
 * registrations. Call::bind checks the positional count and places positional and then keyword
 * arguments into `slots_` by parameter index. It then reports any missing required parameters and
 * converts each slot in parameter order with Call::convert, adding a note that names the parameter
 * to any Python error. convert checks the type and stores a text view, an integer, a handle
 * payload with its borrow guard, or only presence. checked_payload later returns a payload only
 * when the tag and borrow mode match. documentation builds the signature text, and
 * add_function_def registers a PyMethodDef on the module.
 */
#include "binding/function.h"

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/module_add.h"

namespace velmora::binding {
namespace {

std::string display_name(const char* owner, const char* name) {
  // For example, owner "Owner" and name "run" give "Owner.run()", and a null owner gives "run()".
  return owner ? fmt::format("{}.{}()", owner, name) : fmt::format("{}()", name);
}

[[noreturn]] void raise_type_error(const std::string& message) {
  PyRef text = py_str(message);
  PyErr_SetObject(PyExc_TypeError, text.get());
  throw PythonError();
}

[[noreturn]] void raise_type_error_with_key(const std::string& prefix, PyObject* key, const char* suffix) {
  // The key may hold any characters; let the interpreter format it.
  PyRef text = checked(PyUnicode_FromFormat("%s'%U'%s", prefix.c_str(), key, suffix));
  PyErr_SetObject(PyExc_TypeError, text.get());
  throw PythonError();
}

// For example, {a} gives 'a'; {a, b} gives 'a' and 'b'; {a, b, c} gives 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

// For example, method "run" with x required and `limit` defaulting to 10 gives "run($self, x,
// limit=10)\n--\n\n"; the "--" line ends a signature in a CPython docstring.
std::string documentation(const char* name, const std::vector<Param>& params, bool is_method) {
  std::string out = fmt::format("{}(", name);
  bool first = true;
  if (is_method) {
    out += "$self";
    first = false;
  }
  for (const Param& param : params) {
    if (!first) out += ", ";
    first = false;
    out += param.name;
    if (param.required) continue;
    if (param.default_text) {
      out += fmt::format("=\"{}\"", param.default_text);
    } else if (param.default_int) {
      out += fmt::format("={}", *param.default_int);
    } else {
      out += "=None";
    }
  }
  out += ")\n--\n\n";
  return out;
}

void add_argument_note(const char* param_name) noexcept {
  // Takes the exception out of the error indicator so the calls below run with none set, then
  // restores it at the end.
  PyObject* exception = PyErr_GetRaisedException();
  if (!exception) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param_name);
  PyObject* add_note = note ? PyObject_GetAttrString(exception, "add_note") : nullptr;
  PyObject* result = add_note ? PyObject_CallFunctionObjArgs(add_note, note, nullptr) : nullptr;
  // A failure to add the note is discarded, so the original exception reaches the caller.
  if (!result) PyErr_Clear();
  Py_XDECREF(result);
  Py_XDECREF(add_note);
  Py_XDECREF(note);
  PyErr_SetRaisedException(exception);
}

void Call::bind(const char* owner, const char* name, const std::vector<Param>& params, PyObject* args,
                PyObject* kwargs) {
  const std::size_t count = params.size();
  // slots_ is indexed by parameter position, so too many parameters are refused before any slot is
  // written.
  if (count > kMaxParams) throw InternalFault("too many parameters");
  std::size_t required = 0;
  for (const Param& param : params) required += param.required ? 1 : 0;

  // A null args counts as zero positional arguments.
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(given) > count) {
    const char* verb = given == 1 ? "was" : "were";
    // For example, count 2, required 1, given 3 gives "run() takes from 1 to 2 positional
    // arguments but 3 were given".
    if (required == count) {
      raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                   display_name(owner, name), count, given, verb));
    }
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 display_name(owner, name), required, count, given, verb));
  }
  for (Py_ssize_t i = 0; i < given; ++i) slots_[i].object = PyRef::borrow(PyTuple_GetItem(args, i));

  if (kwargs) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // `count` marks "no match"; a non-str key always ends here and is reported as unexpected.
      std::size_t index = count;
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
            index = i;
            break;
          }
        }
      }
      if (index == count) {
        raise_type_error_with_key(display_name(owner, name) + " got an unexpected keyword argument ", key,
                                  "");
      }
      // Keys in kwargs are unique, so a filled slot here means the parameter was already given
      // positionally.
      if (slots_[index].object) {
        raise_type_error_with_key(display_name(owner, name) + " got multiple values for argument ", key,
                                  "");
      }
      slots_[index].object = PyRef::borrow(value);
    }
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    // All missing parameters are gathered so that one message names them all.
    if (params[i].required && !slots_[i].object) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", display_name(owner, name),
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                 quoted_names(missing)));
  }

  // Conversion starts only after every argument is placed, so binding errors are reported before
  // any `__index__` or borrow runs.
  for (std::size_t i = 0; i < count; ++i) {
    try {
      convert(i, params[i]);
    } catch (const PythonError&) {
      // Only Python exceptions get the note; SchemaError and other native errors pass through
      // unchanged.
      add_argument_note(params[i].name);
      throw;
    }
  }
}

void Call::convert(std::size_t i, const Param& param) {
  Slot& slot = slots_[i];
  PyObject* value = slot.object.get();
  // Only OptionalHandle uses this: a missing value, or None for an optional parameter that has no
  // default.
  const bool absent = !value || (value == Py_None && !param.required &&
                                 !param.default_text && !param.default_int);
  switch (param.kind) {
    case Kind::Handle:
    case Kind::OptionalHandle: {
      if (param.kind == Kind::OptionalHandle && absent) return;
      const ClassBase& cls = param.cls();
      if (!cls.is_instance(value)) raise_not_instance(value, cls.name());
      // An OptionalHandle is always borrowed shared; only a Handle uses the parameter's borrow
      // mode.
      Borrow mode = param.kind == Kind::Handle ? param.borrow : Borrow::Shared;
      slot.guard = BorrowGuard::acquire(cls.counter(value), mode);
      slot.payload = cls.payload(value);
      slot.tag = cls.payload_tag();
      slot.present = true;
      return;
    }
    case Kind::Dict:
      if (!PyDict_Check(value)) raise_not_instance(value, "dict");
      slot.present = true;
      return;
    case Kind::Text:
    case Kind::OptionalText: {
      if (!value) {  // optional text with a default
        if (param.default_text) {
          slot.text = param.default_text;
          slot.present = true;
        }
        return;
      }
      if (param.kind == Kind::OptionalText && value == Py_None) return;
      if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(value, &size);
      if (!data) throw PythonError();
      // The view points into the str's UTF-8 buffer, which lives while the slot holds the object.
      slot.text = std::string_view(data, static_cast<std::size_t>(size));
      slot.present = true;
      return;
    }
    case Kind::U64:
    case Kind::U32:
    case Kind::OptionalU64: {
      if (!value) {
        if (param.default_int) {
          slot.unsigned_value = *param.default_int;
          slot.present = true;
        }
        return;
      }
      if (param.kind == Kind::OptionalU64 && value == Py_None) return;
      // Same int-or-`__index__` path as as_u64, but here the exception is kept and travels,
      // picking up bind's note.
      PyRef number = PyLong_Check(value) ? PyRef::borrow(value) : checked(PyNumber_Index(value));
      unsigned long long result = PyLong_AsUnsignedLongLong(number.get());
      if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError();
      // For example, 4294967296 passed for a U32 raises OverflowError.
      if (param.kind == Kind::U32 && result > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
        throw PythonError();
      }
      slot.unsigned_value = result;
      slot.present = true;
      return;
    }
    case Kind::I64: {
      PyRef number = PyLong_Check(value) ? PyRef::borrow(value) : checked(PyNumber_Index(value));
      long long result = PyLong_AsLongLong(number.get());
      if (result == -1 && PyErr_Occurred()) throw PythonError();
      slot.signed_value = result;
      slot.present = true;
      return;
    }
    case Kind::Object:
      // Object values are not converted; a missing value and None both leave present false.
      slot.present = value && value != Py_None;
      return;
  }
}

void* Call::checked_payload(std::size_t i, const void* tag, bool exclusive) const {
  const Slot& slot = slots_[i];
  // Tags are compared by address, so a payload is returned only for the handle type it was stored
  // under.
  if (!slot.payload || slot.tag != tag) throw InternalFault("argument is not a handle of that payload type");
  if (exclusive && slot.guard.mode() != Borrow::Exclusive) {
    throw InternalFault("argument is not borrowed exclusively");
  }
  return slot.payload;
}

void add_function_def(PyObject* module, PyMethodDef* def) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  // The module's name object becomes the function's `__module__`.
  PyRef function = checked(PyCFunction_NewEx(def, module, module_name.get()));
  PyRef name = checked(PyObject_GetAttrString(function.get(), "__name__"));
  Py_ssize_t size = 0;
  // The function's `__name__` is the name the module attribute is added under.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) throw PythonError();
  module_add(module, std::string_view(text, static_cast<std::size_t>(size)), std::move(function));
}

}  // namespace velmora::binding
