"""Candidate requests, identifier bindings, path selectors as queries use them,
and the demand and composable candidate queries."""

import unittest

from assembly_state_support import (BLOCK_HOLE, BLOCK_PROD, EXPR_HOLE, EXPR_PROD, EXPR_PRODUCTION, FUNCARGS_HOLE,
                                    LIVE, block_hole, bundle, expr_hole, query, rec, register, rule, targets)
from support import engine_with_bundle, native, schema_error


class QueryTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(bundle())
        self.state = native.assembly_state_create(self.engine)
        self.occurrences = []

    def place(self, template, path=(), parent=None):
        occurrence = native.assembly_state_append_occurrence(self.engine, self.state, template, list(path), parent)
        self.occurrences.append(occurrence)
        return occurrence

    def record(self, occurrence, index):
        return native.assembly_state_record_handle(self.engine, self.state, occurrence, index)

    def demand(self, request):
        return native.assembly_state_query_demand_candidates(self.engine, self.state, request)

    def found(self, **kwargs):
        return targets(self.demand(query(**kwargs)))

    def bind(self, occurrence, index, label, kind="identifier"):
        target = self.record(self.occurrences[occurrence], index)
        native.assembly_state_append_overlay(self.engine, self.state, target, kind, label)

    def assert_refused(self, request, message, function=None):
        with self.assertRaises(ValueError) as caught:
            (function or self.demand)(request)
        self.assertEqual(str(caught.exception), schema_error(message))


class CandidateRequestTest(QueryTestCase):
    def setUp(self):
        super().setUp()
        self.place(register(self.engine, [expr_hole("x")]), ["a", "b"])

    def test_refusals_in_reading_order(self):
        def without(*keys):
            request = query()
            for key in keys:
                del request[key]
            return request

        cases = [
            (without("identifier_bindings"), "missing field: identifier_bindings"),
            (without("name", "build_match"), "missing field: name"),
            (without("build_match"), "missing field: build_match"),
            (without("owner_match", "target_inventory_kinds"), "missing field: owner_match"),
            (without("target_inventory_kinds"), "missing field: target_inventory_kinds"),
            (query(name=1, build_match=[1]), "name must be a string or None"),
            (query(name="\ud800"), "name must be a string or None"),
            (query(build_match=["a", 1], owner_match=[2]), "build_match entries must be strings"),
            (query(owner_match=["\ud800"]), "owner_match entries must be strings"),
            (query(kinds=["hole.expr", b"x"]), "target_inventory_kinds entries must be strings"),
            (query(bindings=[(0, "a")]), "identifier_bindings entries must be triples"),
            (query(bindings=[(0, "a", "b", "c")]), "identifier_bindings entries must be triples"),
            (query(bindings=[(-1, "a", "b")]), "identifier_bindings occurrence indexes must be unsigned integers"),
            (query(bindings=[(2**64, "a", "b")]), "identifier_bindings occurrence indexes must be unsigned integers"),
            (query(bindings=["abc"]), "identifier_bindings occurrence indexes must be unsigned integers"),
            (query(bindings=[(0, 1, "b")]), "identifier_bindings source names must be strings"),
            (query(bindings=[(0, "a", None)]), "identifier_bindings target names must be strings"),
        ]
        for request, message in cases:
            with self.subTest(message=message, request=request):
                self.assert_refused(request, message)

    def test_python_errors_pass_through(self):
        class Boom(Exception):
            pass

        def failing():
            yield "hole.expr"
            raise Boom()

        for request, error in [(query(kinds=None), TypeError), (query(build_match=5), TypeError),
                               (query(bindings=[5]), TypeError), (query(bindings=3), TypeError),
                               (query(kinds=failing()), Boom)]:
            with self.subTest(request=request), self.assertRaises(error):
                self.demand(request)

    def test_accepted_shapes(self):
        self.assertEqual(self.found(build_match="ab"), [(0, 0)])
        self.assertEqual(self.found(kinds=[]), [])
        self.assertEqual(self.found(kinds=("hole.expr" for _ in range(3))), [(0, 0)])
        self.assertEqual(self.found(name="y", bindings=[[True, "x", "z"], (0, "x", "y")]), [(0, 0)])
        request = query()
        request["unrelated"] = object()
        self.assertEqual(targets(self.demand(request)), [(0, 0)])

    def test_caller_code_that_calls_back_or_mutates(self):
        request = query(build_match=None)

        def reads_the_engine():
            yield "a"
            self.assertEqual(self.found(), [(0, 0)])  # a shared call may run meanwhile
            request["name"] = "changed"  # the dict is read in order; name was read already
            yield "*"

        request["build_match"] = reads_the_engine()
        self.assertEqual(targets(self.demand(request)), [(0, 0)])

        class Index:
            def __index__(inner):
                native.assembly_state_create(self.engine)  # needs the engine exclusively

        self.assert_refused(query(bindings=[(Index(), "a", "b")]),
                            "identifier_bindings occurrence indexes must be unsigned integers")
        bindings = [(0, "x", "y")]

        class Growing:
            def __index__(inner):
                bindings.append((0, "x", "z"))
                return 0

        bindings[0] = (Growing(), "x", "y")
        bindings.extend([(0, "p", "q")] * 3)
        self.assertEqual(self.found(name="z", bindings=bindings), [(0, 0)])


class SearchPathTest(QueryTestCase):
    """Candidates by name come in record order; by kind, grouped by the request's kinds."""

    def setUp(self):
        super().setUp()
        self.template = register(self.engine, [block_hole("n"), expr_hole("n"), rec("hole.expr", ""),
                                               rec("identifier.demand", "d")])
        self.first = self.place(self.template, ["r"])
        self.second = self.place(self.template, ["r", "c"], self.first)

    def test_name_path_without_any_binding_kind_path_otherwise(self):
        kinds = ["hole.expr", "hole.block"]
        self.assertEqual(self.found(name="n", kinds=kinds), [(0, 0), (0, 1), (1, 0), (1, 1)])
        self.assertEqual(self.found(kinds=kinds), [(0, 1), (0, 2), (1, 1), (1, 2), (0, 0), (1, 0)])
        # Any binding, even for an occurrence that does not exist, switches to the kind path.
        self.assertEqual(self.found(name="n", kinds=kinds, bindings=[(99, "q", "r")]), [(0, 1), (1, 1), (0, 0), (1, 0)])
        self.assertEqual(self.found(name="n", kinds=kinds, bindings=[]), [(0, 0), (0, 1), (1, 0), (1, 1)])
        self.bind(1, 3, "bound_d")
        self.assertEqual(self.found(name="n", kinds=kinds), [(0, 1), (1, 1), (0, 0), (1, 0)])

    def test_empty_name_needs_a_binding(self):
        self.assertEqual(self.found(name=""), [])
        self.assertEqual(self.found(name="", bindings=[(7, "a", "b")]), [(0, 2), (1, 2)])
        self.bind(0, 3, "e")
        self.assertEqual(self.found(name=""), [(0, 2), (1, 2)])

    def test_kinds_repeat_satisfied_records_and_empty_kind_lists(self):
        self.assertEqual(self.found(kinds=["hole.expr", "hole.block", "hole.expr"]),
                         [(0, 1), (0, 2), (1, 1), (1, 2), (0, 0), (1, 0)])
        self.assertEqual(self.found(kinds=["hole.expr"] * 100000), [(0, 1), (0, 2), (1, 1), (1, 2)])
        native.assembly_state_mark_satisfied(self.engine, self.state, self.record(self.first, 1))
        self.assertEqual(self.found(kinds=["hole.expr"]), [(0, 2), (1, 1), (1, 2)])
        self.assertEqual(self.found(name="n", kinds=["hole.expr"]), [(1, 1)])
        self.assertEqual(self.found(name="n", kinds=[]), [])

    def test_bound_names(self):
        template = register(self.engine, [expr_hole("x", ["Outer", "x"]), expr_hole("w", ["Inner"])])
        self.place(template)  # occurrence 2
        self.place(template)  # occurrence 3
        self.bind(2, 0, "y")
        self.assertEqual(self.found(name="y"), [(2, 0)])
        self.assertEqual(self.found(name="x"), [(3, 0)])
        self.assertEqual(self.found(name="z", bindings=[(2, "x", "z")]), [(2, 0)])
        # Owners are matched in their bound form, segment by segment.
        self.assertEqual(self.found(owner_match=["Outer", "*"]), [(2, 0), (3, 0)])
        self.assertEqual(self.found(owner_match=["Outer", "x"]), [(3, 0)])
        self.assertEqual(self.found(owner_match=["Outer", "y"]), [(2, 0)])
        self.assertEqual(self.found(owner_match=["Renamed", "?"], bindings=[(3, "Inner", "Renamed")]), [(3, 1)])
        # Only the exact kind "identifier" binds.
        self.bind(3, 1, "v", kind="Identifier")
        self.bind(3, 1, "v", kind="identifier ")
        self.assertEqual(self.found(name="w"), [(2, 1), (3, 1)])
        # The latest identifier overlay of a name wins.
        self.bind(3, 1, "v1")
        self.bind(3, 1, "v2")
        self.assertEqual(self.found(name="v2"), [(3, 1)])
        self.assertEqual(self.found(name="v1"), [])

    def test_renames_that_chain_and_request_bindings(self):
        # In occurrence 2, a -> b and then b -> c; occurrence 3 binds nothing.
        template = register(self.engine, [rec("identifier.demand", "a"), rec("identifier.demand", "b"),
                                          expr_hole("a", ["b"]), block_hole("b"), rec("hole.expr", "")])
        self.place(template)
        self.place(template, ["r"])
        self.bind(2, 0, "b")
        self.bind(2, 1, "c")
        kinds = ["hole.block", "hole.expr", "identifier.demand"]
        cases = [
            (dict(name="b"), [(3, 3), (2, 2), (2, 0), (3, 1)]),
            (dict(name="c"), [(2, 3), (2, 1)]),
            (dict(name="a"), [(3, 2), (3, 0)]),
            (dict(name="b", build_match=["r"]), [(3, 3), (3, 1)]),
            (dict(name="b", owner_match=["c"]), [(2, 2)]),
            # The request's bindings go over the overlays', also where they bind a name to itself.
            (dict(name="b", bindings=[(3, "a", "b"), (3, "b", "z")]), [(2, 2), (3, 2), (2, 0), (3, 0)]),
            (dict(name="a", bindings=[(2, "a", "a")]), [(2, 2), (3, 2), (2, 0), (3, 0)]),
            (dict(name="u", bindings=[(3, "", "u"), (99, "a", "u")]), [(3, 4)]),
            (dict(name=""), [(0, 2), (1, 2), (2, 4), (3, 4)]),
        ]
        for request, expected in cases:
            with self.subTest(**request):
                self.assertEqual(self.found(kinds=kinds, **request), expected)
        # Binding a again moves its records from b to e.
        self.bind(2, 2, "e")
        self.assertEqual(self.found(name="b", kinds=kinds), [(3, 3), (3, 1)])
        self.assertEqual(self.found(name="e", kinds=kinds), [(2, 2), (2, 0)])

    def test_build_match_and_selector_errors(self):
        self.assertEqual(self.found(build_match=["r", "*"]), [(0, 1), (0, 2), (1, 1), (1, 2)])
        self.assertEqual(self.found(build_match=["r", "+"]), [(1, 1), (1, 2)])
        self.assertEqual(self.found(build_match=["*"] * 100000 + ["c"]), [(1, 1), (1, 2)])
        # A malformed part is reported only when a candidate reaches it.
        self.assertEqual(self.found(build_match=["q", "x/y"]), [])
        self.assertEqual(self.found(kinds=["hole.params"], build_match=[""]), [])
        self.assert_refused(query(build_match=["r", "x/y"]),
                            'invalid path selector: reserved path selector character in "x/y"')
        self.assert_refused(query(owner_match=["*", ""]), "invalid path selector: empty path selector part")
        self.assert_refused(query(build_match=["r", "*", "\u0301\x01/"]),
                            'invalid path selector: reserved path selector character in "\\u{301}\\u{1}/"')


class ComposableQueryTest(QueryTestCase):
    def composable(self, source, request, engine=None):
        return native.assembly_state_query_composable_candidates(engine or self.engine, self.state, source, request)

    def test_production_records_by_surface(self):
        target = register(self.engine, [expr_hole("e"), block_hole("b"), rec("hole.expr", "f", "other.surface")])
        source = register(self.engine, [BLOCK_PROD, EXPR_PROD, rec("production.", "", EXPR_PRODUCTION),
                                        rec("productions", "", EXPR_PRODUCTION), EXPR_PROD])
        self.place(target)
        result = self.composable(source, query(kinds=["hole.block", "hole.expr"]))
        self.assertEqual(result, {"candidates": [{"target_record": [0, 1], "production_records": [0]},
                                                 {"target_record": [0, 0], "production_records": [1, 2, 4]}],
                                  "diagnostic_summary": {"candidate_count": 2}})
        nothing = register(self.engine, [expr_hole("q"), rec("identifier.supply", "z", EXPR_PRODUCTION)])
        self.assertEqual(self.composable(nothing, query()),
                         {"candidates": [], "diagnostic_summary": {"candidate_count": 0}})

    def test_rules_and_the_funcargs_fallback(self):
        rules = [rule("t.hole", "p.production", [{"field_name": "state", "expected_value": "open"}]),
                 rule("t.hole", "p.production", LIVE, [{"field_name": "State", "expected_value": "live"}]),
                 rule("u.hole", "p.production", [], [{"field_name": "state", "expected_value": "live "}])]
        engine = engine_with_bundle(bundle(rules))
        state = native.assembly_state_create(engine)
        target = register(engine, [rec("hole.expr", "a", "t.hole"), rec("hole.named_variadic", "b", FUNCARGS_HOLE),
                                   rec("hole.positional_variadic", "c", FUNCARGS_HOLE),
                                   rec("hole.params", "d", FUNCARGS_HOLE), rec("hole.expr", "e", "u.hole")])
        source = register(engine, [rec("production.expression", "", "p.production"), EXPR_PROD])
        native.assembly_state_append_occurrence(engine, state, target, [])
        kinds = ["hole.expr", "hole.named_variadic", "hole.positional_variadic", "hole.params"]
        request = query(kinds=kinds)

        def found():
            result = native.assembly_state_query_composable_candidates(engine, state, source, request)
            return [(tuple(c["target_record"]), c["production_records"]) for c in result["candidates"]]

        # No rule applies to t.hole: every one has an expectation other than state = live.
        self.assertEqual(found(), [((0, 1), [1]), ((0, 2), [1])])
        engine = engine_with_bundle(bundle(rules + [rule("t.hole", "p.production")]))
        state = native.assembly_state_create(engine)
        target = register(engine, [rec("hole.expr", "a", "t.hole")])
        source = register(engine, [rec("production.expression", "", "p.production")])
        native.assembly_state_append_occurrence(engine, state, target, [])
        self.assertEqual(found(), [((0, 0), [0])])

    def test_check_order(self):
        source = register(self.engine, [EXPR_PROD])
        other = engine_with_bundle(bundle())
        other_state = native.assembly_state_create(other)
        other_source = register(other, [EXPR_PROD])
        for state, template in [(other_state, source), (self.state, other_source)]:
            with self.assertRaises(RuntimeError) as caught:
                native.assembly_state_query_composable_candidates(self.engine, state, template, {})
            self.assertEqual(str(caught.exception), "native stale handle: handle belongs to another native engine")
        self.assert_refused({}, "missing field: name", lambda request: self.composable(source, request))
        with self.assertRaises(TypeError) as caught:
            self.composable(source, [])
        self.assertEqual(str(caught.exception), "'list' object is not an instance of 'dict'")


if __name__ == "__main__":
    unittest.main()
