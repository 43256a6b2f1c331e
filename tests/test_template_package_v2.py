"""Template package v2 from Python: registration, the two snapshot functions,
their check order and error texts, and the snapshot format
"velmora.lower-template-package.v2"."""

import signal
import unittest

from support import BLOCK_HOLE_BUNDLE, Alarm, alarm_after, engine_with_bundle, native, schema_error

CLOSED = "native stale handle: engine handle is already closed"
NO_BUNDLE = schema_error("surface bundle has not been registered")
NO_PACKAGE = schema_error("native template does not carry package-v2 rows")

# One row in every table.
FULL = """\
velmora_pyimport(module=pkg.mod, names=(first, second))
velmora_comment('generated')
class Box(velmora_ref('pkg.Base')):
    def run(self, item__velmora_param_hole__):
        for value in velmora_for((1, 2)):
            velmora_ref('pkg.mod.thing')._ = velmora_hole(payload)
        else:
            pass
"""

HEADER_KEYS = ["schema", "surface_bundle_signature", "template_key", "source_summary", "string_table",
               "path_table", "ast_path_table", "binding_sets", "locators", "records", "scopes", "markers",
               "pyimport_markers", "managed_imports", "comment_markers", "ref_markers", "unroll_markers"]
ROW_KEYS = {
    "binding_sets": ["binding_set_id", "names"],
    "locators": ["ast_path", "authored_summary", "locator_id", "materialization_anchor", "parent_locator_id",
                 "role_key"],
    "records": ["flags", "inventory_kind", "locator_id", "operation_key", "owner_path", "resource_name",
                "semantic_summary", "surface_key", "template_record_id"],
    "scopes": ["arguments", "ast_path", "local_bindings", "owner_path", "parent_scope_id", "scope_id",
               "scope_kind", "start_line"],
    "markers": ["ast_path", "flags", "marker_id", "marker_kind", "operation_key", "owner_path", "resource_name",
                "scope_id", "source_name", "source_order", "statement_path"],
    "pyimport_markers": ["as_name", "flags", "marker_id", "module_path", "names", "pyimport_marker_id"],
    "managed_imports": ["final_local_name", "flags", "managed_import_id", "marker_id", "module_path",
                        "original_symbol", "scope_id", "source_order"],
    "comment_markers": ["comment_marker_id", "flags", "marker_id", "payload"],
    "ref_markers": ["context", "flags", "literal_path", "marker_id", "ref_kind", "ref_marker_id", "sentinel_attr"],
    "unroll_markers": ["body_path", "domain_ast_path", "domain_shape", "flags", "iter_ast_path", "marker_id",
                       "orelse_path", "statement_path", "target_ast_path", "target_bindings", "unroll_marker_id"],
}

# The key holding each row's own id, its position.
ROW_IDS = {"binding_sets": "binding_set_id", "locators": "locator_id", "records": "template_record_id",
           "scopes": "scope_id", "markers": "marker_id", "pyimport_markers": "pyimport_marker_id",
           "managed_imports": "managed_import_id", "comment_markers": "comment_marker_id",
           "ref_markers": "ref_marker_id", "unroll_markers": "unroll_marker_id"}


class PackageTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(BLOCK_HOLE_BUNDLE)

    def extract(self, source, *args, **kwargs):
        return native.extract_template_package_v2_snapshot(self.engine, source, *args, **kwargs)

    def register(self, source, *args, **kwargs):
        return native.register_template_package_v2_source(self.engine, source, *args, **kwargs)

    def assert_raises_text(self, error, text, call, *args, **kwargs):
        with self.assertRaises(error) as caught:
            call(*args, **kwargs)
        self.assertEqual(str(caught.exception), text)


class SnapshotFormatTest(PackageTestCase):
    def test_key_orders_and_resolved_rows(self):
        snapshot = self.extract(FULL, "box.py", 3)
        self.assertEqual(list(snapshot), HEADER_KEYS)
        self.assertEqual(snapshot["schema"], "velmora.lower-template-package.v2")
        self.assertEqual(snapshot["string_table"][:3], [snapshot["surface_bundle_signature"],
                                                        snapshot["template_key"], snapshot["source_summary"]])
        self.assertEqual(snapshot["surface_bundle_signature"], "tests-signature")
        self.assertRegex(snapshot["template_key"], r"^template:[0-9a-f]{16}$")
        self.assertEqual(snapshot["source_summary"], f"compile line=3 records={len(snapshot['records'])}")
        for table, keys in ROW_KEYS.items():
            with self.subTest(table=table):
                rows = snapshot[table]
                self.assertTrue(rows)
                for position, row in enumerate(rows):
                    self.assertEqual(list(row), keys)
                    self.assertEqual(row[ROW_IDS[table]], position)

        markers = snapshot["markers"]
        self.assertEqual([m["marker_kind"] for m in markers],
                         ["pyimport", "comment", "ref", "param_hole_identifier", "unroll", "ref", "hole"])
        self.assertEqual([m["source_order"] for m in markers], list(range(len(markers))))
        hole = markers[-1]
        self.assertEqual((hole["ast_path"], hole["statement_path"], hole["owner_path"], hole["scope_id"],
                          hole["resource_name"], hole["operation_key"]),
                         ("body[2]/body[0]/body[0]/body[0]/value", "body[2]/body[0]/body[0]/body[0]",
                          ["Box", "run"], 2, "payload", "velmora_hole"))
        self.assertEqual(markers[0]["resource_name"], "")
        self.assertEqual([(s["scope_kind"], s["ast_path"], s["parent_scope_id"], s["start_line"]) for s in
                          snapshot["scopes"]],
                         [("module", "", None, 3), ("class", "body[2]", 0, 3), ("function", "body[2]/body[0]", 1, 4)])
        self.assertEqual(snapshot["scopes"][2]["arguments"], ["item__velmora_param_hole__", "self"])
        self.assertEqual(snapshot["scopes"][2]["local_bindings"], ["item__velmora_param_hole__", "self", "value"])
        self.assertEqual(snapshot["pyimport_markers"], [{
            "as_name": "", "flags": ["from_import"], "marker_id": 0, "module_path": ["pkg", "mod"],
            "names": ["first", "second"], "pyimport_marker_id": 0}])
        self.assertEqual([(m["final_local_name"], m["original_symbol"], m["module_path"])
                          for m in snapshot["managed_imports"]],
                         [("first", "first", ["pkg", "mod"]), ("second", "second", ["pkg", "mod"])])
        self.assertEqual(snapshot["comment_markers"], [{
            "comment_marker_id": 0, "flags": ["strip_for_executable", "preserve_for_commented_source"],
            "marker_id": 1, "payload": "generated"}])
        self.assertEqual([(r["marker_id"], r["ref_kind"], r["context"], r["sentinel_attr"], r["literal_path"])
                          for r in snapshot["ref_markers"]],
                         [(2, "value", "load", "", ["pkg", "Base"]),
                          (5, "sentinel_attribute", "store", "_", ["pkg", "mod", "thing"])])
        unroll = snapshot["unroll_markers"][0]
        self.assertEqual((unroll["marker_id"], unroll["orelse_path"], unroll["target_bindings"],
                          unroll["domain_shape"], unroll["flags"]),
                         (4, "body[2]/body[0]/body[0]/orelse", ["value"], "tuple",
                          ["statement_context", "for_statement", "has_else", "simple_target", "literal_domain"]))
        for record in snapshot["records"]:
            self.assertEqual((record["flags"], record["operation_key"]), ([], ""))
        for locator in snapshot["locators"]:
            self.assertIsNone(locator["parent_locator_id"])
        # Every id of a row resolves to its table's text.
        self.assertEqual(snapshot["binding_sets"][0]["names"], ["Box"])
        self.assertIn(["pkg", "mod"], snapshot["path_table"])
        self.assertIn("body[2]/body[0]/body[0]/body", snapshot["ast_path_table"])

    def test_source_without_markers(self):
        snapshot = self.extract("x = 1\n", None, 7)
        for table in ("markers", "pyimport_markers", "managed_imports", "comment_markers", "ref_markers",
                      "unroll_markers"):
            self.assertEqual(snapshot[table], [], table)
        self.assertEqual(snapshot["scopes"], [{
            "arguments": [], "ast_path": "", "local_bindings": ["x"], "owner_path": [], "parent_scope_id": None,
            "scope_id": 0, "scope_kind": "module", "start_line": 7}])

    def test_absent_values(self):
        snapshot = self.extract("velmora_pyimport(module=os)\nfor k in velmora_for(items):\n    pass\n"
                                "x = velmora_ref(name)\n")
        self.assertEqual(snapshot["managed_imports"][0]["original_symbol"], None)
        self.assertEqual(snapshot["managed_imports"][0]["module_path"], ["os"])
        self.assertEqual(snapshot["pyimport_markers"][0]["as_name"], "")
        self.assertEqual(snapshot["unroll_markers"][0]["orelse_path"], None)
        self.assertEqual((snapshot["ref_markers"][0]["literal_path"], snapshot["ref_markers"][0]["sentinel_attr"]),
                         (None, ""))

    def test_calls_build_equal_but_distinct_dicts(self):
        first, second = self.extract(FULL), self.extract(FULL)
        self.assertEqual(first, second)
        first["markers"][0]["flags"].append("changed")
        first["records"][0]["flags"].append("changed")
        first["path_table"][0].append("changed")
        self.assertEqual(second, self.extract(FULL))
        self.assertIsNot(first["records"][0]["flags"], first["records"][1]["flags"])

    def test_comment_payload_keeps_lone_surrogates(self):
        snapshot = self.extract("velmora_comment('a\\ud800b')\n")
        self.assertEqual(snapshot["comment_markers"][0]["payload"], "a\ud800b")

    def test_header_texts_survive_a_signature_equal_to_the_key(self):
        key = self.extract("x = 1\n")["template_key"]
        engine = engine_with_bundle(dict(BLOCK_HOLE_BUNDLE, bundle_signature=key))
        snapshot = native.extract_template_package_v2_snapshot(engine, "x = 1\n")
        self.assertEqual((snapshot["surface_bundle_signature"], snapshot["template_key"],
                          snapshot["source_summary"]), (key, key, "compile line=1 records=1"))
        self.assertEqual(snapshot["string_table"][:2], [key, "compile line=1 records=1"])
        handle = native.register_template_package_v2_source(engine, "x = 1\n")
        self.assertEqual(native.template_package_v2_snapshot(engine, handle), snapshot)


class RegistrationTest(PackageTestCase):
    def test_register_and_stored_snapshot_match_extract(self):
        first = self.register(FULL, "box.py", 3)
        second = self.register(FULL, "box.py", 3)  # registered twice: two templates
        self.assertEqual((first.kind, first.index, second.index), ("template", 0, 1))
        expected = self.extract(FULL, "box.py", 3)
        self.assertEqual(native.template_package_v2_snapshot(self.engine, first), expected)
        self.assertEqual(native.template_package_v2_snapshot(self.engine, second), expected)
        self.assertEqual(native.template_package_v2_snapshot(engine=self.engine, template=first), expected)

    def test_indexes_continue_over_extract_failures_and_snapshot_templates(self):
        self.extract("x = 1\n")
        self.assertEqual(self.register("x = 1\n").index, 0)
        with self.assertRaises(SyntaxError):
            self.register("x = (\n")
        with self.assertRaises(ValueError):
            self.register("x = 1\nvelmora_ref('a')\n")  # fails in the ref scan, after everything else
        inventory = native.extract_template_snapshot(self.engine, "velmora_hole(a)\n")
        self.assertEqual(native.register_template_snapshot(self.engine, inventory).index, 1)
        self.assertEqual(self.register("velmora_hole(a)\n").index, 2)

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_an_interrupted_registration_stores_nothing(self):
        # Seconds of work, stopped early by an alarm: the next registration
        # takes the index the interrupted one would have taken.
        self.assertEqual(self.register("x = 1\n").index, 0)
        with alarm_after(0.05), self.assertRaises(Alarm):
            self.register("x = velmora_hole(v)\n" * 200_000)
        self.assertEqual(self.register("x = 1\n").index, 1)

    def test_stored_snapshot_checks_in_order(self):
        inventory = native.extract_template_snapshot(self.engine, "velmora_hole(a)\n")
        from_snapshot = native.register_template_snapshot(self.engine, inventory)
        self.assert_raises_text(ValueError, NO_PACKAGE, native.template_package_v2_snapshot, self.engine,
                                from_snapshot)
        other = engine_with_bundle(BLOCK_HOLE_BUNDLE)
        foreign = [native.register_template_package_v2_source(other, "x = 1\n") for _ in range(3)]
        for handle in (foreign[0], foreign[2]):  # the owner is checked before the index
            self.assert_raises_text(RuntimeError, "native stale handle: handle belongs to another native engine",
                                    native.template_package_v2_snapshot, self.engine, handle)
        native.engine_close(self.engine)
        self.assert_raises_text(RuntimeError, CLOSED, native.template_package_v2_snapshot, self.engine, foreign[0])

    def test_errors_of_every_function_in_order(self):
        bare = native.engine_create()
        for call in (native.extract_template_package_v2_snapshot, native.register_template_package_v2_source):
            with self.subTest(call=call.__name__):
                self.assert_raises_text(ValueError, NO_BUNDLE, call, bare, "x = (\n")
                self.assert_raises_text(SyntaxError, "'(' was never closed at byte offset 4 in <velmora-native>",
                                        call, self.engine, "x = (\n")
                self.assert_raises_text(SyntaxError, "'(' was never closed at byte offset 4 in t.py",
                                        call, self.engine, "x = (\n", "t.py")
                self.assert_raises_text(ValueError, schema_error("velmora_elif(...) at line 2 is valid only in real "
                                                                 "elif position"),
                                        call, self.engine, "x = 1\nif velmora_elif(a):\n    pass\n")
                self.assert_raises_text(ValueError, schema_error("velmora_hole name argument must be a bare identifier"),
                                        call, self.engine, "velmora_hole('a')\n")
                self.assert_raises_text(ValueError, schema_error("boundary keyword `outer_bind` must be a literal "
                                                                 "True/False"),
                                        call, self.engine, "velmora_pass(a, outer_bind=1)\n")
                self.assert_raises_text(ValueError, schema_error("native pyimport names must name at least one name"),
                                        call, self.engine, "def f():\n    velmora_pyimport(module=os, names=())\n")
                self.assert_raises_text(ValueError, schema_error("unsupported velmora_ref statement context"),
                                        call, self.engine, "velmora_ref('a').velmora_v\n")
                self.assert_raises_text(
                    ValueError, schema_error("native package marker row is missing for velmora_ref at "
                                             "body[0]/body[0]/value"),
                    call, self.engine, "with velmora_hole(x) as velmora_fallback:\n    y = velmora_ref('a')\n")
                with self.assertRaises(OverflowError) as caught:
                    call(self.engine, "x = 1\n", line_number=2**32)
                self.assertEqual(caught.exception.__notes__, ["while processing 'line_number'"])
        handle = self.register("x = 1\n")
        native.engine_close(self.engine)
        for call, args in ((native.extract_template_package_v2_snapshot, ("x = (\n",)),
                           (native.register_template_package_v2_source, ("x = (\n",)),
                           (native.template_package_v2_snapshot, (handle,)),
                           (native.lower_template_package_v2_from_registered_template, (handle,))):
            with self.subTest(call=call.__name__, closed=True):
                self.assert_raises_text(RuntimeError, CLOSED, call, self.engine, *args)

    def test_wrong_argument_types_name_the_parameter(self):
        handle = self.register("x = 1\n")
        cases = [
            (native.template_package_v2_snapshot, (self.engine, self.engine), "template"),
            (native.template_package_v2_snapshot, (handle, handle), "engine"),
            (native.register_template_package_v2_source, (self.engine, b"x"), "source"),
            (native.extract_template_package_v2_snapshot, (self.engine, "x", 3), "filename"),
        ]
        for call, args, parameter in cases:
            with self.subTest(call=call.__name__, parameter=parameter):
                with self.assertRaises(TypeError) as caught:
                    call(*args)
                self.assertEqual(caught.exception.__notes__, [f"while processing '{parameter}'"])


if __name__ == "__main__":
    unittest.main()
