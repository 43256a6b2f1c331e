/*
 * Turns a SurfaceBundle into fresh Python dicts and lists for snapshots. Every entry list goes
 * through dicts_to_list, which makes one dict per entry and hands it to a per-type fill function.
 * Each fill writes its keys in alphabetical order, and compatibility rules nest two sub-dicts
 * instead of flat fields. Position and template_key_base are never written.
 */
#include "binding/binding.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using namespace binding;

namespace {

// A new list holding one new dict per entry, each filled by `fill`.
template <class Entry, class Fill>
PyRef dicts_to_list(const std::vector<Entry>& entries, Fill&& fill) {
  // The list keeps the vector's order; an empty vector gives an empty list.
  PyRef list = new_list();
  for (const Entry& entry : entries) {
    PyRef dict = new_dict();
    fill(dict.get(), entry);
    // Each dict is filled completely before it is appended.
    list_append(list.get(), std::move(dict));
  }
  return list;
}

void fill_operation(PyObject* d, const OperationEntry& operation) {
  dict_set_str(d, "operation_key", operation.operation_key);
  dict_set_str(d, "summary", operation.summary);
  // The uint32 version is widened for dict_set_u64.
  dict_set_u64(d, "version", operation.version);
}

void fill_compatibility_rule(PyObject* d, const CompatibilityRule& rule) {
  // "predicate" sorts before "production_surface_key", so the nested dict is built and set first
  // to keep the order alphabetical.
  PyRef predicate = new_dict();
  dict_set_object(predicate.get(), "production_expectations",
                  field_expectations_to_list(rule.production_expectations));
  dict_set_object(predicate.get(), "target_expectations", field_expectations_to_list(rule.target_expectations));
  dict_set_object(d, "predicate", std::move(predicate));
  dict_set_str(d, "production_surface_key", rule.production_surface_key);
  // The rule's summary lives inside "result_policy" next to policy_key, not at the rule's top
  // level.
  PyRef policy = new_dict();
  dict_set_str(policy.get(), "policy_key", rule.policy_key);
  dict_set_str(policy.get(), "summary", rule.summary);
  dict_set_object(d, "result_policy", std::move(policy));
  dict_set_str(d, "target_surface_key", rule.target_surface_key);
}

}  // namespace

PyRef field_expectations_to_list(const std::vector<FieldExpectation>& expectations) {
  return dicts_to_list(expectations, [](PyObject* d, const FieldExpectation& expectation) {
    dict_set_str(d, "expected_value", expectation.expected_value);
    dict_set_str(d, "field_name", expectation.field_name);
  });
}

PyRef surface_entries_to_list(const std::vector<SurfaceEntry>& surfaces) {
  return dicts_to_list(surfaces, [](PyObject* d, const SurfaceEntry& surface) {
    dict_set_str(d, "summary", surface.summary);
    dict_set_str(d, "surface_key", surface.surface_key);
    dict_set_u64(d, "version", surface.version);
  });
}

PyRef pattern_entries_to_list(const std::vector<PatternEntry>& patterns) {
  return dicts_to_list(patterns, [](PyObject* d, const PatternEntry& pattern) {
    dict_set_bool(d, "diagnostic_only", pattern.diagnostic_only);
    dict_set_bool(d, "enabled", pattern.enabled);
    dict_set_str(d, "operation_key", pattern.operation_key);
    dict_set_str(d, "pattern_key", pattern.pattern_key);
    dict_set_str(d, "summary", pattern.summary);
    dict_set_str(d, "surface_key", pattern.surface_key);
    dict_set_str(d, "template_key", pattern.template_key);
    dict_set_u64(d, "version", pattern.version);
  });
}

PyRef surface_bundle_to_dict(const SurfaceBundle& bundle) {
  PyRef dict = new_dict();
  PyObject* d = dict.get();
  dict_set_str(d, "bundle_key", bundle.bundle_key);
  dict_set_str(d, "bundle_signature", bundle.bundle_signature);
  dict_set_object(d, "compatibility_rules",
                  dicts_to_list(bundle.compatibility_rules, fill_compatibility_rule));
  dict_set_object(d, "operations", dicts_to_list(bundle.operations, fill_operation));
  dict_set_object(d, "patterns", pattern_entries_to_list(bundle.patterns));
  dict_set_schema_version(d, bundle.schema_version);
  dict_set_object(d, "surfaces", surface_entries_to_list(bundle.surfaces));
  return dict;
}

}  // namespace velmora
