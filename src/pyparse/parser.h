// Python 3.12 module parser: source text to syntax tree. Touches no Python
// object, so it may run with the interpreter lock released.
#pragma once

#include <string>
#include <string_view>

#include "pyparse/interrupt_check.h"
#include "pyparse/node_tally.h"
#include "pyparse/syntax_tree.h"

namespace pyparse {

// Label naming this parser and its version (reported by the engine to Python).
inline constexpr const char* kParserBackendLabel = "velmora-pyparse 1.0 (python 3.12 grammar)";

// Parses a whole module. On success returns true and moves the tree into `out`.
// On failure returns false and sets `error` to "{description} at byte offset {n}".
// `path` is accepted for the parser's own records only; it never appears in
// `error`. Throws std::bad_alloc when memory is exhausted. `interrupt`, when
// given, is called every few thousand tokens and nodes (a millisecond or so
// of work); whatever it throws ends the parse and passes through.
bool parse_python_module(std::string_view source, std::string_view path, Module& out,
                         std::string& error, InterruptCheck interrupt = nullptr);

// As above; on success `tally` also receives the tree's node counts, taken
// while the tree was built (equal to tally_module(out)).
bool parse_python_module(std::string_view source, std::string_view path, Module& out,
                         std::string& error, NodeTally& tally, InterruptCheck interrupt = nullptr);

}  // namespace pyparse
