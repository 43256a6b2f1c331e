// Helpers of the materialization tests: parse fixtures, compare edited trees
// with what CPython's `ast` makes of the expected source, and read errors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "binding/errors.h"
#include "materialize_ir/edits/call_argument_splice.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/hygiene/builtin_names.h"
#include "pyparse/syntax_tree.h"

namespace velmora::testing {

pyparse::Module parse(std::string_view source);

// Nodes parsed from a fixture and copied into the arena of `module`, ready to
// be inserted: the statements of `source`, the expression `source` is, the
// arguments of a call `velmora_funcargs(<arguments>)`, the parameters of a
// def `velmora_params(<parameters>)`.
pyparse::Seq<pyparse::Stmt*> statements_for(pyparse::Module& module, std::string_view source);
pyparse::Expr* expression_for(pyparse::Module& module, std::string_view source);
CallArgumentPayload call_arguments_for(pyparse::Module& module, std::string_view arguments);
const pyparse::Arguments& parameters_for(pyparse::Module& module, std::string_view parameters);

// A few of Python's builtins: len, print, open, TimeoutError.
const BuiltinNames& some_builtins();

// Marker lowering of `module`, the tree parsed from `source`, whose lines the
// errors name, with some_builtins().
void lower_markers(pyparse::Module& module, std::string_view source);

// ast.dump(tree) of our tree, without positions.
std::string dump(const pyparse::Module& module);

// ast.dump(ast.parse(source)) by the embedded CPython (by our parser when the
// tests are built without an interpreter to embed).
std::string reference_dump(std::string_view source);

// The error an operation raises: "message" for a schema error, "stale: ..."
// and "syntax: ... in <path>" for the others, "no error" when none.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const SchemaError& error) {
    return error.message();
  } catch (const StaleHandleError& error) {
    return "stale: " + error.message();
  } catch (const EngineTextSyntaxError& error) {
    return "syntax: " + error.message() + " in " + error.path();
  }
  return "no error";
}

}  // namespace velmora::testing

// The tree equals the module CPython parses from `source`.
#define EXPECT_TREE(module, source) \
  EXPECT_EQ(::velmora::testing::dump(module), ::velmora::testing::reference_dump(source)) << "expected: " << (source)
