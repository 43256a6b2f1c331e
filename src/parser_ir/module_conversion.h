// Conversion of a syntax tree into a Python `ast.Module`.
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/py_ref.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Counters of one conversion.
struct AstEmitStats {
  std::uint64_t nodes_constructed = 0;
  std::uint64_t required_default_fields = 0;
  std::uint64_t location_fields = 0;
  unsigned __int128 constructor_ns = 0;
  unsigned __int128 required_default_field_population_ns = 0;
  unsigned __int128 location_population_ns = 0;
};

// Builds the `ast.Module` of `module`. `source` serves only for line starts
// (subsystems that assemble trees pass an empty text). `policy` must be "native"
// or "fix_missing" (else ValueError). Throws PythonError with the interpreter's
// exception set on any failure. Needs the interpreter lock.
// With `stats` given, the conversion's counters and time totals are written
// there; without it the counters are dropped and nothing is timed.
binding::PyRef module_to_python_ast(const pyparse::Module& module, std::string_view source,
                                    std::string_view policy, AstEmitStats* stats = nullptr);

// A new dict of the counters: nodes_constructed, required_default_fields,
// location_fields (ints), then the three time totals in seconds (floats).
binding::PyRef emit_stats_to_dict(const AstEmitStats& stats);

}  // namespace velmora
