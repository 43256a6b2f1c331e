/*
 * Exposes a module parsed on the native side as the Python class NativeModule, with two read-only
 * attributes, three methods and a repr. Each method only reads the stored NativeModuleData.
 * copy_to_python_ast and to_source both build a new ast.Module from the stored tree and source
 * under the caller's location policy, so every call returns new objects. native_module_class
 * builds the class object on its first call and returns that same object afterwards.
 */
#include "parser_ir/native_module.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "binding/binding.h"
#include "parser_ir/module_conversion.h"
#include "parser_ir/source_text.h"
#include "pyparse/parser.h"

namespace velmora::parser_ir {

using binding::Call;
using binding::Method;
using binding::PyRef;

namespace {

PyRef native_module_repr(const NativeModuleData& self) {
  // Built in place: the file name may be a text of any length.
  std::string text;
  // The 128 extra bytes are for the fixed labels, the backend label and the count; the file name
  // is the only part whose length is unknown.
  text.reserve(self.filename.size() + 128);
  text.append("NativeModule(filename=");
  binding::append_quoted(text, self.filename);
  text.append(", backend=");
  binding::append_quoted(text, pyparse::kParserBackendLabel);
  // nodes= is NodeCounts::total, the sum of every counted class, not the number of distinct
  // classes.
  fmt::format_to(std::back_inserter(text), ", nodes={})", self.node_counts.total());
  return binding::py_str(text);
}

const Method<NativeModuleData> kNodeCounts{
    "NativeModule", "node_counts", {},
    [](const NativeModuleData& self, Call&) { return node_counts_to_dict(self.node_counts); }};

const Method<NativeModuleData> kCopyToPythonAst{
    "NativeModule", "copy_to_python_ast", {binding::Param::text("location_policy", "native")},
    [](const NativeModuleData& self, Call& call) {
      return module_to_python_ast(self.module, self.source, call.text(0));
    }};

const Method<NativeModuleData> kToSource{
    "NativeModule", "to_source", {binding::Param::text("location_policy", "native")},
    [](const NativeModuleData& self, Call& call) {
      // to_source goes through a freshly built ast tree, so the location policy decides what
      // positions ast.unparse is given.
      PyRef tree = module_to_python_ast(self.module, self.source, call.text(0));
      return unparse_module(tree.get());
    }};

}  // namespace

const binding::Class<NativeModuleData>& native_module_class() {
  // A function-local static: built once, on the first call, then shared by registration and by
  // every make of a NativeModule.
  static const binding::Class<NativeModuleData> cls{
      "NativeModule",
      {{"filename", [](const NativeModuleData& self) { return binding::py_str(self.filename); }},
       {"parser_backend",
        [](const NativeModuleData&) { return binding::py_str(pyparse::kParserBackendLabel); }}},
      {binding::method<kNodeCounts>(), binding::method<kCopyToPythonAst>(),
       binding::method<kToSource>()},
      &binding::class_repr<NativeModuleData, &native_module_repr>};
  return cls;
}

}  // namespace velmora::parser_ir
