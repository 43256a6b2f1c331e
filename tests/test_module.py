"""Module start-up and module information: __all__, constants, version,
capabilities, self_test."""

import inspect
import unittest

import _velmora_native_engine as native

# Every name of the module, section by section, in the order of addition.
SECTIONS = [
    ["version", "capabilities", "self_test"],
    ["EngineHandle", "engine_create", "engine_close", "engine_snapshot", "engine_assert_same_owner",
     "HANDLE_KIND_ENGINE"],
    ["NativeMaterializationWorkspaceHandle", "materialization_workspace_create",
     "materialization_workspace_snapshot", "materialization_workspace_resolve_locator",
     "materialization_workspace_resolve_ast_path", "materialization_workspace_replace_statement_with_pass",
     "materialization_workspace_apply_expression_edge", "materialization_workspace_apply_block_edge",
     "materialization_workspace_apply_parameter_edge", "materialization_workspace_apply_call_argument_edge",
     "materialization_workspace_lower_literal_refs", "materialization_workspace_apply_external_overlay_literal",
     "materialization_workspace_apply_identifier_overlay", "assembly_state_materialize_to_python_ast",
     "materialization_workspace_copy_to_python_ast", "materialization_workspace_to_source",
     "HANDLE_KIND_MATERIALIZATION_WORKSPACE"],
    ["NativeTemplateHandle", "NativeAssemblyStateHandle", "NativeOccurrenceHandle", "NativeRecordHandle",
     "NativeEdgeHandle", "NativeOverlayHandle"],
    ["register_template_snapshot"],
    ["lower_template_package_v2_from_registered_template"],
    ["assembly_state_create", "assembly_state_append_occurrence", "assembly_state_record_handle",
     "assembly_state_append_edge", "assembly_state_mark_satisfied", "assembly_state_append_overlay",
     "assembly_state_snapshot", "assembly_state_index_snapshot", "assembly_state_materialization_plan_snapshot",
     "assembly_state_query_composable_candidates", "assembly_state_query_demand_candidates",
     "assembly_state_apply_request_batch"],
    ["NativeModule", "parse_module", "compile_composable", "copy_to_python_ast", "to_source",
     "bench_parse_convert", "parser_backend"],
    ["register_surface_bundle", "surface_bundle_snapshot"],
    ["extract_template_snapshot", "compile_validate_source"],
    ["extract_template_package_v2_snapshot", "register_template_package_v2_source",
     "template_package_v2_snapshot"],
]
ALL_NAMES = [name for section in SECTIONS for name in section]
ALWAYS_PRESENT = SECTIONS[0] + SECTIONS[1] + SECTIONS[3] + SECTIONS[8]
CLASSES = {"EngineHandle", "NativeMaterializationWorkspaceHandle", "NativeTemplateHandle",
           "NativeAssemblyStateHandle", "NativeOccurrenceHandle", "NativeRecordHandle", "NativeEdgeHandle",
           "NativeOverlayHandle", "NativeModule"}
CONSTANTS = {"HANDLE_KIND_ENGINE": "engine", "HANDLE_KIND_MATERIALIZATION_WORKSPACE": "materialization-workspace"}
FEATURES = (
    "native.extension.v1 native.engine_core.v1 native.parser_ir.v1 native.surface_registry.v1 "
    "native.pattern_registry.v1 native.template_snapshot.empty.v1 native.template_extract.direct_call.v1 "
    "native.template_extract.identifier_suffix.v1 native.template_extract.payload.v1 "
    "native.template_extract.insert_metadata.v1 native.occurrence_store.v1 native.record_indexes.v1 "
    "native.candidate_query.v1 native.overlay_store.v1 native.materialization_operation_stream.v1 "
    "native.materialization_overlay_stream.v1 native.materialization_workspace.v1 "
    "native.materialization_expression.v1 native.materialization_block.v1 "
    "native.materialization_parameters.v1 native.materialization_call_arguments.v1 "
    "native.materialization_identifier_overlay.v1 native.materialization_literal_ref.v1 "
    "native.materialization_external_overlay_literal.v1 native.hygiene_gate.v1 "
    "native.artifact_builder.python_ast.baseline.v1 native.lower_template_package_v2.snapshot.partial.v1 "
    "native.lower_template_package_v2.v1 native.full_lower_engine.current_surfaces.v1 "
    "native.self_native.literal_payload_abi.v1 native.self_native.scope_no_mirror_replay.v1 "
    "native.self_native.bind_external.v1 native.self_native.bind_identifier.v1 "
    "native.self_native.keep_names.v1 native.self_native.reproject.v1 "
    "native.self_native.facade_builder_tree_projection.v1 native.self_native.compile_validation.v1 "
    "native.self_native.no_python_parse_compile.v1 native.self_native.materialize_no_python_fallback.v1 "
    "native.self_native.current_surfaces.v1 native.self_native.handoff_transfer.v1 "
    "native.self_native.no_pydict_snapshots.v1"
).split()


class ModuleNamesTest(unittest.TestCase):
    def test_all_lists_whole_sections_in_order(self):
        present = set(native.__all__)
        self.assertEqual(len(native.__all__), len(present), "no name is added twice")
        self.assertLessEqual(present, set(ALL_NAMES))
        self.assertEqual(native.__all__, [name for name in ALL_NAMES if name in present])
        for name in ALWAYS_PRESENT:
            self.assertIn(name, present)
        for section in SECTIONS:
            with self.subTest(section=section[0]):
                self.assertIn(len(present.intersection(section)), (0, len(section)))
        self.assertEqual(native.__all__[:5], ["version", "capabilities", "self_test", "EngineHandle",
                                              "engine_create"])

    def test_every_listed_name_is_an_attribute_of_its_kind(self):
        public = {name for name in dir(native) if not name.startswith("_")}
        self.assertEqual(public, set(native.__all__))
        for name in native.__all__:
            value = getattr(native, name)
            with self.subTest(name=name):
                if name in CLASSES:
                    self.assertIsInstance(value, type)
                    self.assertEqual((value.__name__, value.__qualname__, value.__module__),
                                     (name, name, "_velmora_native_engine"))
                elif name in CONSTANTS:
                    self.assertEqual(value, CONSTANTS[name])
                else:
                    self.assertTrue(callable(value))
                    self.assertEqual(value.__name__, name)
                    self.assertEqual(value.__module__, "_velmora_native_engine")
                    self.assertIs(value.__self__, native)
                    self.assertIsNone(value.__doc__)
                    inspect.signature(value)  # read from the text signature

    def test_documentation_is_empty(self):
        self.assertEqual(native.__doc__, "")


class ModuleInformationTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(native.version(), "1.0.7")

    def test_self_test(self):
        self.assertIs(native.self_test(), True)

    def test_capabilities(self):
        caps = native.capabilities()
        self.assertEqual(list(caps), [
            "abi_schema_version", "version", "backend_label", "build_profile", "engine_features",
            "supported_bundle_schema_versions", "supported_snapshot_schema_versions",
            "supported_operation_primitives", "artifact_kinds", "parser_backend", "parser_grammar_version",
            "parsing_releases_gil", "materialization_releases_gil"])
        self.assertEqual(caps["abi_schema_version"], 1)
        self.assertEqual(caps["version"], "1.0.7")
        for label in ("backend_label", "build_profile", "parser_backend"):
            self.assertIsInstance(caps[label], str)
            self.assertTrue(caps[label])
        self.assertEqual(caps["engine_features"], FEATURES)
        self.assertEqual(len(caps["engine_features"]), 42)
        self.assertEqual(caps["supported_bundle_schema_versions"], [1])
        self.assertEqual(caps["supported_snapshot_schema_versions"], [1])
        self.assertEqual(caps["supported_operation_primitives"], [])
        self.assertEqual(caps["artifact_kinds"], ["python_ast"])
        self.assertEqual(caps["parser_grammar_version"], "python-3-compatible")
        self.assertIs(caps["parsing_releases_gil"], True)
        self.assertIs(caps["materialization_releases_gil"], False)

    def test_capabilities_is_new_on_every_call(self):
        first = native.capabilities()
        first["engine_features"].clear()
        first["version"] = "changed"
        second = native.capabilities()
        self.assertEqual(len(second["engine_features"]), 42)
        self.assertEqual(second["version"], "1.0.7")

    @unittest.skipUnless(hasattr(native, "parser_backend"), "parser section not built")
    def test_parser_backend_matches(self):
        self.assertEqual(native.capabilities()["parser_backend"], native.parser_backend())


if __name__ == "__main__":
    unittest.main()
