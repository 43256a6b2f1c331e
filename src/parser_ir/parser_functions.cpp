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

pyparse::Module parse_without_lock(std::string_view source, std::string_view filename,
                                   pyparse::NodeTally& tally, std::string* copy) {
  pyparse::Module tree;
  std::string error;
  bool ok = false;
  binding::without_gil([&] {
    if (copy) source = copy->assign(source);
    ok = parse_source_in_place(source, filename, tree, error, tally);
    if (!ok && copy) std::string().swap(*copy);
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
      // The source and file name are parsed where they lie, in the UTF-8
      // buffers of the argument strs, without copies. Safe with the lock
      // released: the call holds a strong reference to every argument until
      // it returns (Call; even a thread ended at interpreter exit abandons
      // them rather than drop them), a str never changes, and its UTF-8
      // buffer, made once while the lock was held to read the argument, is
      // freed only with the str itself. So no thread can change or free the
      // bytes while the parse reads them.
      pyparse::NodeTally tally;
      pyparse::Module tree = parse_without_lock(call.text(0), filename_or_default(call, 1), tally);
      return module_to_python_ast(tree, call.text(0), call.text(2));
    }};

const binding::Function kCompileComposable{
    "compile_composable",
    {Param::text("source"), Param::optional_text("filename")},
    [](Call& call) -> PyRef {
      std::string_view filename = filename_or_default(call, 1);
      // The module keeps its own copy of the source: the parse reads that
      // copy, and the counts taken while parsing are the module's counts.
      // Copying a large source takes as long as parsing it (fresh pages):
      // both run with the lock released, reading the argument str, which
      // the call holds and which never changes (see parse_module).
      std::string source;
      pyparse::NodeTally tally;
      pyparse::Module tree = parse_without_lock(call.text(0), filename, tally, &source);
      return native_module_class().make(NativeModuleData{
          std::move(source), std::string(filename), std::move(tree), NodeCounts(tally)});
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
