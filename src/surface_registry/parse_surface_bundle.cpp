/*
 * Converts a bundle dict, read through the binding helpers, into a SurfaceBundle and validates it,
 * throwing SchemaError at the first problem. schema_version must equal 1 before anything else is
 * read. The surfaces, operations, patterns and compatibility_rules lists are then read in that
 * order, and each surface, operation and pattern records its index in its own list. Duplicate keys
 * are checked next, and after that every pattern and every rule must name entries that exist.
 * bundle_key and bundle_signature are read only after every check has passed.
 */
#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "binding/binding.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using namespace binding;

namespace {

// Iterates the list under `key`, handing each entry (checked to be a dict) to `read`.
template <class Read>
void read_entries(PyObject* bundle, const char* key, Read&& read) {
  // A missing key throws from read_required_field. A non-dict item throws before read runs, after
  // the earlier items have already been appended.
  PyRef list = read_required_field(bundle, key);
  for_each_item(list.get(), [&](PyObject* item) {
    if (!is_dict(item)) throw SchemaError(fmt::format("{} entries must be dicts", key));
    read(item);
  });
}

// Each repeated key once, in the order of its first repeat.
template <class Entries, class Key>
void check_duplicate_keys(const Entries& entries, const char* kind, Key key_of) {
  // seen marks keys met so far, and reported keeps a repeated key from being listed twice; for
  // keys a, b, a, a, b the message lists a, then b.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> reported;
  std::vector<std::string> repeated;
  for (const auto& entry : entries) {
    std::string_view key = key_of(entry);
    if (seen.insert(key).second) continue;
    if (reported.insert(key).second) repeated.emplace_back(key);
  }
  if (!repeated.empty()) {
    throw SchemaError(fmt::format("duplicate {} keys: {}", kind, quoted_list(repeated)));
  }
}

std::string_view template_key_base(std::string_view template_key) {
  // Returns the part before the first '+', or the whole key when there is none; "alpha+beta" gives
  // "alpha".
  return template_key.substr(0, template_key.find('+'));
}

}  // namespace

void check_duplicate_surface_keys(const std::vector<SurfaceEntry>& surfaces) {
  check_duplicate_keys(surfaces, "surface", [](const SurfaceEntry& e) -> std::string_view { return e.surface_key; });
}

void check_duplicate_operation_keys(const std::vector<OperationEntry>& operations) {
  check_duplicate_keys(operations, "operation",
                       [](const OperationEntry& e) -> std::string_view { return e.operation_key; });
}

void check_duplicate_pattern_keys(const std::vector<PatternEntry>& patterns) {
  check_duplicate_keys(patterns, "pattern", [](const PatternEntry& e) -> std::string_view { return e.pattern_key; });
}

SurfaceBundle parse_surface_bundle(PyObject* bundle) {
  SurfaceBundle result;
  if (read_u32_field(bundle, "schema_version") != 1) throw SchemaError("unsupported surface bundle schema");

  read_entries(bundle, "surfaces", [&](PyObject* item) {
    SurfaceEntry entry;
    entry.surface_key = read_string_field(item, "surface_key");
    entry.version = read_u32_field(item, "version");
    entry.summary = read_string_field(item, "summary");
    // position is the entry's index in its list, taken before the push.
    entry.position = result.surfaces.size();
    result.surfaces.push_back(std::move(entry));
  });

  read_entries(bundle, "operations", [&](PyObject* item) {
    OperationEntry entry;
    entry.operation_key = read_string_field(item, "operation_key");
    entry.version = read_u32_field(item, "version");
    entry.summary = read_string_field(item, "summary");
    entry.position = result.operations.size();
    result.operations.push_back(std::move(entry));
  });

  read_entries(bundle, "patterns", [&](PyObject* item) {
    PatternEntry entry;
    entry.template_key = read_string_field(item, "template_key");
    entry.pattern_key = read_string_field(item, "pattern_key");
    entry.version = read_u32_field(item, "version");
    entry.surface_key = read_string_field(item, "surface_key");
    entry.operation_key = read_string_field(item, "operation_key");
    entry.summary = read_string_field(item, "summary");
    entry.enabled = read_bool_field(item, "enabled");
    entry.diagnostic_only = read_bool_field(item, "diagnostic_only");
    // This runs after all fields are read, so a missing field is reported ahead of an empty
    // template_key.
    if (entry.template_key.empty()) throw SchemaError("pattern template_key must not be empty");
    entry.template_key_base = template_key_base(entry.template_key);
    entry.position = result.patterns.size();
    result.patterns.push_back(std::move(entry));
  });

  read_entries(bundle, "compatibility_rules", [&](PyObject* item) {
    // Both nested dicts are required. The expectations come from predicate, and the policy key and
    // summary come from result_policy.
    PyRef predicate = read_dict_field(item, "predicate");
    PyRef result_policy = read_dict_field(item, "result_policy");
    CompatibilityRule rule;
    rule.target_surface_key = read_string_field(item, "target_surface_key");
    rule.production_surface_key = read_string_field(item, "production_surface_key");
    rule.target_expectations = read_field_expectations(predicate.get(), "target_expectations");
    rule.production_expectations = read_field_expectations(predicate.get(), "production_expectations");
    rule.policy_key = read_string_field(result_policy.get(), "policy_key");
    rule.summary = read_string_field(result_policy.get(), "summary");
    result.compatibility_rules.push_back(std::move(rule));
  });

  // Duplicate checks run before the reference checks, so a duplicated key is reported even when a
  // reference is also broken.
  check_duplicate_surface_keys(result.surfaces);
  check_duplicate_operation_keys(result.operations);
  check_duplicate_pattern_keys(result.patterns);

  // The sets are filled only after every list is complete, so no later push_back moves the strings
  // these views point into.
  std::unordered_set<std::string_view> surface_keys;
  for (const SurfaceEntry& surface : result.surfaces) surface_keys.insert(surface.surface_key);
  std::unordered_set<std::string_view> operation_keys;
  for (const OperationEntry& operation : result.operations) operation_keys.insert(operation.operation_key);
  for (const PatternEntry& pattern : result.patterns) {
    if (!surface_keys.contains(pattern.surface_key)) {
      throw SchemaError(fmt::format("pattern references unknown surface: {}", pattern.surface_key));
    }
    if (!operation_keys.contains(pattern.operation_key)) {
      throw SchemaError(fmt::format("pattern references unknown operation: {}", pattern.operation_key));
    }
  }
  // Both the target side and the production side must be declared surfaces; rules are not checked
  // against operations.
  for (const CompatibilityRule& rule : result.compatibility_rules) {
    if (!surface_keys.contains(rule.target_surface_key)) {
      throw SchemaError(fmt::format("rule references unknown target surface: {}", rule.target_surface_key));
    }
    if (!surface_keys.contains(rule.production_surface_key)) {
      throw SchemaError(
          fmt::format("rule references unknown production surface: {}", rule.production_surface_key));
    }
  }

  // These fields are read last, so a bundle that fails validation throws before they are read.
  result.bundle_key = read_string_field(bundle, "bundle_key");
  result.bundle_signature = read_string_field(bundle, "bundle_signature");
  return result;
}

}  // namespace velmora
