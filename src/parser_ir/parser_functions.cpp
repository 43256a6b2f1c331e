#include "parser_ir/parser_functions.h"

#include "binding/binding.h"
#include "parser_ir/module_conversion.h"
#include "parser_ir/native_module.h"
#include "parser_ir/parse_front_end.h"
#include "parser_ir/source_text.h"
#include "pyparse/parser.h"

namespace velmora::parser_ir {

using binding::Call;
using binding::Param;
using binding::PyRef;

pyparse::Module parse_without_lock(std::string_view source, std::string_view filename) {
  std::string source_copy(source);
  std::string filename_copy(filename);
  pyparse::Module tree;
  std::string error;
  bool ok = false;
  binding::without_gil([&] {
    ok = parse_source_timed(std::move(source_copy), std::move(filename_copy), tree, error);
  });
  if (!ok) raise_syntax_error_in_file(error, filename);
  return tree;
}

namespace {

std::string_view filename_or_default(const Call& call, std::size_t i) {
  return call.optional_text(i).value_or(kDefaultFilename);
}

// The `ast.Module` of the call's composable module (argument 0) under its
// location policy (argument 1).
PyRef composable_to_python_ast(Call& call) {
  const NativeModuleData& self = call.get<NativeModuleData>(0);
  return module_to_python_ast(self.module, self.source, call.text(1));
}

}  // namespace

const binding::Function kParseModule{
    "parse_module",
    {Param::text("source"), Param::optional_text("filename"),
     Param::text("location_policy", "native")},
    [](Call& call) -> PyRef {
      pyparse::Module tree = parse_without_lock(call.text(0), filename_or_default(call, 1));
      return module_to_python_ast(tree, call.text(0), call.text(2));
    }};

const binding::Function kCompileComposable{
    "compile_composable",
    {Param::text("source"), Param::optional_text("filename")},
    [](Call& call) -> PyRef {
      std::string_view filename = filename_or_default(call, 1);
      pyparse::Module tree = parse_without_lock(call.text(0), filename);
      NodeCounts counts = count_module_nodes(tree);
      return native_module_class().make(NativeModuleData{
          std::string(call.text(0)), std::string(filename), std::move(tree), counts});
    }};

const binding::Function kCopyToPythonAst{
    "copy_to_python_ast",
    {Param::handle<&native_module_class>("composable"),
     Param::text("location_policy", "native")},
    [](Call& call) -> PyRef { return composable_to_python_ast(call); }};

const binding::Function kToSource{
    "to_source",
    {Param::handle<&native_module_class>("composable"),
     Param::text("location_policy", "native")},
    [](Call& call) -> PyRef { return unparse_module(composable_to_python_ast(call).get()); }};

const binding::Function kParserBackend{
    "parser_backend", {}, [](Call&) -> PyRef { return binding::py_str(pyparse::kParserBackendLabel); }};

}  // namespace velmora::parser_ir
