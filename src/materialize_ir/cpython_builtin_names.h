// The names the `builtins` module of CPython 3.12 and of 3.13 holds (with
// `site` run, which adds `exit`, `quit`, `help`, `copyright`, `credits` and
// `license`): the sorted union of `vars(builtins)` of both. A module composed
// under one of them may run under the other, so a name either makes a
// builtin counts (3.13 adds `PythonFinalizationError` and
// `_IncompleteInputError`); what a later version adds, the live module holds.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "materialize_ir/passes/hygiene/builtin_names.h"

namespace velmora {

inline constexpr std::array<std::string_view, 159> kCPythonBuiltinNames{
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup", "BlockingIOError",
    "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError", "ConnectionAbortedError",
    "ConnectionError", "ConnectionRefusedError", "ConnectionResetError", "DeprecationWarning", "EOFError",
    "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception", "ExceptionGroup", "False", "FileExistsError",
    "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError", "ImportError",
    "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError", "KeyError",
    "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError", "NameError", "None",
    "NotADirectoryError", "NotImplemented", "NotImplementedError", "OSError", "OverflowError",
    "PendingDeprecationWarning", "PermissionError", "ProcessLookupError", "PythonFinalizationError",
    "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration",
    "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError",
    "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError",
    "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError",
    "_IncompleteInputError", "__build_class__", "__debug__", "__doc__", "__import__", "__loader__", "__name__",
    "__package__", "__spec__", "abs", "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint",
    "bytearray", "bytes", "callable", "chr", "classmethod", "compile", "complex", "copyright", "credits", "delattr",
    "dict", "dir", "divmod", "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset",
    "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass",
    "iter", "len", "license", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open",
    "ord", "pow", "print", "property", "quit", "range", "repr", "reversed", "round", "set", "setattr", "slice",
    "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip"};

static_assert(std::ranges::is_sorted(kCPythonBuiltinNames));

constexpr bool is_cpython_builtin_name(std::string_view name) {
  return std::ranges::binary_search(kCPythonBuiltinNames, name);
}

// The names above alone, where no interpreter is at hand (a native test).
inline const BuiltinNames& cpython_builtins() {
  struct Table final : BuiltinNames {
    bool contains(std::string_view name) const override { return is_cpython_builtin_name(name); }
  };
  static const Table table;
  return table;
}

}  // namespace velmora
