"""Assembly states built by hand: the six row functions with their check orders,
the state snapshot and the record-index snapshot."""

import unittest

from assembly_state_support import (BLOCK_HOLE, EXPR_HOLE, block_hole, bundle, expr_hole, rec, register,
                                    template_snapshot)
from support import engine_with_bundle, native, schema_error

CLOSED = "native stale handle: engine handle is already closed"
FOREIGN = "native stale handle: handle belongs to another native engine"


class StateTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(bundle())
        self.template = register(self.engine, [expr_hole("x", ["C"]), block_hole("body"), rec("identifier.demand")])
        self.state = native.assembly_state_create(self.engine)
        self.root = native.assembly_state_append_occurrence(self.engine, self.state, self.template, ["root"])

    def assert_fails(self, error, message, function, *args, **kwargs):
        with self.assertRaises(error) as caught:
            function(*args, **kwargs)
        self.assertEqual(str(caught.exception), message)

    def record(self, occurrence, index, state=None):
        return native.assembly_state_record_handle(self.engine, state or self.state, occurrence, index)

    def snapshot(self, state=None):
        return native.assembly_state_snapshot(self.engine, state or self.state)

    def other_engine(self):
        engine = engine_with_bundle(bundle())
        template = register(engine, [expr_hole("x")])
        state = native.assembly_state_create(engine)
        occurrence = native.assembly_state_append_occurrence(engine, state, template, [])
        return engine, state, template, occurrence


class RowFunctionsTest(StateTestCase):
    def test_handles_carry_the_new_positions(self):
        owner = native.engine_snapshot(self.engine)["owner_id"]
        second = native.assembly_state_create(self.engine)
        self.assertEqual((self.state.index, second.index), (0, 1))
        self.assertEqual(native.assembly_state_create(native.engine_create()).index, 0)
        child = native.assembly_state_append_occurrence(self.engine, self.state, self.template, "ab",
                                                        parent_occurrence=self.root)
        self.assertEqual(child.snapshot(), {"owner_id": owner, "kind": "occurrence", "state_index": 0, "index": 1,
                                            "generation": 0})
        record = self.record(child, 2)
        self.assertEqual(record.snapshot(), {"owner_id": owner, "kind": "record", "state_index": 0,
                                             "occurrence_index": 1, "template_record_index": 2, "generation": 0})
        edge = native.assembly_state_append_edge(self.engine, self.state, record, self.root, "any key", -2**63)
        overlay = native.assembly_state_append_overlay(self.engine, self.state, record, "kind", "label")
        self.assertEqual((edge.kind, edge.index, edge.state_index), ("edge", 0, 0))
        self.assertEqual((overlay.kind, overlay.index, overlay.state_index), ("overlay", 0, 0))
        snapshot = self.snapshot()
        self.assertEqual(snapshot["occurrences"][1]["build_path"], ["a", "b"])
        self.assertEqual(snapshot["occurrences"][1]["parent_occurrence_id"], 0)
        self.assertEqual(snapshot["edges"], [{"edge_id": 0, "operation_key": "any key", "order": -2**63,
                                              "source_occurrence_id": 0, "target_record_id": [1, 2]}])
        self.assertEqual(snapshot["overlays"], [{"kind": "kind", "overlay_id": 0, "source_label": "label",
                                                 "target_record_id": [1, 2]}])

    def test_append_occurrence_check_order(self):
        other_engine, other_state, other_template, other_occurrence = self.other_engine()
        second_state = native.assembly_state_create(self.engine)
        parent_elsewhere = native.assembly_state_append_occurrence(self.engine, second_state, self.template, [])
        append = native.assembly_state_append_occurrence
        self.assert_fails(ValueError, schema_error("build_path entries must be strings"),
                          append, self.engine, self.state, self.template, ["a", 1])
        self.assert_fails(RuntimeError, FOREIGN, append, self.engine, other_state, self.template, [1])
        self.assert_fails(RuntimeError, FOREIGN, append, self.engine, self.state, other_template, [1])
        # The build path is read before the parent is looked at.
        self.assert_fails(ValueError, schema_error("build_path entries must be strings"),
                          append, self.engine, self.state, self.template, [1], other_occurrence)
        self.assert_fails(RuntimeError, FOREIGN, append, self.engine, self.state, self.template, [], other_occurrence)
        self.assert_fails(RuntimeError, "native stale handle: parent occurrence belongs to another native assembly state",
                          append, self.engine, self.state, self.template, [], parent_elsewhere)
        with self.assertRaises(TypeError):
            append(self.engine, self.state, self.template, 5)
        self.assertEqual(len(self.snapshot()["occurrences"]), 1)

    def test_build_path_reader_holds_the_engine(self):
        def calls_back():
            yield "a"
            native.assembly_state_create(self.engine)

        with self.assertRaises(RuntimeError) as caught:
            native.assembly_state_append_occurrence(self.engine, self.state, self.template, calls_back())
        self.assertEqual(str(caught.exception), "Already borrowed")
        self.assertEqual(len(self.snapshot()["occurrences"]), 1)

    def test_record_handle_checks(self):
        second_state = native.assembly_state_create(self.engine)
        elsewhere = native.assembly_state_append_occurrence(self.engine, second_state, self.template, [])
        self.assertEqual(self.record(self.root, 2).template_record_index, 2)
        self.assert_fails(RuntimeError, "native stale handle: unknown native template record handle",
                          self.record, self.root, 3)
        self.assert_fails(RuntimeError, "native stale handle: occurrence belongs to another native assembly state",
                          self.record, elsewhere, 0)
        with self.assertRaises(OverflowError):
            self.record(self.root, 2**64)

    def test_handles_of_another_state_are_schema_errors_where_they_are_targets(self):
        second_state = native.assembly_state_create(self.engine)
        elsewhere = native.assembly_state_append_occurrence(self.engine, second_state, self.template, [])
        foreign_record = self.record(elsewhere, 0, state=second_state)
        record = self.record(self.root, 0)
        edge = native.assembly_state_append_edge
        message = schema_error("edge handles must belong to the target assembly state")
        self.assert_fails(ValueError, message, edge, self.engine, self.state, record, elsewhere, "k", 0)
        self.assert_fails(ValueError, message, edge, self.engine, self.state, foreign_record, self.root, "k", 0)
        self.assert_fails(ValueError, schema_error("record belongs to another native assembly state"),
                          native.assembly_state_mark_satisfied, self.engine, self.state, foreign_record)
        self.assert_fails(ValueError, schema_error("overlay target belongs to another native assembly state"),
                          native.assembly_state_append_overlay, self.engine, self.state, foreign_record, "k", "l")
        # Owners come before the state scope.
        _, _, _, other_occurrence = self.other_engine()
        self.assert_fails(RuntimeError, FOREIGN, edge, self.engine, self.state, foreign_record, other_occurrence, "k", 0)

    def test_mark_satisfied_twice_and_overlays_leave_targets_open(self):
        expr, block = self.record(self.root, 0), self.record(self.root, 1)
        self.assertIsNone(native.assembly_state_mark_satisfied(self.engine, self.state, expr))
        self.assertIsNone(native.assembly_state_mark_satisfied(self.engine, self.state, expr))
        native.assembly_state_append_overlay(self.engine, self.state, block, "identifier", "y")
        native.assembly_state_append_edge(self.engine, self.state, block, self.root, "k", 0)
        states = [r["state"] for r in self.snapshot()["records"]]
        self.assertEqual(states, [{"satisfied": True, "visible": False}, {"satisfied": False, "visible": True},
                                  {"satisfied": False, "visible": True}])

    def test_identifier_overlay_needs_a_named_target(self):
        unnamed = self.record(self.root, 2)
        before = self.snapshot()
        self.assert_fails(ValueError, schema_error("identifier overlay target record must have a resource name"),
                          native.assembly_state_append_overlay, self.engine, self.state, unnamed, "identifier", "y")
        self.assertEqual(self.snapshot(), before)
        # Only the exact kind binds a name.
        overlay = native.assembly_state_append_overlay(self.engine, self.state, unnamed, "Identifier", "y")
        self.assertEqual(overlay.index, 0)

    def test_every_function_refuses_a_closed_engine(self):
        record = self.record(self.root, 0)
        native.engine_close(self.engine)
        calls = [
            (native.assembly_state_create, (self.engine,)),
            (native.assembly_state_append_occurrence, (self.engine, self.state, self.template, [1])),
            (native.assembly_state_record_handle, (self.engine, self.state, self.root, 0)),
            (native.assembly_state_append_edge, (self.engine, self.state, record, self.root, "k", 0)),
            (native.assembly_state_mark_satisfied, (self.engine, self.state, record)),
            (native.assembly_state_append_overlay, (self.engine, self.state, record, "k", "l")),
            (native.assembly_state_snapshot, (self.engine, self.state)),
            (native.assembly_state_index_snapshot, (self.engine, self.state)),
            (native.assembly_state_materialization_plan_snapshot, (self.engine, self.state, None)),
            (native.assembly_state_query_demand_candidates, (self.engine, self.state, {})),
            (native.assembly_state_query_composable_candidates, (self.engine, self.state, self.template, {})),
            (native.assembly_state_apply_request_batch, (self.engine, self.state, [1])),
        ]
        for function, args in calls:
            with self.subTest(function.__name__):
                self.assert_fails(RuntimeError, CLOSED, function, *args)


class StateSnapshotTest(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(bundle())
        three = template_snapshot([expr_hole("a"), block_hole("b"), rec("identifier.demand", "c")])
        three["locators"][2]["parent_locator_id"] = 0
        self.first = native.register_template_snapshot(self.engine, three)
        self.second = register(self.engine, [rec("external.bind", "e", "", ["Outer", "f"]), expr_hole("h")],
                                key="template:1111111111111111")
        self.state = native.assembly_state_create(self.engine)

    def test_new_state_reports_every_template_of_the_engine(self):
        snapshot = native.assembly_state_snapshot(self.engine, self.state)
        self.assertEqual(list(snapshot), ["schema", "surface_bundle", "templates", "locators", "occurrences",
                                          "records", "edges", "overlays", "materialization", "diagnostics"])
        self.assertEqual(snapshot["schema"], "velmora.structural-inventory.v1")
        self.assertEqual(snapshot["surface_bundle"], native.surface_bundle_snapshot(self.engine))
        self.assertEqual(snapshot["templates"], [
            {"record_count": 3, "source_summary": "records=3", "template_id": 0,
             "template_key": "template:0000000000000000"},
            {"record_count": 2, "source_summary": "records=2", "template_id": 1,
             "template_key": "template:1111111111111111"}])
        self.assertEqual([(l["locator_id"], l["template_id"], l["parent_locator_id"]) for l in snapshot["locators"]],
                         [(0, 0, None), (1, 0, None), (2, 0, 0), (3, 1, None), (4, 1, None)])
        self.assertEqual(list(snapshot["locators"][0]), ["ast_path", "authored_summary", "locator_id",
                                                         "materialization_anchor", "parent_locator_id", "role_key",
                                                         "template_id"])
        for key in ("occurrences", "records", "edges", "overlays", "diagnostics"):
            self.assertEqual(snapshot[key], [])
        self.assertEqual(snapshot["materialization"], {"artifact_requests": [], "debug_views": {},
                                                       "hygiene_stream": [], "operation_stream": [],
                                                       "root_occurrence_id": None})

    def test_records_use_engine_wide_locator_ids_and_their_states(self):
        root = native.assembly_state_append_occurrence(self.engine, self.state, self.second, [])
        native.assembly_state_append_occurrence(self.engine, self.state, self.first, ["x"], root)
        native.assembly_state_mark_satisfied(
            self.engine, self.state, native.assembly_state_record_handle(self.engine, self.state, root, 1))
        snapshot = native.assembly_state_snapshot(self.engine, self.state)
        self.assertEqual(snapshot["occurrences"], [
            {"build_path": [], "occurrence_id": 0, "parent_occurrence_id": None, "template_id": 1},
            {"build_path": ["x"], "occurrence_id": 1, "parent_occurrence_id": 0, "template_id": 0}])
        self.assertEqual(snapshot["records"][0], {
            "code_owner": ["Outer", "f"], "inventory_kind": "external.bind", "locator_id": 3, "occurrence_id": 0,
            "record_id": [0, 0], "resource_name": "e", "semantic_summary": "s0",
            "state": {"satisfied": False, "visible": True}, "surface_key": "", "template_record_id": 0})
        self.assertEqual([(r["record_id"], r["locator_id"], r["state"]["satisfied"], r["state"]["visible"])
                          for r in snapshot["records"]],
                         [([0, 0], 3, False, True), ([0, 1], 4, True, False), ([1, 0], 0, False, True),
                          ([1, 1], 1, False, True), ([1, 2], 2, False, True)])
        again = native.assembly_state_snapshot(self.engine, self.state)
        self.assertEqual(again, snapshot)
        self.assertIsNot(again["records"], snapshot["records"])

    def test_refusals(self):
        bare = native.engine_create()
        state = native.assembly_state_create(bare)
        with self.assertRaises(ValueError) as caught:
            native.assembly_state_snapshot(bare, state)
        self.assertEqual(str(caught.exception), schema_error("surface bundle has not been registered"))
        native.assembly_state_index_snapshot(bare, state)  # needs no bundle
        with self.assertRaises(RuntimeError) as caught:
            native.assembly_state_snapshot(self.engine, state)
        self.assertEqual(str(caught.exception), FOREIGN)
        native.engine_close(bare)
        with self.assertRaises(RuntimeError) as caught:
            native.assembly_state_snapshot(bare, state)
        self.assertEqual(str(caught.exception), CLOSED)


class IndexSnapshotTest(unittest.TestCase):
    def test_groups_in_key_order(self):
        engine = engine_with_bundle(bundle())
        state = native.assembly_state_create(engine)
        empty = native.assembly_state_index_snapshot(engine, state)
        self.assertEqual(empty, {key: [] for key in ("by_build_path", "by_surface", "by_resource_name",
                                                     "by_inventory_kind", "by_owner", "by_name_and_kind")})
        template = register(engine, [rec("hole.expr", "ab", EXPR_HOLE, ["A", "b"]), rec("", "b", BLOCK_HOLE, ["A"]),
                                     rec("hole.block", "", "", [])])
        bare = register(engine, [])
        for path in (["a", "b"], ["root"], ["a"], [], ["b"], ["root"]):
            native.assembly_state_append_occurrence(engine, state, template, path)
        native.assembly_state_append_occurrence(engine, state, bare, ["zz"])
        native.assembly_state_mark_satisfied(engine, state, native.assembly_state_record_handle(
            engine, state, native.assembly_state_append_occurrence(engine, state, template, ["c"]), 0))
        snapshot = native.assembly_state_index_snapshot(engine, state)

        def groups(index):
            return [(group["key"], group["records"]) for group in snapshot[index]]

        self.assertEqual(list(snapshot["by_build_path"][0]), ["key", "records"])
        self.assertEqual(groups("by_build_path"), [
            ([], [[3, 0], [3, 1], [3, 2]]), (["a"], [[2, 0], [2, 1], [2, 2]]), (["a", "b"], [[0, 0], [0, 1], [0, 2]]),
            (["b"], [[4, 0], [4, 1], [4, 2]]), (["c"], [[7, 0], [7, 1], [7, 2]]),
            (["root"], [[1, 0], [1, 1], [1, 2], [5, 0], [5, 1], [5, 2]])])
        every = [[o, r] for o in (0, 1, 2, 3, 4, 5, 7) for r in (0,)]
        self.assertEqual(groups("by_surface"), [
            ("", [[o, 2] for o in (0, 1, 2, 3, 4, 5, 7)]), (BLOCK_HOLE, [[o, 1] for o in (0, 1, 2, 3, 4, 5, 7)]),
            (EXPR_HOLE, every)])
        self.assertEqual(groups("by_resource_name"), [("ab", every), ("b", [[o, 1] for o in (0, 1, 2, 3, 4, 5, 7)])])
        self.assertEqual(groups("by_inventory_kind"), [("hole.block", [[o, 2] for o in (0, 1, 2, 3, 4, 5, 7)]),
                                                       ("hole.expr", every)])
        self.assertEqual([key for key, _ in groups("by_owner")], [[], ["A"], ["A", "b"]])
        self.assertEqual(groups("by_name_and_kind"), [(["ab", "hole.expr"], every)])


if __name__ == "__main__":
    unittest.main()
