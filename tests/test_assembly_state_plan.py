"""Materialization plans: the check order, the operation keys a plan needs
against the registered bundle, the operation stream of edges and overlays, and
the hygiene stream of templates registered from source and from snapshots."""

import unittest

from assembly_state_support import (RULES, block_hole, bundle, composable, expr_hole, identifier, rec, register)
from support import engine_with_bundle, native, schema_error

OP = "velmora.operation."
HYGIENE_KEYS = [OP + key for key in ("gate_no_unresolved", "keep_name", "managed_import_request",
                                     "rename_if_collides", "strip_marker")]
EDGE_KEYS = [OP + key for key in ("replace_expression", "splice_body_at_marker", "splice_parameters",
                                  "splice_call_arguments", "append_clause")]
ALL_KEYS = HYGIENE_KEYS + EDGE_KEYS + [OP + "rewrite_identifier", OP + "lower_external_ref"]
CLOSED = "native stale handle: engine handle is already closed"
FOREIGN = "native stale handle: handle belongs to another native engine"
UNKNOWN_OCCURRENCE = "native stale handle: unknown native occurrence handle"
NO_BUNDLE = schema_error("surface bundle has not been registered")

# Realistic templates: a module whose function has a block hole, a function with
# an expression hole, an expression, and a helper with managed imports, a kept
# name and an identifier marker on its parameter.
MODULE = """\
velmora_pyimport(module=os.path, names=(join, exists))
velmora_export(main)


def main(argv):
    total = 0
    velmora_hole(body)
    return total
"""
FUNCTION = """\
def compute(value):
    return velmora_hole(expr) + value
"""
EXPRESSION = "len(argv)\n"
HELPER = """\
velmora_pyimport(module=json)
velmora_keep(helper)
total = 0


def helper(item__velmora_arg__):
    return json.dumps(item__velmora_arg__)
"""


def plan(engine, state, root=None):
    return native.assembly_state_materialization_plan_snapshot(engine, state, root)


def ordered(value):
    """Dicts as lists of items, recursively, so that equality also checks key order."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


def keys_error(keys):
    return schema_error("unregistered materialization operation keys: [" + ", ".join(f'"{k}"' for k in keys) + "]")


def hygiene(key, captures, record=None, scope=0):
    return {"captures": captures, "operation_key": OP + key, "record_id": record, "target_scope_id": scope}


def gate(root, live=0, satisfied=0, capable=0, unresolved_live=0):
    return hygiene("gate_no_unresolved", {"live_record_count": live, "root_occurrence_id": root,
                                          "satisfied_record_count": satisfied,
                                          "unresolved_capable_record_count": capable,
                                          "unresolved_live_record_count": unresolved_live})


def managed_import(name, module, symbol, root):
    return hygiene("managed_import_request", {"final_local_name": name, "module_path": module,
                                              "original_symbol": symbol, "root_occurrence_id": root})


def boundary(marker, name, occurrence, scope=0):
    key = "keep_name" if marker == "velmora_keep" else "strip_marker"
    return hygiene(key, {"marker": marker, "name": name, "occurrence_id": occurrence}, scope=scope)


def edge_collision(names, source, record, scope):
    return hygiene("rename_if_collides", {"colliding_names": names, "source_occurrence_id": source}, record, scope)


class PlanTestCase(unittest.TestCase):
    def assert_fails(self, error, message, function, *args, **kwargs):
        with self.assertRaises(error) as caught:
            function(*args, **kwargs)
        self.assertEqual(str(caught.exception), message)
        return caught.exception

    def assert_plan(self, actual, expected):
        self.assertEqual(ordered(actual), ordered(expected))


class PlanChecksTest(PlanTestCase):
    def test_check_order(self):
        engine = engine_with_bundle(bundle())  # no operation registered
        state = native.assembly_state_create(engine)
        native.assembly_state_append_occurrence(engine, state, register(engine, [expr_hole("x")]), [])
        bare = native.engine_create()
        bare_state = native.assembly_state_create(bare)
        closed = native.engine_create()
        native.engine_close(closed)
        cases = [
            ((closed, state, 5), RuntimeError, CLOSED),
            ((engine, bare_state, 5), RuntimeError, FOREIGN),
            # The root index is checked before the bundle and the keys.
            ((engine, state, 1), RuntimeError, UNKNOWN_OCCURRENCE),
            ((bare, bare_state, 0), RuntimeError, UNKNOWN_OCCURRENCE),
            ((bare, bare_state, None), ValueError, NO_BUNDLE),
            ((engine, state, 0), ValueError, keys_error(HYGIENE_KEYS)),
        ]
        for args, error, message in cases:
            with self.subTest(message=message, root=args[2]):
                self.assert_fails(error, message, native.assembly_state_materialization_plan_snapshot, *args)

    def test_arguments(self):
        engine = engine_with_bundle(bundle(operations=HYGIENE_KEYS))
        state = native.assembly_state_create(engine)
        function = native.assembly_state_materialization_plan_snapshot
        self.assertEqual(function.__text_signature__, "(engine, state, root_occurrence_index)")
        with self.assertRaises(TypeError) as caught:
            function(engine, state)  # omitted is not the default root
        self.assertIn("'root_occurrence_index'", str(caught.exception))
        for value, error in (("0", TypeError), (-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)):
            with self.subTest(value=value):
                with self.assertRaises(error) as caught:
                    function(engine, state, value)
                self.assertEqual(caught.exception.__notes__, ["while processing 'root_occurrence_index'"])
        with self.assertRaises(TypeError) as caught:
            function(engine, engine, None)
        self.assertEqual(caught.exception.__notes__, ["while processing 'state'"])
        self.assertEqual(function(state=state, engine=engine, root_occurrence_index=None)["root_occurrence_id"],
                         None)

    def test_unregistered_operation_keys(self):
        custom = "tests.splice"
        cases = [
            # (registered keys, edge keys, overlay kinds, keys reported)
            ((), [OP + "replace_expression"], [],
             HYGIENE_KEYS[:4] + [OP + "replace_expression", OP + "strip_marker"]),
            ([key for key in ALL_KEYS if key != OP + "keep_name"], EDGE_KEYS, ["identifier", "external"],
             [OP + "keep_name"]),
            (HYGIENE_KEYS, [custom, OP + "append_clause", custom], [], [custom, OP + "append_clause"]),
            (HYGIENE_KEYS, [], ["identifier", "Identifier", "external", "EXTERNAL", "external"],
             [OP + "lower_external_ref", OP + "overlay.EXTERNAL", OP + "overlay.Identifier",
              OP + "rewrite_identifier"]),
            (HYGIENE_KEYS + [OP + "overlay.Identifier"], [], ["Identifier", 'a"b\\c\n'],
             [OP + 'overlay.a\\"b\\\\c\\n']),
        ]
        for registered, edges, overlays, missing in cases:
            with self.subTest(missing=missing):
                engine = engine_with_bundle(bundle(operations=registered))
                state = native.assembly_state_create(engine)
                root = native.assembly_state_append_occurrence(
                    engine, state, register(engine, [expr_hole("x"), block_hole("b")]), [])
                target = native.assembly_state_record_handle(engine, state, root, 0)
                for key in edges:
                    native.assembly_state_append_edge(engine, state, target, root, key, 0)
                for kind in overlays:
                    native.assembly_state_append_overlay(engine, state, target, kind, "label")
                self.assert_fails(ValueError, keys_error(missing), plan, engine, state)
                self.assert_fails(ValueError, keys_error(missing), plan, engine, state, 0)

    def test_empty_state(self):
        engine = engine_with_bundle(bundle(operations=HYGIENE_KEYS))
        state = native.assembly_state_create(engine)
        expected = {"artifact_requests": ["python_ast"], "debug_views": {"edge_count": 0, "overlay_count": 0},
                    "hygiene_stream": [gate(None)], "operation_stream": [], "root_occurrence_id": None}
        first = plan(engine, state)
        self.assert_plan(first, expected)
        second = plan(engine, state)
        self.assertEqual(second, first)
        self.assertIsNot(second["hygiene_stream"], first["hygiene_stream"])


class OperationStreamTest(PlanTestCase):
    def test_edges_then_overlays_with_their_target_states(self):
        custom = "tests.operation"
        engine = engine_with_bundle(bundle(operations=ALL_KEYS + [custom, OP + "overlay.Identifier"]))
        records = [expr_hole("e"), block_hole("b"), rec("identifier.demand", "d"), rec("external.bind", "x"),
                   rec("production.expression", "", "velmora.surface.expression.production")]
        template = register(engine, records)  # from a snapshot: no package, no hygiene entries
        state = native.assembly_state_create(engine)
        root = native.assembly_state_append_occurrence(engine, state, template, ["root"])
        child = native.assembly_state_append_occurrence(engine, state, template, ["root", "c"],
                                                        parent_occurrence=root)

        def record(occurrence, index):
            return native.assembly_state_record_handle(engine, state, occurrence, index)

        native.assembly_state_mark_satisfied(engine, state, record(root, 0))
        edges = [(key, 1, 7 - i) for i, key in enumerate(EDGE_KEYS)] + [(custom, 0, -2**63)]
        for key, target, order in edges:
            native.assembly_state_append_edge(engine, state, record(root, target), child, key, order)
        overlays = [("identifier", "name_label", 2, OP + "rewrite_identifier"),
                    ("external", "7", 3, OP + "lower_external_ref"),
                    ("Identifier", "", 0, OP + "overlay.Identifier")]
        for kind, label, target, _ in overlays:
            native.assembly_state_append_overlay(engine, state, record(root, target), kind, label)

        stream = [{"captures": {"edge_id": e, "target_state": "satisfied" if target == 0 else "live"},
                   "operation_key": key, "order": order, "overlay_id": None, "source_occurrence_id": 1,
                   "target_record_id": [0, target]}
                  for e, (key, target, order) in enumerate(edges)]
        stream += [{"captures": {"overlay_id": v, "overlay_kind": kind, "source_label": label,
                                 "target_state": "satisfied" if target == 0 else "live"},
                    "operation_key": key, "order": 0, "overlay_id": v, "source_occurrence_id": None,
                    "target_record_id": [0, target]}
                   for v, (kind, label, target, key) in enumerate(overlays)]
        # Ten records, four of each occurrence capable, one of them satisfied.
        for root_index, root_id in ((None, 0), (1, 1)):
            with self.subTest(root=root_index):
                self.assert_plan(plan(engine, state, root_index), {
                    "artifact_requests": ["python_ast"],
                    "debug_views": {"edge_count": 6, "overlay_count": 3},
                    "hygiene_stream": [gate(root_id, live=9, satisfied=1, capable=8, unresolved_live=7)],
                    "operation_stream": stream,
                    "root_occurrence_id": root_id,
                })


class HygieneStreamTest(PlanTestCase):
    def setUp(self):
        self.engine = engine_with_bundle(bundle(RULES, operations=ALL_KEYS))
        self.state = native.assembly_state_create(self.engine)

    def source(self, text):
        return native.register_template_package_v2_source(self.engine, text, "template.py")

    def place(self, template, parent=None):
        return native.assembly_state_append_occurrence(self.engine, self.state, template, [],
                                                       parent_occurrence=parent)

    def splice(self, target, hole, source, key=OP + "splice_body_at_marker"):
        record = native.assembly_state_record_handle(self.engine, self.state, target, hole)
        native.assembly_state_append_edge(self.engine, self.state, record, source, key, 0)

    def hygiene(self, root=None):
        return plan(self.engine, self.state, root)["hygiene_stream"]

    def test_state_built_by_a_request_batch(self):
        self.place(self.source(MODULE))
        function, expression, helper = self.source(FUNCTION), self.source(EXPRESSION), self.source(HELPER)
        result = native.assembly_state_apply_request_batch(self.engine, self.state, [
            composable(function, "compute", name="body"),
            composable(helper, "helper", name="body"),
            composable(expression, "length", name="expr"),
            identifier("payload", name="item", allow_equivalent=True),
        ])
        self.assertEqual([event["kind"] for event in result["events"]],
                         ["composable", "composable", "composable", "identifier"])
        body = [0, 1]  # main's hole: after the supply record of velmora_export(main)
        edges = [(OP + "splice_body_at_marker", body, 1, "live"), (OP + "splice_body_at_marker", body, 2, "live"),
                 (OP + "replace_expression", [1, 0], 3, "satisfied")]
        operations = [{"captures": {"edge_id": e, "target_state": state}, "operation_key": key, "order": 0,
                       "overlay_id": None, "source_occurrence_id": source, "target_record_id": target}
                      for e, (key, target, source, state) in enumerate(edges)]
        operations.append({"captures": {"overlay_id": 0, "overlay_kind": "identifier", "source_label": "payload",
                                        "target_state": "satisfied"},
                           "operation_key": OP + "rewrite_identifier", "order": 0, "overlay_id": 0,
                           "source_occurrence_id": None, "target_record_id": [2, 0]})
        # Records: module 3 (hole), function 2 (hole), helper 3 (two demands),
        # expression 2; the expression hole and one demand are satisfied.
        counts = dict(live=8, satisfied=2, capable=4, unresolved_live=2)
        self.assert_plan(plan(self.engine, self.state, None), {
            "artifact_requests": ["python_ast"],
            "debug_views": {"edge_count": 3, "overlay_count": 1, "boundary_marker_count": 3,
                            "managed_import_request_count": 2},
            "hygiene_stream": [
                # The root's managed imports; neither name is bound in its module scope.
                managed_import("join", "os.path", "join", 0),
                managed_import("exists", "os.path", "exists", 0),
                # The helper binds `total` at module level, as main does around the hole.
                edge_collision(["total"], 2, body, 1),
                boundary("velmora_export", "main", 0),
                boundary("velmora_keep", "helper", 2),
                gate(0, **counts),
            ],
            "operation_stream": operations,
            "root_occurrence_id": 0,
        })
        # The root part follows the chosen root: the helper asks for json.
        helper_root = plan(self.engine, self.state, 2)
        self.assertEqual(helper_root["debug_views"], {"edge_count": 3, "overlay_count": 1,
                                                      "boundary_marker_count": 3,
                                                      "managed_import_request_count": 1})
        self.assert_plan(helper_root["hygiene_stream"], [
            managed_import("json", "json", None, 2), edge_collision(["total"], 2, body, 1),
            boundary("velmora_export", "main", 0), boundary("velmora_keep", "helper", 2), gate(2, **counts)])

    def test_root_collision_and_imports_without_a_module_path(self):
        self.place(self.source("""\
velmora_pyimport(module=os.path, names=(join,))
velmora_pyimport(module="os", names=(sep,))
velmora_pyimport(module=json)


def join(*parts):
    return "/".join(parts)
"""))
        result = plan(self.engine, self.state)
        # The rename step is neither a boundary marker nor a managed import.
        self.assertEqual(result["debug_views"], {"edge_count": 0, "overlay_count": 0,
                                                 "managed_import_request_count": 2})
        self.assert_plan(result["hygiene_stream"], [
            hygiene("rename_if_collides", {"colliding_names": ["join"], "root_occurrence_id": 0}),
            managed_import("join", "os.path", "join", 0),
            managed_import("json", "json", None, 0),
            gate(0, live=1),
        ])

    def test_edge_collisions(self):
        in_function = self.source("""\
def run(config, verbose):
    with velmora_hole(body) as velmora_fallback:
        pass
""")
        at_module_level = self.source("config = {}\nvelmora_hole(body)\n")
        source = self.source("config = load()\nverbose = True\n")
        snapshot_block = register(self.engine, [block_hole("body"), rec("production.block")])
        cases = [
            # (target, source, key, entries); the hole is record 0 of every target.
            (in_function, source, "splice_body_at_marker", [edge_collision(["config", "verbose"], 1, [0, 0], 1)]),
            (at_module_level, source, "splice_body_at_marker", [edge_collision(["config"], 1, [0, 0], 0)]),
            (in_function, source, "replace_expression", []),
            (in_function, snapshot_block, "splice_body_at_marker", []),
            (snapshot_block, source, "splice_body_at_marker", []),
            (in_function, in_function, "splice_body_at_marker", []),  # run is not bound inside run
        ]
        for target, child, key, entries in cases:
            with self.subTest(key=key, entries=entries):
                self.state = native.assembly_state_create(self.engine)
                root = self.place(target)
                self.splice(root, 0, self.place(child, root), OP + key)
                stream = self.hygiene()
                self.assert_plan(stream[:-1], entries)
                self.assertEqual(plan(self.engine, self.state)["debug_views"].get("boundary_marker_count"),
                                 len(entries) or None)

    def test_boundary_markers_of_every_live_occurrence(self):
        markers = self.source("""\
velmora_keep(x)
velmora_import(y)
velmora_pass(z)
x = 1


def f(item__velmora_arg__):
    velmora_pass(w)
""")
        snapshot = register(self.engine, [rec("identifier.demand", "y")])
        root = self.place(markers)
        self.place(snapshot, root)
        self.place(markers, root)
        stream = self.hygiene()
        once = [("velmora_keep", "x", 0), ("velmora_import", "y", 0), ("velmora_pass", "z", 0),
                ("velmora_pass", "w", 1)]
        expected = [boundary(marker, name, occurrence, scope)
                    for occurrence in (0, 2) for marker, name, scope in once]
        self.assert_plan(stream[:-1], expected)
        # Four demands of each marker template (the three names and the parameter), one of the snapshot's.
        self.assertEqual(stream[-1]["captures"]["unresolved_capable_record_count"], 9)
        self.assertEqual(plan(self.engine, self.state)["debug_views"]["boundary_marker_count"], 8)


if __name__ == "__main__":
    unittest.main()
