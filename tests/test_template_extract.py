"""extract_template_snapshot: snapshot layout, marker records, the template key,
argument handling and the order of its checks."""

import hashlib
import unittest

from support import BLOCK_HOLE_BUNDLE, engine_with_bundle, native, run_on_small_stack, schema_error

SCHEMA = "velmora.structural-inventory.v1"
BUNDLE = BLOCK_HOLE_BUNDLE
TOP_KEYS = ["schema", "surface_bundle", "templates", "locators", "occurrences", "records", "edges",
            "overlays", "materialization", "diagnostics"]
LOCATOR_KEYS = ["ast_path", "authored_summary", "locator_id", "materialization_anchor",
                "parent_locator_id", "role_key", "template_id"]
RECORD_KEYS = ["code_owner", "inventory_kind", "locator_id", "occurrence_id", "record_id",
               "resource_name", "semantic_summary", "state", "surface_key", "template_record_id"]


def sites(snapshot):
    """(kind, surface, anchor, name, path, line, owner) per record, from both halves."""
    out = []
    for locator, record in zip(snapshot["locators"], snapshot["records"]):
        line = int(locator["authored_summary"].rsplit(" ", 1)[1])
        out.append((record["inventory_kind"], record["surface_key"], locator["materialization_anchor"],
                    record["resource_name"], locator["ast_path"], line, "/".join(record["code_owner"])))
    return out


class SnapshotLayoutTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(BUNDLE)

    def test_fixed_keys_and_values(self):
        source = "velmora_pyimport(m)\nvelmora_hole(body)\n"
        snapshot = native.extract_template_snapshot(self.engine, source, "t.py", 3)
        self.assertEqual(list(snapshot), TOP_KEYS)
        self.assertEqual(snapshot["schema"], SCHEMA)
        self.assertEqual(snapshot["surface_bundle"], native.surface_bundle_snapshot(self.engine))
        key = "template:" + hashlib.sha256(source.encode()).hexdigest()[:16]
        self.assertEqual(snapshot["templates"], [
            {"record_count": 3, "source_summary": "compile line=3 records=3", "template_id": 0,
             "template_key": key}])
        self.assertEqual(list(snapshot["templates"][0]), ["record_count", "source_summary", "template_id",
                                                          "template_key"])
        self.assertEqual(snapshot["occurrences"], [
            {"build_path": ["Template"], "occurrence_id": 0, "parent_occurrence_id": None, "template_id": 0}])
        self.assertEqual(list(snapshot["occurrences"][0]), ["build_path", "occurrence_id",
                                                            "parent_occurrence_id", "template_id"])
        for name in ("edges", "overlays", "diagnostics"):
            self.assertEqual(snapshot[name], [])
        materialization = snapshot["materialization"]
        self.assertEqual(list(materialization), ["artifact_requests", "debug_views", "hygiene_stream",
                                                 "operation_stream", "root_occurrence_id"])
        self.assertEqual(materialization, {"artifact_requests": [], "debug_views": {}, "hygiene_stream": [],
                                           "operation_stream": [], "root_occurrence_id": None})
        self.assertEqual(sites(snapshot), [
            ("hole.block", "velmora.surface.block.hole", "splice-body-at-marker", "body", "body[1]/value", 2, ""),
            ("production.expression", "velmora.surface.expression.production", "copy-expression", "__expr__",
             "body[1]/value", 2, ""),
            ("production.block", "velmora.surface.block.production", "copy-block", "__block__", ".", 2, ""),
        ])

    def test_locator_i_and_record_i_describe_one_site(self):
        source = ("class Outer:\n    def run(self, a__velmora_arg__):\n        return velmora_hole(v)\n"
                  "velmora_export(x)\n")
        snapshot = native.extract_template_snapshot(self.engine, source)
        locators, records = snapshot["locators"], snapshot["records"]
        self.assertEqual(len(locators), len(records))
        self.assertEqual(snapshot["templates"][0]["record_count"], len(records))
        for i, (locator, record) in enumerate(zip(locators, records)):
            self.assertEqual(list(locator), LOCATOR_KEYS)
            self.assertEqual(list(record), RECORD_KEYS)
            self.assertEqual((locator["locator_id"], locator["template_id"], locator["parent_locator_id"]),
                             (i, 0, None))
            self.assertEqual((record["locator_id"], record["template_record_id"], record["record_id"],
                              record["occurrence_id"]), (i, i, [0, i], 0))
            self.assertEqual(locator["role_key"], record["inventory_kind"])
            self.assertEqual(list(record["state"].items()), [("satisfied", False), ("visible", True)])
            owner = "/".join(record["code_owner"]) or "."
            self.assertEqual(record["semantic_summary"],
                             f"{record['inventory_kind']} name={record['resource_name']} owner={owner} build_path=.")
            self.assertTrue(locator["authored_summary"].startswith(record["resource_name"] + " at line "))
        self.assertEqual(records[0]["code_owner"], ["Outer", "run"])
        self.assertEqual(records[0]["semantic_summary"], "identifier.demand name=a owner=Outer/run build_path=.")

    def test_every_snapshot_is_built_fresh(self):
        source = "velmora_hole(a)\n"
        first = native.extract_template_snapshot(self.engine, source)
        expected = native.extract_template_snapshot(self.engine, source)
        self.assertIsNot(first["edges"], first["overlays"])
        self.assertIsNot(first["records"][0]["code_owner"], first["records"][1]["code_owner"])
        first["records"][0]["code_owner"].append("mutated")
        first["records"][0]["state"]["satisfied"] = True
        first["surface_bundle"]["bundle_key"] = "mutated"
        first["materialization"]["debug_views"]["x"] = 1
        first["locators"].clear()
        self.assertEqual(native.extract_template_snapshot(self.engine, source), expected)
        self.assertEqual(native.surface_bundle_snapshot(self.engine)["bundle_key"], "tests.bundle")


class MarkerVocabularyTest(unittest.TestCase):
    """Every kind of record, with its surface key and anchor, in the position that makes it."""

    CASES = [
        ("statement hole", "velmora_hole(n)\nx = 1\n",
         [("hole.block", "velmora.surface.block.hole", "splice-body-at-marker", "n", "body[0]/value", 1, "")]),
        ("defaulted block hole", "with velmora_hole(n) as velmora_fallback:\n    pass\nx = 1\n",
         [("hole.block", "velmora.surface.block.hole", "splice-body-at-marker", "n", "body[0]", 1, "")]),
        ("expression hole", "x = velmora_hole(n)\n",
         [("hole.expr", "velmora.surface.expression.hole", "replace-expression", "n", "body[0]/value", 1, "")]),
        ("call argument hole", "f(velmora_hole(n))\nx = 1\n",
         [("hole.expr", "velmora.surface.expression.hole", "replace-expression", "n", "body[0]/value/args[0]",
           1, "")]),
        ("starred hole", "f(*velmora_hole(n))\nx = 1\n",
         [("hole.positional_variadic", "velmora.surface.funcargs.hole", "splice-call-arguments", "n",
           "body[0]/value/args[0]/value", 1, "")]),
        ("double-starred hole", "f(**velmora_hole(n))\nx = 1\n",
         [("hole.named_variadic", "velmora.surface.funcargs.hole", "splice-call-arguments", "n",
           "body[0]/value/keywords[0]/value", 1, "")]),
        ("parameter hole", "def f(p__velmora_param_hole__):\n    pass\n",
         [("hole.params", "velmora.surface.parameter.hole", "splice-parameters", "p", "body[0]/args/args[0]", 1,
           "f")]),
        ("elif hole", "if a:\n    pass\nelif velmora_elif(e):\n    pass\n",
         [("hole.elif", "velmora.surface.elif.target", "append-clause", "e", "body[0]/orelse[0]/test", 3, "")]),
        ("decorator shell", "velmora_hole(n)\n@velmora_insert(n, kind='block')\ndef f():\n    pass\n",
         [("hole.block", "velmora.surface.block.hole", "splice-body-at-marker", "n", "body[0]/value", 1, ""),
          ("hole.block", "velmora.surface.block.hole", "splice-body-at-marker", "n", "body[1]/decorator_list[0]",
           2, "f")]),
        ("insert argument", "f(velmora_insert(n, v))\nx = 1\n",
         [("hole.expr", "velmora.surface.expression.hole", "replace-expression", "n", "body[0]/value/args[0]",
           1, ""),
          ("production.supply", "velmora.surface.expression.production", "copy-expression", "n",
           "body[0]/value/args[0]", 1, "")]),
        ("identifiers", "velmora_import(i)\nvelmora_export(o)\nx = 1\n",
         [("identifier.demand", "velmora.surface.identifier.demand", "rewrite-identifier", "i", "body[0]/value",
           1, ""),
          ("identifier.supply", "velmora.surface.identifier.supply", "rewrite-identifier", "o", "body[1]/value",
           2, "")]),
        ("external bindings", "velmora_bind_external(e)\nx = velmora_ref('a.b', external=r)\n",
         [("external.bind", "velmora.surface.external.demand", "bind-external", "e", "body[0]/value", 1, ""),
          ("external.bind", "velmora.surface.external.demand", "bind-external", "r", "body[1]/value/args[0]", 2,
           "")]),
        ("parameter production", "def velmora_params(a):\n    pass\n",
         [("production.supply", "velmora.surface.parameter.production", "copy-parameters", "velmora_params",
           "body[0]", 1, "")]),
        ("elif production", "def velmora_elif():\n    pass\nx = 1\n",
         [("production.elif", "velmora.surface.elif.production", "copy-clause", "velmora_elif", "body[0]", 1,
           "")]),
        ("funcargs production", "velmora_funcargs(a, b)\n",
         [("production.funcargs", "velmora.surface.funcargs.production", "copy-call-arguments", "__funcargs__",
           "body[0]/value", 1, "")]),
    ]

    def test_records_by_position(self):
        engine = engine_with_bundle(BUNDLE)
        for name, source, expected in self.CASES:
            with self.subTest(name):
                records = sites(native.extract_template_snapshot(engine, source))
                walk = [r for r in records if r[0] not in ("production.block", "production.expression")]
                self.assertEqual(walk, expected)


class NestedTemplateOrderTest(unittest.TestCase):
    def test_depth_first_pre_order_with_fixed_child_order(self):
        source = (
            "velmora_hole(top)\n"                                   # 1
            "@decorate(d__velmora_arg__)\n"                          # 2
            "class Shape__velmora_keep__(Base__velmora_arg__):\n"    # 3
            "    def area(self, s__velmora_param_hole__=velmora_hole(dflt)):\n"  # 4
            "        if velmora_hole(cond):\n"                       # 5
            "            return f(*velmora_hole(rest))\n"            # 6
            "        else:\n"                                        # 7
            "            pass\n"                                     # 8
            "    with velmora_hole(inner) as velmora_fallback:\n"    # 9
            "        z__velmora_arg__ = 1\n"                         # 10
        )
        snapshot = native.extract_template_snapshot(engine_with_bundle(BUNDLE), source)
        walk = [(kind, name, path, line, owner) for kind, _, _, name, path, line, owner in sites(snapshot)]
        self.assertEqual(walk, [
            ("hole.block", "top", "body[0]/value", 1, ""),
            ("identifier.demand", "Base", "body[1]/bases[0]", 3, "Shape"),
            ("hole.params", "s", "body[1]/body[0]/args/args[1]", 4, "Shape/area"),
            ("hole.expr", "dflt", "body[1]/body[0]/args/defaults[0]", 4, "Shape/area"),
            ("hole.expr", "cond", "body[1]/body[0]/body[0]/test", 5, "Shape/area"),
            ("hole.positional_variadic", "rest", "body[1]/body[0]/body[0]/body[0]/value/args[0]/value", 6,
             "Shape/area"),
            ("hole.block", "inner", "body[1]/body[1]", 9, "Shape"),
            ("identifier.demand", "z", "body[1]/body[1]/body[0]/targets[0]", 10, "Shape"),
            ("identifier.demand", "d", "body[1]/decorator_list[0]/args[0]", 2, "Shape"),
            ("production.block", "__block__", ".", 1, ""),
        ])
        self.assertEqual([r["locator_id"] for r in snapshot["records"]], list(range(10)))


class TemplateKeyTest(unittest.TestCase):
    def test_key_is_a_sha256_prefix_of_the_source_bytes(self):
        engine = engine_with_bundle(BUNDLE)
        sources = ["abc", "", "x = 'é'\n", "s = '\U0001f600'\r\n", "pass\n" * 1000]
        for source in sources:
            with self.subTest(source=source[:20]):
                snapshot = native.extract_template_snapshot(engine, source)
                expected = "template:" + hashlib.sha256(source.encode("utf-8")).hexdigest()[:16]
                self.assertEqual(snapshot["templates"][0]["template_key"], expected)
        self.assertEqual(native.extract_template_snapshot(engine, "abc")["templates"][0]["template_key"],
                         "template:ba7816bf8f01cfea")

    def test_key_ignores_filename_and_line_number(self):
        engine = engine_with_bundle(BUNDLE)
        keys = {native.extract_template_snapshot(engine, "x = 1\n", name, line)["templates"][0]["template_key"]
                for name, line in [(None, 1), ("a.py", 1), ("b.py", 90)]}
        self.assertEqual(len(keys), 1)
        other = native.extract_template_snapshot(engine, "x = 2\n")["templates"][0]["template_key"]
        self.assertNotIn(other, keys)


class ArgumentsTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(BUNDLE)

    def summary(self, **kwargs):
        return native.extract_template_snapshot(self.engine, "x\n", **kwargs)["templates"][0]["source_summary"]

    def test_line_number_range_and_summary(self):
        self.assertEqual(self.summary(), "compile line=1 records=2")
        self.assertEqual(self.summary(line_number=7), "compile line=7 records=2")
        self.assertEqual(self.summary(line_number=0), "compile line=0 records=2")
        self.assertEqual(self.summary(line_number=4294967295), "compile line=4294967295 records=2")
        for bad, error in [(4294967296, OverflowError), (-1, OverflowError), (None, TypeError), ("1", TypeError)]:
            with self.subTest(bad=bad), self.assertRaises(error) as caught:
                native.extract_template_snapshot(self.engine, "x\n", line_number=bad)
            if hasattr(caught.exception, "__notes__"):
                self.assertEqual(caught.exception.__notes__, ["while processing 'line_number'"])

    def test_line_number_only_replaces_a_block_line_of_one(self):
        snapshot = native.extract_template_snapshot(self.engine, "\nx = 1\n", line_number=40)
        self.assertEqual([l["authored_summary"] for l in snapshot["locators"]],
                         ["__block__ at line 2"])
        snapshot = native.extract_template_snapshot(self.engine, "x = 1\n", line_number=40)
        self.assertEqual(snapshot["locators"][0]["authored_summary"], "__block__ at line 40")

    def test_filename_names_the_source_in_syntax_errors(self):
        for kwargs, suffix in [({}, " in <velmora-native>"), ({"filename": None}, " in <velmora-native>"),
                               ({"filename": ""}, " in "), ({"filename": "t\u00e9.py"}, " in t\u00e9.py")]:
            with self.subTest(kwargs=kwargs), self.assertRaises(SyntaxError) as caught:
                native.extract_template_snapshot(self.engine, "def f(:\n", **kwargs)
            text = caught.exception.args[0]
            self.assertTrue(text.endswith(suffix), text)
            self.assertIn(" at byte offset ", text)

    def test_argument_types(self):
        cases = [
            ((None, "x"), "'None' is not an instance of 'EngineHandle'", "engine"),
            ((5, "x"), "'int' object is not an instance of 'EngineHandle'", "engine"),
            ((self.engine, b"x"), "'bytes' object is not an instance of 'str'", "source"),
            ((self.engine, "x", 3), "'int' object is not an instance of 'str'", "filename"),
        ]
        for args, message, parameter in cases:
            with self.subTest(parameter=parameter), self.assertRaises(TypeError) as caught:
                native.extract_template_snapshot(*args)
            self.assertEqual(str(caught.exception), message)
            if hasattr(caught.exception, "__notes__"):
                self.assertEqual(caught.exception.__notes__, [f"while processing '{parameter}'"])
        with self.assertRaises(TypeError):
            native.extract_template_snapshot(self.engine)
        self.assertEqual(native.extract_template_snapshot(line_number=2, source="x", engine=self.engine),
                         native.extract_template_snapshot(self.engine, "x", None, 2))


class CheckOrderTest(unittest.TestCase):
    BROKEN = "def f(:\n"

    def test_closed_engine_then_missing_bundle_then_source(self):
        closed = engine_with_bundle(BUNDLE)
        native.engine_close(closed)
        with self.assertRaises(RuntimeError) as caught:
            native.extract_template_snapshot(closed, self.BROKEN)
        self.assertEqual(str(caught.exception), "native stale handle: engine handle is already closed")
        with self.assertRaises(ValueError) as caught:
            native.extract_template_snapshot(native.engine_create(), self.BROKEN)
        self.assertEqual(str(caught.exception), schema_error("surface bundle has not been registered"))

    def test_parse_then_rules_then_markers(self):
        engine = engine_with_bundle(BUNDLE)
        cases = [
            ("velmora_hole()\nimport os\nvelmora_pyimport(m)\n(", SyntaxError, None),
            ("velmora_hole()\nimport os\nvelmora_pyimport(m)\n",
             ValueError, "velmora_pyimport(...) at line 3 must appear in the contiguous top-of-Velmora-scope prefix"),
            ("velmora_hole()\nif velmora_elif(n):\n    pass\n",
             ValueError, "velmora_elif(...) at line 2 is valid only in real elif position"),
            ("x = 1\nvelmora_hole()\n", ValueError, "velmora_hole requires a name argument"),
            ("velmora_holes(n)\n", ValueError, "unsupported native direct call marker: velmora_holes"),
        ]
        for source, error, message in cases:
            with self.subTest(source=source), self.assertRaises(error) as caught:
                native.extract_template_snapshot(engine, source)
            if message is not None:
                self.assertEqual(str(caught.exception), schema_error(message))


class DeepNestingTest(unittest.TestCase):
    """Sources as deep as the parser allows never crash the walks, even on a small thread stack."""

    SOURCES = [
        "x = velmora_hole(n)" + " + y" * 990 + "\n",
        "x = " + "-" * 990 + "velmora_hole(n)\n",
        "velmora_funcargs(" + "-" * 990 + "velmora_hole(n))\n",
    ]

    def test_deep_sources_on_the_main_thread_and_a_small_stack(self):
        engine = engine_with_bundle(BUNDLE)
        for source in self.SOURCES[:2]:
            self.assertEqual(len(native.extract_template_snapshot(engine, source)["records"]), 2)
        outcomes = []

        def run():
            for source in self.SOURCES:
                try:
                    native.extract_template_snapshot(engine, source)
                    outcomes.append("ok")
                except ValueError as error:
                    outcomes.append(str(error))

        run_on_small_stack(run)
        self.assertEqual(len(outcomes), 3)
        for outcome in outcomes:
            self.assertIn(outcome, ("ok", schema_error("template source nests too deeply to walk")))


if __name__ == "__main__":
    unittest.main()
