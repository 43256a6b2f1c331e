// Our binding layer over CPython's limited C API (abi3, 3.12+).
//
// Include this header; everything lives in velmora::binding.
//
// Defining a module function
// --------------------------
// A function is a record with static storage: name, parameters in signature
// order, and a body receiving the converted arguments. The text signature
// ("name(a, b=None)\n--\n\n") is generated from the parameters. The entry
// wrapper turns C++ exceptions into Python ones (errors.h), and every borrow
// taken while binding is released when the call ends, on every path.
//
//   namespace {
//   const Function kExtract{
//       "extract_template_snapshot",
//       {engine_param("engine", Borrow::Shared),        // src/engine/engine_handle.h
//        Param::text("source"),
//        Param::optional_text("filename"),               // filename=None
//        Param::u32("line_number", 1)},                  // line_number=1
//       [](Call& call) -> PyRef {
//         const EngineState& engine = call.get<EngineState>(0);
//         std::string_view source = call.text(1);
//         std::string filename(call.optional_text(2).value_or("<velmora-native>"));
//         std::uint32_t line = call.u32(3);
//         PyRef result = new_dict();
//         dict_set_str(result.get(), "schema", "velmora.structural-inventory.v1");
//         return result;
//       }};
//   }  // namespace
//   void register_my_section(PyObject* module) { add_function<kExtract>(module); }
//
// Parameter kinds: Param::handle<&class_accessor>(name, Borrow) (get / get_mut),
// optional_handle<&class_accessor>(name) (get_optional), dict (object), text, text(name, "default"),
// optional_text, u64, u32, u32(name, default), i64, optional_u64, u64_or_none, object,
// optional_object. A parameter list with no entries gives the no-argument
// convention. Body failures: throw SchemaError / StaleHandleError (messages
// without prefix), PythonError (exception already set), InternalFault.
//
// Defining a class
// ----------------
// A class wraps one C++ payload value, followed in the object by an atomic
// borrow counter. It has no Python constructor ("cannot create '{}.{}'
// instances"); the engine makes instances with Class<T>::make. Getters and
// methods take a shared borrow of the instance for their duration. Return the
// class from an accessor function so it is built on first use:
//
//   struct Counts { std::uint64_t nodes; };
//   PyRef counts_repr(const Counts& c);                  // optional repr
//   const Method<Counts> kTotal{"Counts", "total", {},
//       [](const Counts& self, Call&) { return py_u64(self.nodes); }};
//   const Class<Counts>& counts_class() {
//     static const Class<Counts> cls{
//         "Counts",
//         {{"nodes", [](const Counts& c) { return py_u64(c.nodes); }}},
//         {method<kTotal>()},
//         &class_repr<Counts, &counts_repr>};
//     return cls;
//   }
//   ...  add_class(module, counts_class());   PyRef obj = counts_class().make(Counts{3});
//
// Reading dicts: dict_readers.h. Writing results: dict_writers.h and convert.h.
// Releasing the interpreter lock: gil.h. Looking for signals: signal_check.h.
// Quoted texts in messages: quoted.h.
#pragma once

#include "binding/borrow.h"
#include "binding/class_object.h"
#include "binding/convert.h"
#include "binding/dict_readers.h"
#include "binding/dict_writers.h"
#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/function.h"
#include "binding/gil.h"
#include "binding/module_add.h"
#include "binding/py_ref.h"
#include "binding/quoted.h"
#include "binding/signal_check.h"
