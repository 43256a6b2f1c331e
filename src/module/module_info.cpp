/*
 * Defines the module-level functions version() and capabilities() and adds both through
 * add_module_information. capabilities builds a new dict on each call from fixed constants of this
 * build: version, backend and profile labels, a feature list, the supported schema versions and
 * parser facts. Nothing in it depends on engine state.
 */
#include "module/module_info.h"

#include <array>

#include "binding/binding.h"
#include "pyparse/parser.h"

namespace velmora {

using namespace binding;

namespace {

constexpr const char* kBackendLabel = "velmora-native-cpp (C++20, CPython limited API)";
constexpr const char* kBuildProfile = "release";

// The declared size, 42, equals the number of names listed. A larger size would pad the array with
// null pointers, which would then be copied into the feature list; a smaller one would not
// compile.
constexpr std::array<const char*, 42> kEngineFeatures = {
    "native.extension.v1",
    "native.engine_core.v1",
    "native.parser_ir.v1",
    "native.surface_registry.v1",
    "native.pattern_registry.v1",
    "native.template_snapshot.empty.v1",
    "native.template_extract.direct_call.v1",
    "native.template_extract.identifier_suffix.v1",
    "native.template_extract.payload.v1",
    "native.template_extract.insert_metadata.v1",
    "native.occurrence_store.v1",
    "native.record_indexes.v1",
    "native.candidate_query.v1",
    "native.overlay_store.v1",
    "native.materialization_operation_stream.v1",
    "native.materialization_overlay_stream.v1",
    "native.materialization_workspace.v1",
    "native.materialization_expression.v1",
    "native.materialization_block.v1",
    "native.materialization_parameters.v1",
    "native.materialization_call_arguments.v1",
    "native.materialization_identifier_overlay.v1",
    "native.materialization_literal_ref.v1",
    "native.materialization_external_overlay_literal.v1",
    "native.hygiene_gate.v1",
    "native.artifact_builder.python_ast.baseline.v1",
    "native.lower_template_package_v2.snapshot.partial.v1",
    "native.lower_template_package_v2.v1",
    "native.full_lower_engine.current_surfaces.v1",
    "native.self_native.literal_payload_abi.v1",
    "native.self_native.scope_no_mirror_replay.v1",
    "native.self_native.bind_external.v1",
    "native.self_native.bind_identifier.v1",
    "native.self_native.keep_names.v1",
    "native.self_native.reproject.v1",
    "native.self_native.facade_builder_tree_projection.v1",
    "native.self_native.compile_validation.v1",
    "native.self_native.no_python_parse_compile.v1",
    "native.self_native.materialize_no_python_fallback.v1",
    "native.self_native.current_surfaces.v1",
    "native.self_native.handoff_transfer.v1",
    "native.self_native.no_pydict_snapshots.v1",
};

// Returns kEngineVersion, the same constant reported under "version" by capabilities.
const Function kVersion{"version", {}, [](Call&) { return py_str(kEngineVersion); }};

// Each call builds and returns a new dict, so a caller that changes it does not affect later
// calls.
const Function kCapabilities{"capabilities", {}, [](Call&) -> PyRef {
  PyRef dict = new_dict();
  PyObject* d = dict.get();
  dict_set_u64(d, "abi_schema_version", 1);
  dict_set_str(d, "version", kEngineVersion);
  dict_set_str(d, "backend_label", kBackendLabel);
  dict_set_str(d, "build_profile", kBuildProfile);
  // The features are copied into a Python list in the order of the array.
  dict_set_str_list(d, "engine_features", {kEngineFeatures.begin(), kEngineFeatures.end()});
  dict_set_u64_list(d, "supported_bundle_schema_versions", {1});
  dict_set_u64_list(d, "supported_snapshot_schema_versions", {1});
  // The operation primitives are always reported as an empty list.
  dict_set_object(d, "supported_operation_primitives", new_list());
  dict_set_str_list(d, "artifact_kinds", {"python_ast"});
  dict_set_str(d, "parser_backend", pyparse::kParserBackendLabel);
  dict_set_str(d, "parser_grammar_version", "python-3-compatible");
  dict_set_bool(d, "parsing_releases_gil", true);
  // Parsing is reported as releasing the GIL and materialization as holding it.
  dict_set_bool(d, "materialization_releases_gil", false);
  return dict;
}};

}  // namespace

// version is added before capabilities.
void add_module_information(PyObject* module) {
  add_function<kVersion>(module);
  add_function<kCapabilities>(module);
}

}  // namespace velmora
