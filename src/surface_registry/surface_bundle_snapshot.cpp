#include "binding/binding.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using namespace binding;

PyRef field_expectations_to_list(const std::vector<FieldExpectation>& expectations) {
  PyRef list = new_list();
  for (const FieldExpectation& expectation : expectations) {
    PyRef dict = new_dict();
    dict_set_str(dict.get(), "expected_value", expectation.expected_value);
    dict_set_str(dict.get(), "field_name", expectation.field_name);
    list_append(list.get(), std::move(dict));
  }
  return list;
}

PyRef surface_entries_to_list(const std::vector<SurfaceEntry>& surfaces) {
  PyRef list = new_list();
  for (const SurfaceEntry& surface : surfaces) {
    PyRef dict = new_dict();
    dict_set_str(dict.get(), "summary", surface.summary);
    dict_set_str(dict.get(), "surface_key", surface.surface_key);
    dict_set_u64(dict.get(), "version", surface.version);
    list_append(list.get(), std::move(dict));
  }
  return list;
}

PyRef pattern_entries_to_list(const std::vector<PatternEntry>& patterns) {
  PyRef list = new_list();
  for (const PatternEntry& pattern : patterns) {
    PyRef dict = new_dict();
    PyObject* d = dict.get();
    dict_set_bool(d, "diagnostic_only", pattern.diagnostic_only);
    dict_set_bool(d, "enabled", pattern.enabled);
    dict_set_str(d, "operation_key", pattern.operation_key);
    dict_set_str(d, "pattern_key", pattern.pattern_key);
    dict_set_str(d, "summary", pattern.summary);
    dict_set_str(d, "surface_key", pattern.surface_key);
    dict_set_str(d, "template_key", pattern.template_key);
    dict_set_u64(d, "version", pattern.version);
    list_append(list.get(), std::move(dict));
  }
  return list;
}

PyRef surface_bundle_to_dict(const SurfaceBundle& bundle) {
  PyRef dict = new_dict();
  PyObject* d = dict.get();
  dict_set_str(d, "bundle_key", bundle.bundle_key);
  dict_set_str(d, "bundle_signature", bundle.bundle_signature);

  PyRef rules = new_list();
  for (const CompatibilityRule& rule : bundle.compatibility_rules) {
    PyRef rule_dict = new_dict();
    PyRef predicate = new_dict();
    dict_set_object(predicate.get(), "production_expectations",
                    field_expectations_to_list(rule.production_expectations));
    dict_set_object(predicate.get(), "target_expectations", field_expectations_to_list(rule.target_expectations));
    dict_set_object(rule_dict.get(), "predicate", std::move(predicate));
    dict_set_str(rule_dict.get(), "production_surface_key", rule.production_surface_key);
    PyRef policy = new_dict();
    dict_set_str(policy.get(), "policy_key", rule.policy_key);
    dict_set_str(policy.get(), "summary", rule.summary);
    dict_set_object(rule_dict.get(), "result_policy", std::move(policy));
    dict_set_str(rule_dict.get(), "target_surface_key", rule.target_surface_key);
    list_append(rules.get(), std::move(rule_dict));
  }
  dict_set_object(d, "compatibility_rules", std::move(rules));

  PyRef operations = new_list();
  for (const OperationEntry& operation : bundle.operations) {
    PyRef op = new_dict();
    dict_set_str(op.get(), "operation_key", operation.operation_key);
    dict_set_str(op.get(), "summary", operation.summary);
    dict_set_u64(op.get(), "version", operation.version);
    list_append(operations.get(), std::move(op));
  }
  dict_set_object(d, "operations", std::move(operations));
  dict_set_object(d, "patterns", pattern_entries_to_list(bundle.patterns));
  dict_set_schema_version(d, bundle.schema_version);
  dict_set_object(d, "surfaces", surface_entries_to_list(bundle.surfaces));
  return dict;
}

}  // namespace velmora
