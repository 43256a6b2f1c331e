// The surface bundle an engine may hold: its only domain configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/field_expectation.h"

namespace velmora {

// One registered surface; the snapshot writes its key, summary and version, but not its position.
struct SurfaceEntry {
  std::string surface_key;
  std::string summary;
  std::uint64_t position = 0;  // index in the registered list
  std::uint32_t version = 0;
};

struct OperationEntry {
  std::string operation_key;
  std::string summary;
  std::uint64_t position = 0;
  std::uint32_t version = 0;
};

// Ties a pattern to a surface key and an operation key. The snapshot writes every field except
// position and template_key_base.
struct PatternEntry {
  std::string pattern_key;
  std::string template_key;  // never empty
  std::string surface_key;
  std::string operation_key;
  std::string summary;
  std::string template_key_base;  // template_key up to its first '+'
  std::uint64_t position = 0;
  std::uint32_t version = 0;
  bool enabled = false;
  bool diagnostic_only = false;
};

// Pairs a target surface with a production surface, each with its own field expectations. The
// snapshot nests both expectation lists under "predicate", and policy_key with summary under
// "result_policy".
struct CompatibilityRule {
  std::string target_surface_key;
  std::string production_surface_key;
  std::vector<FieldExpectation> target_expectations;
  std::vector<FieldExpectation> production_expectations;
  std::string policy_key;
  std::string summary;
};

// Holds the bundle's entry lists; schema_version starts at 1 unless parsing sets it.
struct SurfaceBundle {
  std::string bundle_key;
  std::string bundle_signature;
  std::vector<SurfaceEntry> surfaces;
  std::vector<OperationEntry> operations;
  std::vector<PatternEntry> patterns;
  std::vector<CompatibilityRule> compatibility_rules;
  std::uint32_t schema_version = 1;
};

}  // namespace velmora
