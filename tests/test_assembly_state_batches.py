"""Request batches: reading every entry first, applying composable, identifier
and external requests with their events, choosing one candidate, and taking the
whole batch back when a request fails."""

import _thread
import gc
import signal
import unittest

from assembly_state_support import (BLOCK_PROD, EXPR_PROD, RULES, block_hole, bundle, composable, expr_hole,
                                    external, identifier, query, rec, register, rule, targets)
import itertools

from support import Alarm, alarm_after, engine_with_bundle, native, schema_error

FOREIGN = "native stale handle: handle belongs to another native engine"
HOLE_OPERATIONS = [
    ("hole.block", "velmora.operation.splice_body_at_marker", False),
    ("hole.expr", "velmora.operation.replace_expression", True),
    ("hole.params", "velmora.operation.splice_parameters", False),
    ("hole.elif", "velmora.operation.append_clause", False),
    ("hole.positional_variadic", "velmora.operation.splice_call_arguments", False),
    ("hole.named_variadic", "velmora.operation.splice_call_arguments", False),
]


class BatchTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(bundle(RULES + [rule("t.hole", "p.production")]))
        self.state = native.assembly_state_create(self.engine)
        self.root_template = register(self.engine, [
            expr_hole("e"), block_hole("b"), rec("identifier.demand", "d"), rec("external.bind", "x"),
            rec("identifier.demand", ""), rec("external.bind", "")])
        self.expr_child = register(self.engine, [EXPR_PROD, expr_hole("inner")])
        self.block_child = register(self.engine, [BLOCK_PROD, block_hole("nested")])
        self.root = native.assembly_state_append_occurrence(self.engine, self.state, self.root_template, [])

    def apply(self, requests, state=None, engine=None):
        return native.assembly_state_apply_request_batch(engine or self.engine, state or self.state, requests)

    def snapshots(self):
        return (native.assembly_state_snapshot(self.engine, self.state),
                native.assembly_state_index_snapshot(self.engine, self.state))

    def assert_fails(self, requests, error, message):
        before = self.snapshots()
        with self.assertRaises(error) as caught:
            self.apply(requests)
        if message is not None:
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(self.snapshots(), before, "a failing batch changes nothing")

    def found(self, **kwargs):
        return targets(native.assembly_state_query_demand_candidates(self.engine, self.state, query(**kwargs)))


class BatchReadingTest(BatchTestCase):
    def test_refusals_before_anything_is_applied(self):
        other = engine_with_bundle(bundle())
        foreign_template = register(other, [EXPR_PROD])

        def edited(request, **changes):
            request = dict(request)
            for key, value in changes.items():
                if value is KeyError:
                    del request[key]
                else:
                    request[key] = value
            return request

        good = composable(self.expr_child, name="e")
        cases = [
            ([good, "not a dict"], "batch request entries must be dicts"),
            ([good, edited(good, allow_equivalent_demand_sites=KeyError)],
             "missing field: allow_equivalent_demand_sites"),
            ([edited(good, resource_kind=KeyError)], "missing field: resource_kind"),
            ([edited(good, resource_kind=1)], "resource_kind must be a string"),
            ([edited(good, resource_kind="Composable")], "unsupported batch resource kind: Composable"),
            ([edited(good, resource_kind="composable\x00")], "unsupported batch resource kind: composable\x00"),
            ([edited(external(1), value_token=KeyError)], "missing field: value_token"),
            ([external(-1)], "value_token must be an unsigned integer"),
            ([external(2**64)], "value_token must be an unsigned integer"),
            ([external(1.0)], "value_token must be an unsigned integer"),
            ([edited(good, source_template=KeyError)], "missing field: source_template"),
            ([edited(good, source_template=None)], "source_template must be a native template handle"),
            ([edited(good, source_template=self.root)], "source_template must be a native template handle"),
            ([edited(good, source_instance_name=KeyError)], "missing field: source_instance_name"),
            ([edited(good, source_instance_name=b"c")], "source_instance_name must be a string"),
            ([edited(good, operation_order=2**63)], "operation_order must be an integer"),
            ([edited(good, operation_order=KeyError)], "missing field: operation_order"),
            ([edited(identifier("v"), identifier=KeyError)], "missing field: identifier"),
            ([identifier(5)], "identifier must be a string"),
            # The resource kind's own fields come before the shared ones.
            ([edited(identifier(5), name=3)], "identifier must be a string"),
            ([identifier("v", name=3)], "name must be a string or None"),
            ([identifier("v", build_match=[1])], "build_match entries must be strings"),
            ([identifier("v", owner_match=[b""])], "owner_match entries must be strings"),
            ([edited(identifier("v"), owner_match=KeyError)], "missing field: owner_match"),
            ([edited(good, allow_equivalent_demand_sites=1)], "allow_equivalent_demand_sites must be a bool"),
        ]
        for requests, message in cases:
            with self.subTest(message=message):
                self.assert_fails(requests, ValueError, schema_error(message))
        self.assert_fails([good, edited(good, source_template=foreign_template)], RuntimeError, FOREIGN)

    def test_handles_and_python_errors(self):
        other = engine_with_bundle(bundle())
        other_state = native.assembly_state_create(other)
        with self.assertRaises(RuntimeError) as caught:
            self.apply([1], state=other_state)
        self.assertEqual(str(caught.exception), FOREIGN)
        self.assert_fails(None, TypeError, None)
        self.assert_fails({"resource_kind": "composable"}, ValueError,
                          schema_error("batch request entries must be dicts"))  # a dict iterates its keys

        class Boom(Exception):
            pass

        fetched = []

        def entries():
            fetched.append(1)
            yield "bad entry"
            fetched.append(2)
            raise Boom()

        self.assert_fails(entries(), ValueError, schema_error("batch request entries must be dicts"))
        self.assertEqual(fetched, [1], "entries after a failing one are not fetched")

        def raising():
            yield composable(self.expr_child, name="e")
            raise Boom()

        self.assert_fails(raising(), Boom, None)

    def test_caller_code_cannot_reach_the_engine(self):
        def calls_back():
            yield composable(self.expr_child, name="e")
            native.assembly_state_query_demand_candidates(self.engine, self.state, query())

        self.assert_fails(calls_back(), RuntimeError, "Already mutably borrowed")

        class Token:
            def __index__(inner):
                native.assembly_state_snapshot(self.engine, self.state)
                return 1

        self.assert_fails([external(Token(), name="x")], ValueError,
                          schema_error("value_token must be an unsigned integer"))
        requests = [external(1, name="x")]

        # The entry being read leaves the list meanwhile; it is held until read.
        class Mutating:
            def __index__(inner):
                requests.clear()
                requests[:] = [42]
                return 7

        requests[0]["value_token"] = Mutating()
        events = self.apply(requests)["events"]
        self.assertEqual([e["value_token"] for e in events], [7])

    def test_endless_input_can_be_interrupted(self):
        endless = (external(1, name="x") for _ in itertools.count())
        with alarm_after(0.2):
            self.assert_fails(endless, Alarm, None)
        with alarm_after(0.2), self.assertRaises(Alarm):
            native.assembly_state_append_occurrence(self.engine, self.state, self.expr_child, itertools.repeat("a"))
        self.assertEqual(len(native.assembly_state_snapshot(self.engine, self.state)["occurrences"]), 1)

    def test_a_long_application_can_be_interrupted(self):
        # Seconds of work each, stopped early by an alarm and taken back: many
        # requests whose searches pass 40000 holes, and one request whose
        # long selector meets 4000 different build paths.
        many_holes = register(self.engine, [block_hole("b")] * 200)
        cases = [("many requests", [(many_holes, ["elsewhere"])] * 200,
                  [composable(self.block_child, instance=f"c{i}", name="b", build_match=[]) for i in range(600)]),
                 ("long selector", [(self.block_child, ["s"] * 300 + [str(i)]) for i in range(4000)],
                  [composable(self.block_child, name="nested", build_match=["*", "s"] * 150 + ["*", "3999"])])]
        for name, placements, requests in cases:
            with self.subTest(name):
                state = native.assembly_state_create(self.engine)
                native.assembly_state_append_occurrence(self.engine, state, self.root_template, [])
                for template, path in placements:
                    native.assembly_state_append_occurrence(self.engine, state, template, path)
                before = native.assembly_state_index_snapshot(self.engine, state)
                with alarm_after(0.2), self.assertRaises(Alarm):
                    self.apply(requests, state=state)
                self.assertTrue(native.assembly_state_index_snapshot(self.engine, state) == before,
                                "the interrupted batch is taken back")

    def test_key_lookups_that_run_caller_code(self):
        engine, state = self.engine, self.state

        class Key:
            """Collides with "name" and, when compared, empties the entry and calls the engine."""

            def __init__(self, entry):
                self.entry = entry

            def __hash__(self):
                return hash("name")

            def __eq__(self, other):
                self.entry.clear()
                try:
                    native.assembly_state_snapshot(engine, state)
                except RuntimeError:
                    pass
                return False

        entry = identifier("v", name="d")
        del entry["name"]
        entry[Key(entry)] = 1
        entry["name"] = "d"
        with self.assertRaises(ValueError):  # whatever the dict holds by then, a clean refusal
            self.apply([entry])

    def test_empty_batch(self):
        self.assertEqual(self.apply(iter([])), {"events": [], "diagnostic_summary": {"candidate_count": 0,
                                                                                      "request_count": 0}})


class BatchApplyTest(BatchTestCase):
    def test_composable_events_and_expression_holes_close(self):
        owner = native.engine_snapshot(self.engine)["owner_id"]
        result = self.apply([composable(self.expr_child, instance="child", name="e", order=-5)])
        event = result["events"][0]
        self.assertEqual(list(event), ["kind", "request_index", "target_record", "production_records",
                                       "source_build_path", "source_occurrence_id", "source_occurrence_handle",
                                       "edge_id", "operation_key", "order", "mark_satisfied"])
        handle = event.pop("source_occurrence_handle")
        self.assertEqual(event, {"kind": "composable", "request_index": 0, "target_record": [0, 0],
                                 "production_records": [0], "source_build_path": ["child"],
                                 "source_occurrence_id": 1, "edge_id": 0,
                                 "operation_key": "velmora.operation.replace_expression", "order": -5,
                                 "mark_satisfied": True})
        self.assertEqual(handle.snapshot(), {"owner_id": owner, "kind": "occurrence", "state_index": 0, "index": 1,
                                             "generation": 0})
        self.assertEqual(result["diagnostic_summary"], {"candidate_count": 1, "request_count": 1})
        self.assertEqual(self.found(name="e"), [])
        snapshot = native.assembly_state_snapshot(self.engine, self.state)
        self.assertEqual(snapshot["occurrences"][1], {"build_path": ["child"], "occurrence_id": 1,
                                                      "parent_occurrence_id": 0, "template_id": 1})
        self.assertEqual(snapshot["edges"], [{"edge_id": 0, "operation_key": "velmora.operation.replace_expression",
                                              "order": -5, "source_occurrence_id": 1, "target_record_id": [0, 0]}])

    def test_each_hole_kind_gives_its_operation(self):
        holes = register(self.engine, [rec(kind, f"h{i}", "t.hole") for i, (kind, _, _) in enumerate(HOLE_OPERATIONS)])
        source = register(self.engine, [rec("production.x", "", "p.production")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, holes, ["r"])
        requests = [composable(source, instance="", name=f"h{i}") for i in range(len(HOLE_OPERATIONS))]
        first = self.apply(requests, state=state)["events"]
        self.assertEqual([(e["operation_key"], e["mark_satisfied"]) for e in first],
                         [(key, mark) for _, key, mark in HOLE_OPERATIONS])
        self.assertEqual(first[0]["source_build_path"], ["r", ""])
        # Every hole but the expression hole can be filled again.
        again = [r for i, r in enumerate(requests) if HOLE_OPERATIONS[i][0] != "hole.expr"]
        self.assertEqual(len(self.apply(again, state=state)["events"]), 5)
        with self.assertRaises(ValueError) as caught:
            self.apply([requests[1]], state=state)
        self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 0"))

    def test_later_requests_see_earlier_ones(self):
        result = self.apply([
            composable(self.block_child, instance="child", name="b", order=3),
            composable(self.block_child, instance="leaf", build_match=["child", "*"]),
            composable(self.block_child, instance="second", name="b"),
        ])
        events = result["events"]
        self.assertEqual([(e["target_record"], e["source_build_path"], e["mark_satisfied"]) for e in events],
                         [([0, 1], ["child"], False), ([1, 1], ["child", "leaf"], False), ([0, 1], ["second"], False)])
        self.assertEqual([e["edge_id"] for e in events], [0, 1, 2])
        self.assertEqual(result["diagnostic_summary"], {"candidate_count": 3, "request_count": 3})
        # The second request reached the hole of the occurrence the first one placed.
        self.assertEqual(native.assembly_state_snapshot(self.engine, self.state)["occurrences"][2]["parent_occurrence_id"],
                         1)

    def test_identifier_and_external_events(self):
        result = self.apply([identifier("bound_d", name="d"), external(2**64 - 1, name="x")])
        self.assertEqual(result["events"], [
            {"kind": "identifier", "request_index": 0, "target_record": [0, 2], "overlay_id": 0,
             "source_label": "bound_d"},
            {"kind": "external", "request_index": 1, "target_record": [0, 3], "overlay_id": 1, "source_label": "x",
             "value_token": 2**64 - 1}])
        states = [r["state"]["satisfied"] for r in native.assembly_state_snapshot(self.engine, self.state)["records"]]
        self.assertEqual(states, [False, False, True, True, False, False])

    def test_identifier_overlays_bind_later_searches_and_labels(self):
        # The identifier request binds "d" to "x2"; the external record of the same name is then found and
        # labelled by its bound name.
        template = register(self.engine, [rec("identifier.demand", "n"), rec("external.bind", "n")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, template, [])
        events = self.apply([identifier("renamed", name="n"), external(1, name="renamed")], state=state)["events"]
        self.assertEqual(events[1]["source_label"], "renamed")
        self.assertEqual(events[1]["target_record"], [0, 1])

    def test_named_requests_among_bindings_of_the_same_batch(self):
        # Demanded names bound one by one, then reached by their bound names and by names left unbound.
        template = register(self.engine, [
            rec("identifier.demand", "v0"), rec("identifier.demand", "v1"), rec("external.bind", "v0"),
            rec("external.bind", "v1"), expr_hole("h0"), block_hole("h1"), expr_hole("v1"), block_hole("v0")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, template, [])
        result = self.apply([
            identifier("w0", name="v0"), external(5, name="w0"), identifier("w1", name="v1"),
            composable(self.expr_child, instance="c", name="w1"), composable(self.block_child, instance="d", name="h1"),
            external(6, name="w1"), composable(self.expr_child, instance="e", name="h0")], state=state)
        self.assertEqual([(e["target_record"], e.get("source_label"), e.get("source_build_path"))
                          for e in result["events"]],
                         [([0, 0], "w0", None), ([0, 2], "w0", None), ([0, 1], "w1", None), ([0, 6], None, ["c"]),
                          ([0, 5], None, ["d"]), ([0, 3], "w1", None), ([0, 4], None, ["e"])])
        self.assertEqual(result["diagnostic_summary"], {"candidate_count": 7, "request_count": 7})
        # A bound name is found under its binding only.
        with self.assertRaises(ValueError) as caught:
            self.apply([composable(self.block_child, name="v0")], state=state)
        self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 0"))
        event = self.apply([composable(self.block_child, name="w0")], state=state)["events"][0]
        self.assertEqual(event["target_record"], [0, 7])

    def test_a_batch_taken_back_takes_its_bindings_back(self):
        template = register(self.engine, [rec("identifier.demand", "v"), rec("external.bind", "v"),
                                          rec("identifier.demand", "v")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, template, [])
        self.apply([identifier("w", name="v", allow_equivalent=True)], state=state)
        with self.assertRaises(ValueError):
            self.apply([identifier("u", name="w"), external(1, name="nothing")], state=state)
        request = query(name="w", kinds=["external.bind", "identifier.demand"])
        self.assertEqual(targets(native.assembly_state_query_demand_candidates(self.engine, state, request)),
                         [(0, 1), (0, 2)])
        self.assertEqual(self.apply([external(1, name="w")], state=state)["events"][0]["source_label"], "w")

    def test_first_binding_switches_to_the_kind_path(self):
        # Without any binding a name search goes by name, and "" names nothing.
        self.assert_fails([external(1, name="")], ValueError, schema_error("expected exactly one candidate, found 0"))
        # After an identifier request in the same batch, it goes by kind and finds the unnamed record.
        events = self.apply([identifier("bound", name="d"), external(1, name="")])["events"]
        self.assertEqual((events[1]["target_record"], events[1]["source_label"]), ([0, 5], ""))

    def test_choosing_one_candidate(self):
        twice = register(self.engine, [expr_hole("s", ["Owner"])])
        state = native.assembly_state_create(self.engine)
        for path in (["p"], ["p"], ["q"]):
            native.assembly_state_append_occurrence(self.engine, state, twice, path)
        request = composable(self.expr_child, name="s", build_match=["p"])
        for flag in (False, True):
            with self.subTest(flag=flag):
                with self.assertRaises(ValueError) as caught:
                    self.apply([composable(self.expr_child, name="s", allow_equivalent=flag)], state=state)
                self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 3"))
                with self.assertRaises(ValueError) as caught:
                    self.apply([composable(self.expr_child, name="none", allow_equivalent=flag)], state=state)
                self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 0"))
        with self.assertRaises(ValueError) as caught:
            self.apply([request], state=state)
        self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 2"))
        request["allow_equivalent_demand_sites"] = True
        result = self.apply([request], state=state)
        self.assertEqual(result["events"][0]["target_record"], [0, 0])
        self.assertEqual(result["diagnostic_summary"]["candidate_count"], 2)
        # Bound names take part: sites whose names are bound apart are not equivalent.
        again = register(self.engine, [block_hole("z"), rec("identifier.demand", "z")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, again, ["p"])
        native.assembly_state_append_occurrence(self.engine, state, again, ["p"])
        block = composable(self.block_child, build_match=["p"], allow_equivalent=True)
        self.assertEqual(self.apply([block], state=state)["events"][0]["target_record"], [0, 0])
        with self.assertRaises(ValueError) as caught:
            self.apply([identifier("w", name="z", allow_equivalent=True), block], state=state)
        self.assertEqual(str(caught.exception), schema_error("expected exactly one candidate, found 2"))

    def test_candidate_count_counts_fitting_candidates_only(self):
        template = register(self.engine, [expr_hole("e"), rec("hole.expr", "e", "other.surface")])
        state = native.assembly_state_create(self.engine)
        native.assembly_state_append_occurrence(self.engine, state, template, [])
        result = self.apply([composable(self.expr_child, name="e")], state=state)
        self.assertEqual(result["diagnostic_summary"], {"candidate_count": 1, "request_count": 1})
        self.assertEqual(targets(native.assembly_state_query_demand_candidates(
            self.engine, state, query(name="e"))), [(0, 1)])

    def test_long_inputs(self):
        requests = (composable(self.block_child, instance=f"c{i}", name="b") for i in range(3000))
        result = self.apply(requests)
        self.assertEqual(len(result["events"]), 3000)
        stars = identifier("v", name="d", build_match=["*"] * 100000)
        self.assertEqual(self.apply([stars])["events"][0]["target_record"], [0, 2])

    def test_collector_state_is_kept(self):
        # Collection pauses while the events are made, and resumes as it was, also after a failure.
        applied = [composable(self.block_child, instance="c", name="b")]
        failing = applied + [composable(self.expr_child, name="nothing")]
        for enabled in (True, False):
            with self.subTest(enabled=enabled):
                (gc.enable if enabled else gc.disable)()
                try:
                    self.assertEqual(len(self.apply(applied)["events"]), 1)
                    self.assertEqual(gc.isenabled(), enabled)
                    with self.assertRaises(ValueError):
                        self.apply(failing)
                    self.assertEqual(gc.isenabled(), enabled)
                finally:
                    gc.enable()


class _Signal(int):
    """A signal number; reading `arrive` marks that signal as just arrived, as
    the C handler does, and runs no Python code afterwards that could handle it."""

    arrive = property(_thread.interrupt_main)


class BatchRollbackTest(BatchTestCase):
    def test_a_failing_request_takes_back_the_whole_batch(self):
        self.apply([composable(self.block_child, instance="kept", name="b")])
        before = self.snapshots()
        failing = [
            composable(self.expr_child, instance="child", name="e"),    # closes the expression hole
            composable(self.block_child, instance="child", name="b"),   # shares the build path node "child"
            composable(self.block_child, instance="deeper", build_match=["child"],
                       name="nested"),
            identifier("bound_d", name="d"),
            external(9, name="x"),
            composable(self.expr_child, name="nothing"),
        ]
        self.assert_fails(failing, ValueError, schema_error("expected exactly one candidate, found 0"))
        self.assertEqual(self.snapshots(), before)
        # The expression hole is open again, and the next occurrence takes the next id.
        self.assertEqual(self.found(name="e"), [(0, 0)])
        event = self.apply([composable(self.expr_child, instance="again", name="e")])["events"][0]
        self.assertEqual(event["source_occurrence_id"], 2)
        self.assertEqual(event["edge_id"], 1)

    def test_errors_that_roll_back(self):
        cases = [
            ([identifier("v", name="d"), identifier("w", name="")],
             schema_error("identifier overlay target record must have a resource name")),
            ([identifier("v", name="d"), composable(self.expr_child, name="e", build_match=["x/"])],
             schema_error('invalid path selector: reserved path selector character in "x/"')),
        ]
        for requests, message in cases:
            with self.subTest(message=message):
                self.assert_fails(requests, ValueError, message)

    def placements(self, count):
        return [composable(self.block_child, instance=f"c{i}", name="b", build_match=[]) for i in range(count)]

    def test_a_signal_while_the_last_request_or_the_result_is_built_takes_the_batch_back(self):
        # The alarm arrives as the last entry has been read and again each
        # time its handler runs, until the engine has looked for signals once
        # per request; its next look, during the last request or while the
        # result is built, must stop the call. Fewer and more events than the
        # result building makes between two looks.
        alarm = _Signal(signal.SIGALRM)
        for count in (300, 3000):
            with self.subTest(count=count):
                looks = []

                def handler(signum, frame):
                    looks.append(signum)
                    if len(looks) > count:
                        for obj in gc.get_objects():  # what the handler can reach is whole
                            if type(obj) is list and len(obj) == count:
                                obj[-1]
                        raise Alarm()
                    alarm.arrive

                arriving_after_the_last_entry = filter(None, map(_thread.interrupt_main, [signal.SIGALRM]))
                before = self.snapshots()
                previous = signal.signal(signal.SIGALRM, handler)
                try:
                    with self.assertRaises(Alarm):
                        self.apply(itertools.chain(self.placements(count), arriving_after_the_last_entry))
                finally:
                    signal.signal(signal.SIGALRM, previous)
                self.assertEqual(len(looks), count + 1)
                self.assertTrue(self.snapshots() == before, "an interrupted batch changes nothing")
                self.assertTrue(gc.isenabled())
        self.assertEqual(len(self.apply(self.placements(3000))["events"]), 3000)
        self.assertTrue(gc.isenabled(), "the collector, paused while the result is built, runs again")
        gc.disable()
        try:
            self.apply(self.placements(10))
            self.assertFalse(gc.isenabled(), "a collector the caller disabled stays so")
        finally:
            gc.enable()


if __name__ == "__main__":
    unittest.main()
