// _velmora_binding_probe: a test-only extension module that exposes the
// binding layer's parameter kinds, class machinery, readers, writers, quoted
// form and error conversion directly, so the Python tests can pin them down
// independently of any engine function.
#include <Python.h>

#include <limits>
#include <new>
#include <string>

#include "binding/binding.h"

namespace velmora::probe {
namespace {

using namespace binding;

// Payload held by each Probe instance; both fields are exposed as attributes through the getters
// listed in probe_class.
struct ProbeData {
  std::uint64_t value = 0;
  std::string label;
};

const Class<ProbeData>& probe_class();

// The label goes through quoted(), so tests can check the repr against that quoting rule.
PyRef probe_repr(const ProbeData& data) { return py_str("Probe(label=" + quoted(data.label) + ")"); }

// Has no parameters, so method<> registers it as METH_NOARGS.
const Method<ProbeData> kTotal{"Probe", "total", {}, [](const ProbeData& self, Call&) {
                                 return py_u64(self.value);
                               }};
// The suffix is optional text with default "!": for label "ab", describe() gives "ab!" and
// describe("?") gives "ab?".
const Method<ProbeData> kDescribe{"Probe", "describe", {Param::text("suffix", "!")},
                                  [](const ProbeData& self, Call& call) {
                                    return py_str(self.label + std::string(call.text(0)));
                                  }};

// A function-local static, built on first use; building it also builds each method's table entry,
// whose docstring is cached in its own static.
const Class<ProbeData>& probe_class() {
  static const Class<ProbeData> cls{
      "Probe",
      {{"value", [](const ProbeData& d) { return py_u64(d.value); }},
       {"label", [](const ProbeData& d) { return py_str(d.label); }}},
      {method<kTotal>(), method<kDescribe>()},
      &class_repr<ProbeData, &probe_repr>};
  return cls;
}

// None for an absent value, otherwise the text as str.
PyRef optional_text_value(std::optional<std::string_view> text) { return text ? py_str(*text) : py_none(); }

// PyTuple_SetItem steals a reference, so each item is copied into a new PyRef (one more reference)
// and released into the tuple; the list's own PyRefs drop theirs afterwards.
PyRef tuple_of(std::initializer_list<PyRef> items) {
  PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const PyRef& item : items) PyTuple_SetItem(tuple.get(), i++, PyRef(item).release());
  return tuple;
}

// The label is copied into a std::string because the view only lasts as long as the call holds its
// argument references.
const Function kMakeProbe{"make_probe", {Param::u64("value"), Param::text("label")}, [](Call& call) {
                            return probe_class().make(ProbeData{call.u64(0), std::string(call.text(1))});
                          }};

// One parameter of each kind, echoed back in order; for convert_all("a", 1, 2, -3) the two
// optional values are absent, policy is "native" and line is 1.
const Function kConvertAll{
    "convert_all",
    {Param::text("text"), Param::u64("u64"), Param::u32("u32"), Param::i64("i64"),
     Param::optional_text("optional_text"), Param::optional_u64("optional_u64"),
     Param::text("policy", "native"), Param::u32("line", 1)},
    [](Call& call) {
      return tuple_of({py_str(call.text(0)), py_u64(call.u64(1)), py_u64(call.u32(2)), py_i64(call.i64(3)),
                       optional_text_value(call.optional_text(4)), py_optional_u64(call.optional_u64(5)),
                       py_str(call.text(6)), py_u64(call.u32(7))});
    }};

// The Dict kind also admits subclasses, and this reports the size of whichever mapping was bound.
const Function kDictArgument{"dict_argument", {Param::dict("mapping")},
                             [](Call& call) { return py_u64(PyDict_Size(call.object(0))); }};

// Holds a borrow of `probe` while calling `callback()`; returns its result.
PyRef call_while_borrowed(Call& call) {
  // The callback runs while the Call still holds the borrow of `probe` in slot 0, so tests can
  // watch what a second borrow of the same probe does from inside it.
  return checked(PyObject_CallNoArgs(call.object(1)));
}
// Same body as with_shared; only the first parameter's borrow kind differs.
const Function kWithExclusive{"with_exclusive",
                              {Param::handle<&probe_class>("probe", Borrow::Exclusive), Param::object("callback")},
                              call_while_borrowed};
const Function kWithShared{"with_shared", {Param::handle<&probe_class>("probe"), Param::object("callback")},
                           call_while_borrowed};
// The callback runs during conversion of `index` (its __index__), after `probe` was borrowed.
const Function kExclusiveThenIndex{
    "exclusive_then_index", {Param::handle<&probe_class>("probe", Borrow::Exclusive), Param::u64("index")},
    [](Call& call) { return py_u64(call.u64(1)); }};
// When `probe` is None or omitted, get_optional returns null and the result is None; otherwise the
// label.
const Function kOptionalProbe{"optional_probe", {Param::optional_handle<&probe_class>("probe")}, [](Call& call) {
                                const ProbeData* data = call.get_optional<ProbeData>(0);
                                return data ? py_str(data->label) : py_none();
                              }};
// The parameter is borrowed exclusively because get_mut asks checked_payload for an exclusive
// borrow; the new value then shows in the `value` attribute and in total().
const Function kMutate{"mutate", {Param::handle<&probe_class>("probe", Borrow::Exclusive), Param::u64("value")},
                       [](Call& call) {
                         call.get_mut<ProbeData>(0).value = call.u64(1);
                         return py_none();
                       }};

// Each expectation becomes a (field_name, expected_value) tuple, kept in the reader's order.
PyRef expectations_to_list(const std::vector<FieldExpectation>& expectations) {
  PyRef list = new_list();
  for (const FieldExpectation& e : expectations) {
    list_append(list.get(), tuple_of({py_str(e.field_name), py_str(e.expected_value)}));
  }
  return list;
}

// Dispatches on the reader name to the matching field reader on `mapping` and turns its result
// back into a Python value; an unknown reader name raises SchemaError.
const Function kRead{
    "read", {Param::text("reader"), Param::dict("mapping"), Param::text("key")}, [](Call& call) -> PyRef {
      std::string_view reader = call.text(0);
      PyObject* dict = call.object(1);
      std::string_view key = call.text(2);
      if (reader == "required") return read_required_field(dict, key);
      if (reader == "string") return py_str(read_string_field(dict, key));
      if (reader == "u64") return py_u64(read_u64_field(dict, key));
      // The u32 result is widened and returned through py_u64.
      if (reader == "u32") return py_u64(read_u32_field(dict, key));
      if (reader == "i64") return py_i64(read_i64_field(dict, key));
      if (reader == "bool") return py_bool(read_bool_field(dict, key));
      if (reader == "dict") return read_dict_field(dict, key);
      if (reader == "dict_list") {
        PyRef list = new_list();
        // Items are moved because each is an owned PyRef.
        for (PyRef& item : read_dict_list_field(dict, key)) list_append(list.get(), std::move(item));
        return list;
      }
      if (reader == "string_list") {
        // Reads the raw field first, then hands it to read_string_list with the key as the name.
        PyRef value = read_required_field(dict, key);
        return str_list(read_string_list(value.get(), key));
      }
      if (reader == "optional_name") {
        // Takes no key; read_optional_name_field picks its field itself.
        std::optional<std::string> name = read_optional_name_field(dict);
        return name ? py_str(*name) : py_none();
      }
      if (reader == "field_expectations") return expectations_to_list(read_field_expectations(dict, key));
      if (reader == "handle") {
        // The payload is copied out of the probe; the text passed here is the message for a value
        // that is not a Probe.
        ProbeData data = read_handle_field<ProbeData>(dict, key, probe_class(),
                                                      std::string(key) + " must be a probe");
        return py_str(data.label);
      }
      throw SchemaError("unknown reader");
    }};

// Exercises each dict writer once; the final write to "str" replaces "text", so tests see
// "overwritten" there, and the writers with fixed names choose their own keys.
const Function kWriteAll{"write_all", {}, [](Call&) {
  PyRef dict = new_dict();
  PyObject* d = dict.get();
  dict_set_str(d, "str", "text");
  dict_set_string(d, "string", std::string("owned"));
  dict_set_u64(d, "u64_max", std::numeric_limits<std::uint64_t>::max());
  dict_set_optional_u64(d, "optional_absent", std::nullopt);
  dict_set_optional_u64(d, "optional_present", 7);
  dict_set_start_line(dict.get(), std::nullopt);
  dict_set_value_token(d, 9);
  dict_set_order(d, -5);
  dict_set_schema_version(d, 1);
  dict_set_bool(d, "bool", true);
  dict_set_f64(d, "f64", 0.5);
  dict_set_zero(d, "zero");
  dict_set_str_list(d, "str_list", {"a", "b"});
  dict_set_owned_string_list(d, "owned_string_list", {"c"});
  std::vector<std::string> slice{"d", "e"};
  dict_set_string_slice_list(d, "string_slice_list", slice);
  dict_set_u64_list(d, "u64_list", {0, std::numeric_limits<std::uint64_t>::max()});
  dict_set_u32_list(d, "u32_list", {4294967295u});
  dict_set_source_occurrence_handle(d, py_none());
  dict_set_object(d, "str", py_str("overwritten"));
  return dict;
}};

// Forwards the target, the method name and the keyword dict unchanged to call_method_with_arg.
const Function kCallMethodWithArg{
    "call_method_with_arg", {Param::object("target"), Param::text("name"), Param::dict("keywords")},
    [](Call& call) { return call_method_with_arg(call.object(0), call.text(1), call.object(2)); }};

// Lets tests run module_add on any module object, with or without a usable `__all__`.
const Function kModuleAddStr{"module_add_str", {Param::object("module"), Param::text("name"), Param::text("value")},
                             [](Call& call) {
                               module_add_str(call.object(0), call.text(1), call.text(2));
                               return py_none();
                             }};

const Function kQuoted{"quoted", {Param::text("text")}, [](Call& call) { return py_str(quoted(call.text(0))); }};
const Function kQuotedList{"quoted_list", {Param::object("texts")}, [](Call& call) {
                             // Validates `texts` as a list of strings before quoting them
                             // together.
                             std::vector<std::string> texts = read_string_list(call.object(0), "texts");
                             return py_str(quoted_list(texts));
                           }};

// Each kind takes one error path; an unrecognized kind returns None.
const Function kFail{"fail", {Param::text("kind")}, [](Call& call) -> PyRef {
  std::string_view kind = call.text(0);
  if (kind == "schema") throw SchemaError("bad `input`");
  if (kind == "stale") throw StaleHandleError("engine handle is already closed");
  if (kind == "fault") throw InternalFault("broken invariant");
  if (kind == "fault_without_text") throw InternalFault("");
  if (kind == "memory") throw std::bad_alloc();
  // Throws a value that is neither one of the binding's errors nor a standard exception.
  if (kind == "unknown") throw 42;
  if (kind == "creation") return py_str("\xff");  // the interpreter refuses: its error propagates
  if (kind == "python") {
    // The interpreter's exception is set first, so PythonError carries that LookupError.
    PyErr_SetString(PyExc_LookupError, "set by python");
    throw PythonError();
  }
  return py_none();
}};

// The class is added first, then the functions; each goes through module_add, so `__all__` lists
// them in this order.
void fill(PyObject* module) {
  add_class(module, probe_class());
  add_function<kMakeProbe>(module);
  add_function<kConvertAll>(module);
  add_function<kDictArgument>(module);
  add_function<kWithExclusive>(module);
  add_function<kWithShared>(module);
  add_function<kExclusiveThenIndex>(module);
  add_function<kOptionalProbe>(module);
  add_function<kMutate>(module);
  add_function<kRead>(module);
  add_function<kWriteAll>(module);
  add_function<kCallMethodWithArg>(module);
  add_function<kModuleAddStr>(module);
  add_function<kQuoted>(module);
  add_function<kQuotedList>(module);
  add_function<kFail>(module);
}

int probe_exec(PyObject* module) {
  // guarded_status turns an exception thrown while filling the module into the status the exec
  // slot returns.
  return guarded_status([&] { fill(module); });
}

// Multi-phase initialization: the only slot runs probe_exec on the new module; m_size is 0, so no
// per-module state is kept.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_velmora_binding_probe", "", 0, nullptr, g_slots,
                            nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velmora::probe

// Exported with default visibility so the interpreter can find the init symbol; it returns the
// definition, and the interpreter then creates the module and runs its exec slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora_binding_probe() {
  return PyModuleDef_Init(&velmora::probe::g_definition);
}
