"""lower_template_package_v2_from_registered_template: the rows of a registered
package handed to the toolkit's builder class, here a stand-in that records its
calls (tests/stand_ins, put on the import path by this module only); builders
that raise, a missing builder module, and builder code calling back into the
engine."""

import contextlib
import gc
import os
import sys
import types
import unittest

from support import BLOCK_HOLE_BUNDLE, engine_with_bundle, native, schema_error

STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_ins")
if STAND_INS not in sys.path:
    sys.path.insert(0, STAND_INS)

from velmora.lower_engine import package_v2 as builder_module  # noqa: E402

BUILDER = "velmora.lower_engine.package_v2"
lower = native.lower_template_package_v2_from_registered_template

SOURCE = """\
velmora_pyimport(module=pkg.mod, names=(first,), as_=alias)
velmora_pyimport(module=os)
velmora_comment('generated')
class Box(velmora_ref('pkg.Base')):
    def run(self, item__velmora_param_hole__):
        for value in velmora_for((1, 2)):
            velmora_ref('pkg.mod.thing')._ = velmora_hole(payload)
        x = velmora_ref(name)
"""

KEYWORDS = {
    "add_locator": ["ast_path", "role_key", "authored_summary", "materialization_anchor", "parent_locator_id",
                    "locator_id"],
    "add_record": ["surface_key", "locator_id", "inventory_kind", "owner_path", "semantic_summary",
                   "resource_name", "template_record_id"],
    "add_scope": ["scope_kind", "ast_path", "owner_path", "local_bindings", "arguments", "parent_scope_id",
                  "start_line"],
    "add_marker": ["marker_kind", "source_name", "ast_path", "statement_path", "owner_path", "scope_id",
                   "source_order", "resource_name", "operation_key", "flags"],
    "add_pyimport_marker": ["marker_id", "module_path", "names", "as_name", "flags"],
    "add_comment_marker": ["marker_id", "payload", "flags"],
    "add_ref_marker": ["marker_id", "ref_kind", "context", "sentinel_attr", "literal_path", "flags"],
    "add_unroll_marker": ["marker_id", "statement_path", "target_ast_path", "iter_ast_path", "domain_ast_path",
                          "body_path", "orelse_path", "target_bindings", "domain_shape", "flags"],
}
TABLES = {"add_locator": "locators", "add_record": "records", "add_scope": "scopes", "add_marker": "markers",
          "add_pyimport_marker": "pyimport_markers", "add_comment_marker": "comment_markers",
          "add_ref_marker": "ref_markers", "add_unroll_marker": "unroll_markers"}
TUPLE_KEYS = {"owner_path", "local_bindings", "arguments", "flags", "names", "target_bindings", "module_path",
              "literal_path"}


@contextlib.contextmanager
def builder_hook(hook):
    builder_module.HOOK = hook
    try:
        yield
    finally:
        builder_module.HOOK = None


@contextlib.contextmanager
def replaced_module(replacement):
    """sys.modules[BUILDER] is `replacement` (None: the import fails) for the block."""
    saved = sys.modules.get(BUILDER)
    sys.modules[BUILDER] = replacement
    try:
        yield
    finally:
        sys.modules[BUILDER] = saved


def expected_calls(snapshot):
    """The builder calls the snapshot's rows stand for, in table and row order."""
    calls = []
    for method, keys in KEYWORDS.items():
        for row in snapshot[TABLES[method]]:
            keywords = {}
            for key in keys:
                value = row[key]
                if key in TUPLE_KEYS and value is not None:
                    value = tuple(value)
                if key == "sentinel_attr" and value == "":
                    value = None  # the snapshot writes "" where the builder is passed None
                keywords[key] = value
            calls.append((method, keywords))
    return calls


class LoweringTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(BLOCK_HOLE_BUNDLE)
        self.handle = native.register_template_package_v2_source(self.engine, SOURCE, "box.py", 5)
        self.snapshot = native.template_package_v2_snapshot(self.engine, self.handle)


class LoweringTest(LoweringTestCase):
    def test_rows_reach_the_builder_in_table_order_with_their_keywords(self):
        builder = lower(self.engine, self.handle)
        self.assertIsInstance(builder, builder_module.LowerTemplatePackageV2)
        self.assertEqual(list(builder.header.items()), [
            ("template_key", self.snapshot["template_key"]), ("source_summary", "compile line=5 records=3"),
            ("surface_bundle_signature", "tests-signature")])
        self.assertEqual(builder.calls, expected_calls(self.snapshot))
        for method, keywords in builder.calls:
            self.assertEqual(list(keywords), KEYWORDS[method], method)
            for key in TUPLE_KEYS.intersection(keywords):
                self.assertIn(type(keywords[key]), (tuple, type(None)), (method, key))
        by_method = {}
        for method, keywords in builder.calls:
            by_method.setdefault(method, []).append(keywords)
        self.assertEqual(set(by_method), set(KEYWORDS))  # every table has rows here
        self.assertIsNone(by_method["add_locator"][0]["parent_locator_id"])
        self.assertEqual([m["as_name"] for m in by_method["add_pyimport_marker"]], ["alias", ""])
        self.assertEqual([m["module_path"] for m in by_method["add_pyimport_marker"]], [("pkg", "mod"), ("os",)])
        self.assertEqual([(r["sentinel_attr"], r["literal_path"]) for r in by_method["add_ref_marker"]],
                         [(None, ("pkg", "Base")), ("_", ("pkg", "mod", "thing")), (None, None)])
        self.assertEqual(by_method["add_marker"][0]["resource_name"], "")
        self.assertEqual(by_method["add_scope"][2]["arguments"], ("item__velmora_param_hole__", "self"))
        self.assertEqual(by_method["add_unroll_marker"][0]["orelse_path"], None)

    def test_empty_tables_make_no_calls(self):
        handle = native.register_template_package_v2_source(self.engine, "x = 1\n")
        builder = lower(self.engine, handle)
        self.assertEqual([method for method, _ in builder.calls], ["add_locator", "add_record", "add_scope"])

    def test_each_call_builds_a_new_builder(self):
        first = lower(self.engine, self.handle)
        second = lower(engine=self.engine, template=self.handle)
        self.assertIsNot(first, second)
        self.assertEqual(first.calls, second.calls)

    def test_method_results_are_ignored(self):
        for result in (None, 0, "x", self.engine, RuntimeError("returned, not raised")):
            with builder_hook(lambda builder, method, keywords: result):
                self.assertEqual(lower(self.engine, self.handle).calls, expected_calls(self.snapshot))


class LoweringFailureTest(LoweringTestCase):
    def test_template_without_package_is_refused_before_the_import(self):
        inventory = native.extract_template_snapshot(self.engine, "velmora_hole(a)\n")
        handle = native.register_template_snapshot(self.engine, inventory)
        with replaced_module(None):
            with self.assertRaises(ValueError) as caught:
                lower(self.engine, handle)
        self.assertEqual(str(caught.exception), schema_error("native template does not carry package-v2 rows"))

    def test_stale_handles(self):
        other = engine_with_bundle(BLOCK_HOLE_BUNDLE)
        with self.assertRaises(RuntimeError) as caught:
            lower(other, self.handle)
        self.assertEqual(str(caught.exception), "native stale handle: handle belongs to another native engine")
        native.engine_close(self.engine)
        with self.assertRaises(RuntimeError) as caught:
            lower(self.engine, self.handle)
        self.assertEqual(str(caught.exception), "native stale handle: engine handle is already closed")

    def test_missing_module_or_class_reaches_the_caller_unchanged(self):
        with replaced_module(None):
            with self.assertRaises(ImportError) as caught:
                lower(self.engine, self.handle)
        self.assertIn(BUILDER, str(caught.exception))
        with replaced_module(types.ModuleType(BUILDER)):
            with self.assertRaises(AttributeError) as caught:
                lower(self.engine, self.handle)
        self.assertIn("LowerTemplatePackageV2", str(caught.exception))

    def test_module_imported_on_first_use(self):
        saved = sys.modules.pop(BUILDER)
        try:
            builder = lower(self.engine, self.handle)
            self.assertIn(BUILDER, sys.modules)
            self.assertIsNot(sys.modules[BUILDER], saved)  # imported afresh from the stand-in directory
            self.assertEqual(type(builder).__module__, BUILDER)
        finally:
            sys.modules[BUILDER] = saved

    def test_raising_constructor_or_method_stops_the_feed(self):
        class Stop(Exception):
            pass

        seen = []

        def raise_on_third_locator(builder, method, keywords):
            seen.append(method)
            if method == "add_locator" and keywords["locator_id"] == 2:
                raise Stop("third locator")

        with builder_hook(raise_on_third_locator):
            with self.assertRaises(Stop):
                lower(self.engine, self.handle)
        self.assertEqual(seen, ["__init__", "add_locator", "add_locator", "add_locator"])

        def raise_in_constructor(builder, method, keywords):
            if method == "__init__":
                raise Stop("constructor")

        with builder_hook(raise_in_constructor):
            with self.assertRaises(Stop):
                lower(self.engine, self.handle)

        class Rejecting(builder_module.LowerTemplatePackageV2):
            add_scope = None  # not callable

        module = types.ModuleType(BUILDER)
        module.LowerTemplatePackageV2 = Rejecting
        with replaced_module(module):
            with self.assertRaises(TypeError):
                lower(self.engine, self.handle)


class ReentrantBuilderTest(LoweringTestCase):
    """Builder code that calls back into the engine gets a clean error or works."""

    def run_hook_once(self, action, method="add_scope"):
        outcomes = []
        armed = [True]

        def hook(builder, called, keywords):
            if called == method and armed:
                armed.clear()  # once: the action may lower again
                try:
                    outcomes.append(("ok", action()))
                except Exception as error:  # noqa: BLE001 - the outcome is what is tested
                    outcomes.append((type(error).__name__, str(error)))

        with builder_hook(hook):
            builder = lower(self.engine, self.handle)
        self.assertEqual(builder.calls, expected_calls(self.snapshot))
        return outcomes[0]

    def test_shared_calls_on_the_same_engine_work(self):
        kind, value = self.run_hook_once(lambda: native.template_package_v2_snapshot(self.engine, self.handle))
        self.assertEqual((kind, value), ("ok", self.snapshot))
        kind, value = self.run_hook_once(lambda: lower(self.engine, self.handle).calls)
        self.assertEqual((kind, value), ("ok", expected_calls(self.snapshot)))

    def test_changing_calls_on_the_same_engine_fail_at_once(self):
        for action in (lambda: native.register_template_package_v2_source(self.engine, "x = 1\n"),
                       lambda: native.engine_close(self.engine)):
            self.assertEqual(self.run_hook_once(action), ("RuntimeError", "Already borrowed"))
        self.assertEqual(native.register_template_package_v2_source(self.engine, "x = 1\n").index, 1)

    def test_other_engines_work(self):
        other = engine_with_bundle(BLOCK_HOLE_BUNDLE)
        kind, handle = self.run_hook_once(lambda: native.register_template_package_v2_source(other, SOURCE))
        self.assertEqual((kind, handle.index), ("ok", 0))
        self.assertEqual(native.template_package_v2_snapshot(other, handle)["markers"], self.snapshot["markers"])

    def test_builder_module_dropped_while_feeding(self):
        saved = sys.modules[BUILDER]

        def drop_module():
            del sys.modules[BUILDER]
            gc.collect()

        try:
            self.assertEqual(self.run_hook_once(drop_module, method="add_locator"), ("ok", None))
        finally:
            sys.modules[BUILDER] = saved

    def test_builder_that_lowers_without_end_fails_cleanly(self):
        def recurse(builder, method, keywords):
            if method == "__init__":
                lower(self.engine, self.handle)

        with builder_hook(recurse):
            with self.assertRaises(RecursionError):
                lower(self.engine, self.handle)
        self.assertEqual(lower(self.engine, self.handle).calls, expected_calls(self.snapshot))


if __name__ == "__main__":
    unittest.main()
