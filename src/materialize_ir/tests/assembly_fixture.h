// Assemblies built by hand for the materializer tests: templates from source
// (their key, inventory records, one locator each, the parsed tree),
// occurrences, edges and overlays appended directly to the rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_state.h"
#include "materialize_ir/occurrences/occurrence_materializer.h"

namespace velmora::testing {

inline constexpr std::string_view kBlock = "velmora.operation.splice_body_at_marker";
inline constexpr std::string_view kExpression = "velmora.operation.replace_expression";
inline constexpr std::string_view kParameters = "velmora.operation.splice_parameters";
inline constexpr std::string_view kCallArguments = "velmora.operation.splice_call_arguments";
inline constexpr std::string_view kClause = "velmora.operation.append_clause";

class Assembly {
 public:
  std::uint64_t add_template(std::string_view source);
  std::uint64_t place(std::uint64_t template_id, bool root = false);
  // The record of the occurrence's template with that resource name (the first).
  std::uint64_t record(std::uint64_t occurrence, std::string_view resource_name) const;
  // An edge from `source` into the record named `hole` of `target`.
  std::uint64_t edge(std::string_view key, std::uint64_t target, std::string_view hole, std::uint64_t source,
                     std::int64_t order = 0);
  std::uint64_t overlay(std::string_view kind, std::string_view label, std::uint64_t target, std::string_view name);
  // A template placed as the source of an edge into `target`'s hole.
  std::uint64_t fill(std::string_view key, std::uint64_t target, std::string_view hole, std::string_view source,
                     std::int64_t order = 0);

  FinishedTree materialize(std::uint64_t root = 0, const ExternalLiteralMap& externals = {},
                           bool skip_lowered_sources = true) const;

  EngineState engine;
  AssemblyState state;
};

}  // namespace velmora::testing
