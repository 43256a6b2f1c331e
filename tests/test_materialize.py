"""assembly_state_materialize_to_python_ast: the entry checks, the occurrence
walk, edge application with its unit order, overlays and the passes, and whole
compositions whose output runs."""

import ast
import colorsys
import contextlib
import copy
import gc
import inspect
import io
import json
import os
import runpy
import signal
import sys
import textwrap
import unittest

from materialize_support import (BLOCK, CALL_ARGUMENTS, CLAUSE, EXPRESSION, PARAMETERS, Assembly,
                                 MaterializeTestCase, composable, composed, external, identifier, normalized,
                                 stands_for)
from support import native, run_on_small_stack, schema_error
from assembly_state_support import register as register_snapshot_template


class EntryTest(MaterializeTestCase):
    def test_engine_and_state_checks(self):
        a = Assembly()
        a.place("x = 1\n")
        other = Assembly()
        self.assert_stale("handle belongs to another native engine",
                          native.assembly_state_materialize_to_python_ast, a.engine, other.state, {})
        native.engine_close(a.engine)
        self.assert_stale("engine handle is already closed", a.materialize)

    def test_root_choice(self):
        a = Assembly()
        self.assert_schema_error("native assembly state has no root occurrence", a.materialize)
        self.assert_stale("unknown native occurrence handle", a.materialize, root_occurrence_index=0)
        root = a.place("velmora_hole(body)\n")
        child = a.fill(BLOCK, root, "body", "y = 2\n")
        a.place("z = 3\n", parent=child)  # has a parent: never a default root
        self.assertEqual(a.source(), "y = 2")
        self.assertEqual(a.source(root_occurrence_index=1), "y = 2")
        self.assertEqual(a.source(root_occurrence_index=2), "z = 3")
        self.assert_stale("unknown native occurrence handle", a.materialize, root_occurrence_index=3)

    def test_external_literal_entries_are_checked_before_anything_is_built(self):
        a = Assembly()
        a.place("x = 1\n")
        cases = [({"0": "x"}, "external literal keys must be integers"),
                 ({-1: "x"}, "external literal keys must be integers"),
                 ({2 ** 64: "x"}, "external literal keys must be integers"),
                 ({"0": 5}, "external literal keys must be integers"),
                 ({0: 5}, "external literal values must be expression source strings"),
                 ({0: "x", 1: b"y"}, "external literal values must be expression source strings")]
        for literals, message in cases:
            with self.subTest(literals=literals):
                self.assert_schema_error(message, a.materialize, literals)
        with self.assertRaises(TypeError):
            native.assembly_state_materialize_to_python_ast(a.engine, a.state, [(0, "x")])

        class Literals(dict):
            pass

        self.assertEqual(a.source(Literals({7: "unused"})), "x = 1")

    def test_a_key_that_empties_the_literals_while_it_converts(self):
        # The key's __index__ empties the caller's dict and the items list the
        # engine took of it; the value it pairs with must still be read whole.
        a = Assembly()
        overlay = a.overlay("external", "conf", a.place("velmora_bind_external(conf)\nx = conf\n"), "conf")
        self.assertEqual(overlay.index, 0)
        literals = {}
        fillers = []

        class Key:
            def __index__(inner):
                for holder in gc.get_referrers(inner):
                    if type(holder) is tuple:
                        for items in gc.get_referrers(holder):
                            if type(items) is list:
                                items.clear()
                literals.clear()
                del holder, items
                # Strings made now take the memory of those the clearing freed.
                fillers.extend("".join(["wro", "ng"]) for _ in range(64))
                return 0

        literals[Key()] = "".join(["va", "lue"])
        self.assertEqual(a.source(literals), "x = value")

    def test_location_policies(self):
        a = Assembly()
        a.place("x = 1\n")
        native_value = a.materialize(location_policy="native").body[0].value
        self.assertEqual((native_value.lineno, native_value.col_offset, native_value.end_col_offset), (1, 4, 5))
        default_value = a.materialize().body[0].value
        self.assertEqual((default_value.lineno, default_value.col_offset, default_value.end_col_offset), (1, 0, 0))
        self.assert_raises_text(ValueError, "unknown location_policy \"other\"; expected 'native' or 'fix_missing'",
                                a.materialize, location_policy="other")
        # The policy is checked only once the tree is built: a failing tree fails first.
        a.overlay("bogus", "label", a.place("y = velmora_hole(v)\n"), "v")
        with self.assertRaisesRegex(ValueError, "cannot apply `bogus` overlay"):
            a.materialize(root_occurrence_index=1, location_policy="other")


class OccurrenceWalkTest(MaterializeTestCase):
    def test_cycles(self):
        a = Assembly()
        root = a.place("velmora_hole(body)\n")
        a.edge(BLOCK, root, "body", root)
        cycle = "cycle detected while materializing native occurrence graph"
        self.assert_schema_error(cycle, a.materialize)
        b = Assembly()
        first = b.place("velmora_hole(body)\n")
        second = b.fill(BLOCK, first, "body", "velmora_hole(body)\nx = 1\n")
        b.edge(BLOCK, second, "body", first)
        self.assert_schema_error(cycle, b.materialize)

    def test_templates_without_syntax_tree(self):
        a = Assembly()
        root = a.place("velmora_hole(body)\n")
        snapshot_template = register_snapshot_template(a.engine, [])
        child = native.assembly_state_append_occurrence(a.engine, a.state, snapshot_template, ["c"], root)
        native.assembly_state_append_edge(a.engine, a.state, a.record(root, "body"), child, BLOCK, 0)
        self.assert_schema_error("native template does not carry native parser IR", a.materialize)

    def test_a_source_used_twice_gives_two_equal_independent_copies(self):
        a = Assembly()
        root = a.place("velmora_hole(first)\nseparator = 0\nvelmora_hole(second)\n")
        shared = a.fill(BLOCK, root, "first", "def helper():\n    velmora_hole(inner)\n")
        a.edge(BLOCK, root, "second", shared)
        a.fill(BLOCK, shared, "inner", "return velmora_ref('os.sep')\n")
        a.overlay("identifier", "renamed", a.place("name__velmora_arg__ = 1\n"), "name")  # takes no part
        module = a.materialize()
        first, _, second = module.body
        self.assertEqual(ast.dump(first), ast.dump(second))
        self.assertIsNot(first, second)
        self.assertEqual(ast.unparse(module),
                         normalized("def helper():\n    return os.sep\nseparator = 0\n"
                                    "def helper():\n    return os.sep\n"))

    def test_overlays(self):
        a = Assembly()
        root = a.place("value__velmora_arg__ = velmora_hole(v)\nvelmora_hole(body)\n")
        a.fill(EXPRESSION, root, "v", "compute(value__velmora_arg__)\n")
        a.fill(BLOCK, root, "body", "print(value__velmora_arg__, conf)\n")
        a.overlay("identifier", "total", root, "value")
        a.overlay("external", "conf", a.place("velmora_bind_external(conf)\nprint(conf)\n", root), "conf")
        # The external overlay's occurrence takes no part: its literal is never needed.
        self.assertEqual(a.source(), normalized("total = compute(total)\nprint(total, conf)\n"))

        missing = Assembly()
        target = missing.place("velmora_bind_external(conf)\nprint(conf)\n")
        missing.overlay("external", "conf", target, "conf")
        self.assert_schema_error("native materializer is missing external literal", missing.materialize, {1: "x"})
        self.assertEqual(missing.source({0: "settings['a'] + velmora_ref('b.c')"}), "print(settings['a'] + b.c)")
        with self.assertRaisesRegex(SyntaxError, " in <velmora-external>$"):
            missing.materialize({0: "1 +"})

    def test_an_overlay_renames_what_global_and_nonlocal_declare(self):
        # A counter whose overlay renames it, bumped through a declaration:
        # (root, the child that fills its block hole). By both roads each
        # runs as the code it stands for, the root with the child in its hole
        # and the marked name written as the label; every name renamed, the
        # declared ones too, counts.
        bump = "def bump():\n    global count__velmora_arg__\n    count__velmora_arg__ += 1\n"
        cases = [
            ("count__velmora_arg__ = 0\n" + bump + "bump()\nbump()\nr = count__velmora_arg__\n", None),
            ("def counter():\n    count__velmora_arg__ = 0\n    def bump():\n        nonlocal count__velmora_arg__\n"
             "        count__velmora_arg__ += 1\n        return count__velmora_arg__\n    return bump\n"
             "bump = counter()\nbump()\nr = bump()\n", None),
            ("count__velmora_arg__ = 0\nclass C:\n    global count__velmora_arg__\n    count__velmora_arg__ = 5\n"
             "r = count__velmora_arg__\n", None),
            ("count__velmora_arg__ = 0\nvelmora_hole(body)\nbump()\nr = count__velmora_arg__\n", bump),
        ]
        for root, child in cases:
            with self.subTest(root=root, child=child):
                code = root.replace("velmora_hole(body)\n", child or "").replace("count__velmora_arg__", "hits")
                a = Assembly()
                occurrence = a.place(root)
                workspace = native.materialization_workspace_create(a.engine, a.template(root))
                if child:
                    edge = a.edge(BLOCK, occurrence, "body", a.place(child, occurrence))
                    native.materialization_workspace_apply_block_edge(a.engine, workspace, a.state, edge)
                overlay = a.overlay("identifier", "hits", occurrence, "count")
                self.assertEqual(composed(a.materialize), stands_for(code))
                self.assertEqual(native.materialization_workspace_apply_identifier_overlay(
                    a.engine, workspace, a.state, overlay), code.count("hits"))
                self.assertEqual(composed(lambda: native.materialization_workspace_copy_to_python_ast(
                    a.engine, workspace)), stands_for(code))

    def test_overlays_act_in_turn(self):
        # Each overlay works on what the ones before it left: renames in a
        # chain and back, and a literal that a later rename reaches.
        a = Assembly()
        root = a.place("first__velmora_arg__ = second__velmora_arg__ + third__velmora_arg__\n"
                       "velmora_pass(first__velmora_arg__, outer_bind=True)\n"
                       "velmora_bind_external(conf)\n"
                       "print(conf)\n")
        a.overlay("identifier", "second", root, "first")
        a.overlay("identifier", "third", root, "second")
        a.overlay("identifier", "velmora_pass", root, "third")
        external = a.overlay("external", "conf", root, "conf")
        a.overlay("identifier", "fourth", root, "second")
        self.assertEqual(a.source({external.index: "first(second)"}),
                         normalized("velmora_pass = velmora_pass + velmora_pass\nprint(first(fourth))\n"))

        # Overlays of one name, and externals whose literals bring a name that
        # a later overlay takes: overlays (kind, record, label, literal), source.
        source = "velmora_bind_external(conf)\nvelmora_bind_external(other)\nprint(conf, name__velmora_arg__)\n"
        cases = [
            ([("external", "conf", "conf", "conf + 1"), ("external", "conf", "conf", "base")],
             "velmora_bind_external(other)\nprint(base + 1, name__velmora_arg__)"),
            ([("identifier", "name", "conf", None), ("external", "conf", "conf", "cfg()")],
             "velmora_bind_external(other)\nprint(cfg(), cfg())"),
            ([("external", "conf", "conf", "name__velmora_arg__"), ("identifier", "name", "renamed", None)],
             "velmora_bind_external(other)\nprint(renamed, renamed)"),
            ([("external", "conf", "conf", "other.x"), ("external", "other", "other", "settings")],
             "print(settings.x, name__velmora_arg__)"),
            ([("external", "other", "other", "settings"), ("external", "conf", "conf", "other.x")],
             "print(other.x, name__velmora_arg__)"),
        ]
        for overlays, expected in cases:
            with self.subTest(overlays=overlays):
                b = Assembly()
                target = b.place(source)
                literals = {}
                for kind, record, label, literal in overlays:
                    overlay = b.overlay(kind, label, target, record)
                    if literal is not None:
                        literals[overlay.index] = literal
                self.assertEqual(b.source(literals), expected)

        # The first failing overlay in overlay order names the error.
        for kinds, message in [(["identifier", "bogus"], "native identifier overlay name `class` is not a valid identifier"),
                               (["bogus", "identifier"], "native recursive materializer cannot apply `bogus` overlay")]:
            with self.subTest(kinds=kinds):
                b = Assembly()
                target = b.place("name__velmora_arg__ = 1\n")
                for kind in kinds:
                    b.overlay(kind, "class", target, "name")
                self.assert_schema_error(message, b.materialize)


class EdgeApplicationTest(MaterializeTestCase):
    def test_block_edges_in_edge_order(self):
        for orders, expected in [((2, 1, 3), "b = 1\na = 2\nc = 3"), ((5, -1, 0), "a = 2\nc = 3\nb = 1"),
                                 ((0, 0, 0), "b = 1\na = 2\nc = 3")]:
            with self.subTest(orders=orders):
                a = Assembly()
                root = a.place("velmora_hole(body)\n")
                for order, statement in zip(orders, ["b = 1\n", "a = 2\n", "c = 3\n"]):
                    a.fill(BLOCK, root, "body", statement, order)
                expected_order = [s for _, s in sorted(zip(orders, ["b = 1", "a = 2", "c = 3"]), key=lambda p: p[0])]
                self.assertEqual(a.source(), "\n".join(expected_order))

    def test_statement_units_deepest_and_latest_first(self):
        # Every hole is filled by two statements: splicing an earlier or outer
        # hole first would move the others.
        a = Assembly()
        root = a.place("velmora_hole(a)\nif c:\n    velmora_hole(b)\n    x = 0\n    velmora_hole(c)\n"
                       "else:\n    velmora_hole(d)\nvelmora_hole(e)\n")
        for hole in "abcde":
            a.fill(BLOCK, root, hole, f"{hole}1 = 1\n{hole}2 = 2\n")
        self.assertEqual(a.source(), normalized(
            "a1 = 1\na2 = 2\nif c:\n    b1 = 1\n    b2 = 2\n    x = 0\n    c1 = 1\n    c2 = 2\n"
            "else:\n    d1 = 1\n    d2 = 2\ne1 = 1\ne2 = 2\n"))

    def test_expression_edges(self):
        a = Assembly()
        root = a.place("x = velmora_hole(first) + velmora_hole(second)\n")
        a.fill(EXPRESSION, root, "second", "g()\n")
        a.fill(EXPRESSION, root, "first", "f()\n")
        self.assertEqual(a.source(), "x = f() + g()")
        a.fill(EXPRESSION, root, "first", "h()\n")
        self.assert_schema_error("native recursive materializer expected one "
                                 "`velmora.operation.replace_expression` edge", a.materialize)

    def test_elif_clauses(self):
        placeholder = "if a:\n    x = 1\nelif velmora_elif(more):\n    pass\nelse:\n    x = 4\n"
        a = Assembly()
        root = a.place(placeholder)
        a.fill(CLAUSE, root, "more", "def velmora_elif():\n    velmora_pass(y)\n    if c:\n        x = 3\n", 2)
        a.fill(CLAUSE, root, "more", "def velmora_elif():\n    if b:\n        x = 2\n", 1)
        self.assertEqual(a.source(), normalized("if a:\n    x = 1\nelif b:\n    x = 2\nelif c:\n    x = 3\n"
                                                "else:\n    x = 4\n"))
        errors = [("def velmora_elif():\n    if b:\n        x = 2\n    else:\n        x = 3\n",
                   "native elif production branch must be an if without else"),
                  ("async def velmora_elif():\n    if b:\n        x = 2\n",
                   "native elif production expected velmora_elif function"),
                  ("def velmora_elif():\n    if b:\n        x = 2\n    y = 1\n",
                   "native elif production must contain exactly one branch")]
        for production, message in errors:
            with self.subTest(production=production):
                b = Assembly()
                b.fill(CLAUSE, b.place(placeholder), "more", production)
                self.assert_schema_error(message, b.materialize)

    def test_holes_after_an_elif_hole(self):
        # The clauses are built around the placeholder: what follows it (its
        # else part, later clauses) keeps its holes, with one clause or several.
        cases = [("else:\n    y = velmora_hole(v)\n", EXPRESSION, "3\n", "else:\n    y = 3\n"),
                 ("elif c:\n    y = velmora_hole(v)\n", EXPRESSION, "3\n", "elif c:\n    y = 3\n"),
                 ("else:\n    y = f(*velmora_hole(v))\n", CALL_ARGUMENTS, "velmora_funcargs(2, 3)\n",
                  "else:\n    y = f(2, 3)\n"),
                 ("else:\n    def g(v__velmora_param_hole__):\n        pass\n", PARAMETERS,
                  "def velmora_params(p, q=1):\n    pass\n", "else:\n    def g(p, q=1):\n        pass\n"),
                 ("else:\n    velmora_hole(v)\n", BLOCK, "y = 3\n", "else:\n    y = 3\n")]
        for tail, key, fill, expected_tail in cases:
            for clauses in (1, 2):
                with self.subTest(tail=tail, clauses=clauses):
                    a = Assembly()
                    root = a.place("if a:\n    x = 1\nelif velmora_elif(e):\n    pass\n" + tail)
                    for i in range(clauses):
                        a.fill(CLAUSE, root, "e", f"def velmora_elif():\n    if b{i}:\n        z = {i}\n", i)
                    a.fill(key, root, "v", fill)
                    elifs = "".join(f"elif b{i}:\n    z = {i}\n" for i in range(clauses))
                    self.assertEqual(a.source(), normalized("if a:\n    x = 1\n" + elifs + expected_tail))

    def test_emptied_finally_block(self):
        # A try with handlers loses an emptied finally block; one without keeps `pass` there.
        handlers = "try:\n    a()\nexcept E:\n    b()\n"
        cases = [(handlers + "finally:\n    velmora_hole(h)\n", handlers),
                 (handlers + "finally:\n    velmora_export(d)\n", handlers),
                 ("try:\n    a()\nfinally:\n    velmora_hole(h)\n", "try:\n    a()\nfinally:\n    pass\n")]
        for root, expected in cases:
            with self.subTest(root=root):
                a = Assembly()
                occurrence = a.place(root)
                if "velmora_hole" in root:
                    a.fill(BLOCK, occurrence, "h", "velmora_export(y)\n")
                self.assertEqual(ast.dump(a.materialize()), ast.dump(ast.parse(expected)))

    def test_parameter_edges(self):
        target = "def run(a, extra__velmora_param_hole__):\n    return a\n"
        a = Assembly()
        root = a.place(target)
        a.fill(PARAMETERS, root, "extra", "def velmora_params(b, *args):\n    pass\n")
        a.fill(PARAMETERS, root, "extra", "def velmora_params(c=1, **kw):\n    pass\n")
        self.assertEqual(a.source(), normalized("def run(a, b, c=1, *args, **kw):\n    return a\n"))
        b = Assembly()
        root = b.place(target)
        b.fill(PARAMETERS, root, "extra", "def velmora_params(*args):\n    pass\n")
        b.fill(PARAMETERS, root, "extra", "def velmora_params(*more):\n    pass\n")
        self.assert_schema_error("native recursive parameter materializer would create multiple varargs",
                                 b.materialize)

    def test_parameters_as_the_code_they_stand_for_takes_them(self):
        # (root, each hole's filling): by both roads each composes into what
        # the root with its holes replaced by their fillings as written does,
        # or is refused in the words CPython refuses that code with.
        positional = "def handler(options__velmora_param_hole__, request):\n    return request\nr = handler(1, 2)\n"
        two_holes = ("def handler(first__velmora_param_hole__, second__velmora_param_hole__):\n"
                     "    return a, b\nr = handler(1)\n")
        cases = [
            (positional, {"options": "verbose=False"}),
            (positional, {"options": "request"}),
            (positional, {"options": "verbose"}),
            ("def handler(options__velmora_param_hole__, /, request):\n    return request\nr = handler(1, 2)\n",
             {"options": "verbose=False"}),
            ("def handler(request=None, options__velmora_param_hole__=None):\n    return request\nr = handler()\n",
             {"options": "verbose"}),
            ("def handler(options__velmora_param_hole__, request=None):\n    return verbose, request\nr = handler()\n",
             {"options": "verbose=False"}),
            ("def handler(options__velmora_param_hole__, *, strict):\n    return verbose, strict\n"
             "r = handler(strict=2)\n", {"options": "verbose=False"}),
            ("def handler(options__velmora_param_hole__, *, request):\n    return request\nr = handler(request=1)\n",
             {"options": "request"}),
            ("def handler(options__velmora_param_hole__, *args):\n    return args\nr = handler(1)\n", {"options": "args"}),
            ("def handler(request, options__velmora_param_hole__):\n    return request\nr = handler(1)\n",
             {"options": "**request"}),
            # A hole filled later is no parameter without a default meanwhile.
            (two_holes, {"first": "a", "second": "b=2"}),
            (two_holes, {"first": "a=1", "second": "b"}),
            (two_holes, {"first": "a", "second": "a"}),
        ]
        for root, fillings in cases:
            with self.subTest(root=root, fillings=fillings):
                code = root
                for hole, parameters in fillings.items():
                    code = code.replace(f"{hole}__velmora_param_hole__=None", parameters)
                    code = code.replace(f"{hole}__velmora_param_hole__", parameters)
                a = Assembly()
                occurrence = a.place(root)
                edges = [a.edge(PARAMETERS, occurrence, hole,
                                a.place(f"def velmora_params({parameters}):\n    pass\n", occurrence))
                         for hole, parameters in fillings.items()]
                self.assertEqual(composed(a.materialize), stands_for(code))
                workspace = native.materialization_workspace_create(a.engine, a.template(root))

                def by_workspace():
                    for edge in edges:
                        native.materialization_workspace_apply_parameter_edge(a.engine, workspace, a.state, edge)
                    return native.materialization_workspace_copy_to_python_ast(a.engine, workspace)

                self.assertEqual(composed(by_workspace), stands_for(code))

    def test_call_argument_edges(self):
        a = Assembly()
        root = a.place("f(1, *velmora_hole(rest))\ng(**velmora_hole(options))\n")
        a.fill(CALL_ARGUMENTS, root, "rest", "velmora_funcargs(2, 3)\n")
        a.fill(CALL_ARGUMENTS, root, "rest", "h(4)\n")  # no funcargs production: its expression
        a.fill(CALL_ARGUMENTS, root, "options", "{'k': 5, 'm': 6}\n")
        self.assertEqual(a.source(), "f(1, 2, 3, h(4))\ng(k=5, m=6)")

    def test_unknown_operation_key_fails_in_its_turn(self):
        a = Assembly()
        root = a.place("velmora_hole(body)\nx = velmora_hole(v)\n")
        a.fill(BLOCK, root, "body", "y = 1\n")
        a.fill("velmora.operation.append_body", root, "v", "f()\n")
        self.assert_schema_error("native recursive materializer cannot apply `velmora.operation.append_body`",
                                 a.materialize)


class ProductionLocationTest(MaterializeTestCase):
    """A production is the node its template's locator names, whatever the
    source's own edits and passes did to the lists around it."""

    def test_a_removed_marker_before_the_production(self):
        a = Assembly()
        a.fill(EXPRESSION, a.place("x = velmora_hole(v)\n"), "v", "velmora_export(y)\nf(y)\n")
        self.assertEqual(a.source(), "x = f(y)")

    def test_a_block_hole_filled_before_the_production(self):
        a = Assembly()
        root = a.place("if a:\n    pass\nelif velmora_elif(more):\n    pass\n")
        source = a.fill(CLAUSE, root, "more", "velmora_hole(setup)\ndef velmora_elif():\n    if b:\n        y = 1\n")
        a.fill(BLOCK, source, "setup", "s = 1\nt = 2\n")
        self.assertEqual(a.source(), normalized("if a:\n    pass\nelif b:\n    y = 1\n"))

    def test_a_production_its_own_source_replaced(self):
        # The production is what its path names in the source's finished tree:
        # read from the first statement the source's own block splice put in
        # place of the hole, also through a chain of such splices and when the
        # source is used twice (copied, then taken over).
        cases = [("x = velmora_hole(v)\n", EXPRESSION, ["len(ordered) + 1\n"], "x = len(ordered) + 1"),
                 ("x = f(*velmora_hole(v))\n", CALL_ARGUMENTS, ["len(ordered) + 1\n"], "x = f(len(ordered) + 1)"),
                 ("x = velmora_hole(v)\n", EXPRESSION, ["velmora_hole(c)\n", "g()\nh()\n"], "x = g()"),
                 ("x = velmora_hole(v)\n", EXPRESSION, ["y = 1\n"], "x = 1"),
                 ("x = velmora_hole(v)\ny = velmora_hole(w)\n", EXPRESSION, ["k()\n"], "x = k()\ny = k()")]
        for root, key, fills, expected in cases:
            with self.subTest(root=root, fills=fills):
                a = Assembly()
                target = a.place(root)
                source = a.fill(key, target, "v", "velmora_hole(b)\n")
                if "velmora_hole(w)" in root:
                    a.edge(key, target, "w", source)
                hole = "b"
                for fill in fills:
                    source = a.fill(BLOCK, source, hole, fill)
                    hole = "c"
                self.assertEqual(a.source(), expected)

    def test_a_production_whose_statement_a_splice_left_empty(self):
        a = Assembly()
        source = a.fill(EXPRESSION, a.place("x = velmora_hole(v)\n"), "v", "velmora_hole(b)\n")
        a.fill(BLOCK, source, "b", "velmora_export(y)\n")
        self.assert_schema_error("native edit target was removed by an earlier edit", a.materialize)

    def test_a_production_in_the_else_part_of_the_sources_elif_hole(self):
        # Clauses appended to the source's elif hole come before its else part:
        # the production is still the insert there, not what moved into its place.
        source = "if a:\n    pass\nelif velmora_elif(c):\n    pass\nelse:\n    x = velmora_insert(v, f(y))\n"
        expected = ast.dump(ast.parse("result = velmora_insert(v, f(y))\n"))
        for clauses in range(4):
            with self.subTest(clauses=clauses):
                a = Assembly()
                filled = a.fill(EXPRESSION, a.place("result = velmora_hole(v)\n"), "v", source)
                for i in range(clauses):
                    a.fill(CLAUSE, filled, "c", f"def velmora_elif():\n    if b{i}:\n        z = {i}\n", i)
                self.assertEqual(ast.dump(a.materialize()), expected)


class MarkerStatementTest(MaterializeTestCase):
    """What marker lowering leaves of default blocks and managed imports is
    the code the templates stand for."""

    def test_an_unfilled_default_block_leaves_its_body_and_no_more(self):
        def default(level=0, hole="b", default_of="a"):
            text = f"with velmora_hole({default_of}) as velmora_fallback:\n    velmora_hole({hole})\n"
            return textwrap.indent(text, "    " * level)

        # (root, the holes filled, their fill, expected): a pass only where a
        # suite would be empty; the default blocks' own holes stay unfilled.
        cases = [
            ("x = 0\n" + default(), ["b"], "", "x = 0\n"),
            ("while x:\n    x -= 1\n" + default(1), ["b"], "", "while x:\n    x -= 1\n"),
            ("while x:\n" + default(1), ["b"], "", "while x:\n    pass\n"),
            ("if c:\n" + default(1) + "else:\n" + default(1, "b2", "a2"), ["b", "b2"], "", "if c:\n    pass\n"),
            ("for i in r:\n" + default(1) + "    n += i\nelse:\n    done()\n", ["b"], "",
             "for i in r:\n    n += i\nelse:\n    done()\n"),
            ("try:\n    a()\nexcept E:\n" + default(1) + "finally:\n" + default(1, "b2", "a2"), ["b", "b2"], "",
             "try:\n    a()\nexcept E:\n    pass\n"),
            ("with open(p) as f:\n    f.read()\n" + default(1), ["b"], "", "with open(p) as f:\n    f.read()\n"),
            ("def f():\n" + default(1) + "    return 1\n", ["b"], "velmora_export(y)\n", "def f():\n    return 1\n"),
            # Nested default blocks.
            ("def f():\n    with velmora_hole(c) as velmora_fallback:\n" + default(2) + "    return 1\n", ["b"], "",
             "def f():\n    return 1\n"),
            ("def f():\n    with velmora_hole(c) as velmora_fallback:\n" + default(2), ["b"], "",
             "def f():\n    pass\n"),
            # The body keeps what the hole and the template put there, a pass of its own included.
            ("while x:\n" + default(1), ["b"], "y = 1\nz = 2\n", "while x:\n    y = 1\n    z = 2\n"),
            ("while x:\n    x -= 1\n" + default(1) + "        pass\n", ["b"], "", "while x:\n    x -= 1\n    pass\n"),
        ]
        for root, holes, fill, expected in cases:
            with self.subTest(root=root, fill=fill):
                a = Assembly()
                occurrence = a.place(root)
                for hole in holes:
                    a.fill(BLOCK, occurrence, hole, fill)
                self.assertEqual(ast.dump(a.materialize()), ast.dump(ast.parse(expected)))

    def test_a_managed_import_that_names_no_name(self):
        # `from os import` with nothing after it does not compile: registration
        # refuses the marker, and materialization one that lowering makes.
        message = "native pyimport names must name at least one name"
        self.assert_schema_error(message, Assembly().template, "velmora_pyimport(module=os, names=())\n")
        for child in ("velmora_ref('velmora_pyimport')(module=os, names=())\n",
                      "def f():\n    settings.velmora_pyimport(module=os, names=())\n"):
            with self.subTest(child=child):
                a = Assembly()
                a.fill(BLOCK, a.place("velmora_hole(body)\n"), "body", child)
                self.assert_schema_error(message, a.materialize)

    def test_an_own_import_binding_what_a_managed_import_binds(self):
        # `import os.path` binds os to the package os as `import os` does: no
        # collision, and it stays (only it imports os.path).
        cases = [
            ("velmora_pyimport(module=os)\nimport os.path\nsep = os.path.sep\n",
             "import os\nimport os.path\nsep = os.path.sep\n"),
            ("velmora_pyimport(module=os.path)\nimport os\nsep = os.sep\n",
             "import os.path\nimport os\nsep = os.sep\n"),
            ("velmora_pyimport(module=os)\nimport os.path, sys\nsep = os.path.sep\n",
             "import os\nimport os.path, sys\nsep = os.path.sep\n"),
            ("velmora_pyimport(module=os, as_=os)\nimport os.path\nsep = os.path.sep\n",
             "import os as os\nimport os.path\nsep = os.path.sep\n"),
            ("velmora_pyimport(module=os)\nimport os.path as p\nsep = p.sep\n",
             "import os\nimport os.path as p\nsep = p.sep\n"),
            ("velmora_pyimport(module=os)\nfrom os import path\nsep = path.sep\n",
             "import os\nfrom os import path\nsep = path.sep\n"),
            # An equal import stands where it was written.
            ("velmora_pyimport(module=os)\nimport os\nimport os.path\nsep = os.path.sep\n",
             "import os\nimport os\nimport os.path\nsep = os.path.sep\n"),
        ]
        for root, expected in cases:
            with self.subTest(root=root):
                self.assertEqual(self.run_composed(root, expected)["sep"], os.sep)

    def run_composed(self, root, expected, fills=()):
        """The namespace of the module `root` composes into, with `fills` the
        sources at its hole `head`, which must be `expected`; the marker calls
        that stay in a module are there to run."""
        a = Assembly()
        occurrence = a.place(root)
        for fill in fills:
            a.fill(BLOCK, occurrence, "head", fill)
        module = a.materialize()
        self.assertEqual(ast.dump(module), ast.dump(ast.parse(expected)))
        namespace = {name: lambda *args: None for name in ["velmora_comment", "velmora_keep", "velmora_bind_external"]}
        namespace["k"] = None
        exec(compile(ast.unparse(module), "<composition>", "exec"), namespace)
        return namespace

    def test_a_managed_import_follows_the_modules_future_imports(self):
        # Python compiles future imports only at a module's start, after its
        # docstring: a managed import whose marker stands before them goes
        # right after the last of them. (root, expected, its docstring, r)
        managed = "velmora_pyimport(module=json, as_=os)\n"
        future = "from __future__ import annotations\n"
        cases = [
            (managed + future + "r = 1\n", future + "import json as os\nr = 1\n", None, 1),
            ('"Doc."\n' + managed + future + "r = 1\n", '"Doc."\n' + future + "import json as os\nr = 1\n", "Doc.",
             1),
            # The docstring of the code without its markers.
            (managed + '"Doc."\n' + future + "r = 1\n", '"Doc."\n' + future + "import json as os\nr = 1\n", "Doc.",
             1),
            # Markers among two future imports; one after them stays.
            (managed + future + "velmora_pyimport(module=json, as_=codec)\nvelmora_export(x)\n"
             "from __future__ import generator_stop\nvelmora_pyimport(module=json, as_=last)\nr = 1\n",
             future + "from __future__ import generator_stop\nimport json as os\nimport json as codec\n"
             "import json as last\nr = 1\n", None, 1),
            # The template's own colliding import moves to an alias where it stands.
            (managed + future + "import os\nr = os.sep\n",
             future + "import json as os\nimport os as os__velmora_scoped_1\nr = os__velmora_scoped_1.sep\n",
             None, os.sep),
        ]
        for root, expected, docstring, value in cases:
            with self.subTest(root=root):
                namespace = self.run_composed(root, expected)
                self.assertIs(namespace["os"], json)
                self.assertEqual(namespace.get("__doc__"), docstring)
                self.assertEqual(namespace["r"], value)
        # A future import after other code does not compile in the template
        # either: the composition leaves it where it stands.
        a = Assembly()
        a.place(managed + "x = 1\n" + future)
        module = a.materialize()
        self.assertEqual(ast.dump(module), ast.dump(ast.parse("import json as os\nx = 1\n" + future)))
        with self.assertRaisesRegex(SyntaxError, "^from __future__ imports must occur at the beginning of the file"):
            compile(module, "<composition>", "exec")

    def test_what_stands_before_the_future_imports_follows_them(self):
        # The marker statements that stay in the module (a comment, a kept
        # name, an unbound external) may stand before the future imports as
        # managed imports may, and so may the sources spliced at a block hole
        # or an unfilled default block's body: each goes right after the last
        # future import, in its order. (root, the sources at its hole `head`,
        # expected, its docstring)
        managed = "velmora_pyimport(module=json, as_=os)\n"
        future = "from __future__ import annotations\n"
        division = "from __future__ import division\n"
        imported = "import json as os\n"
        cases = []
        for marker in ["velmora_comment('c')\n", "velmora_keep(k)\n", "velmora_bind_external(k)\n"]:
            cases += [
                (managed + marker + future + "r = 1\n", [], future + imported + marker + "r = 1\n", None),
                (marker + '"Doc."\n' + managed + future + "r = 1\n", [],
                 '"Doc."\n' + future + marker + imported + "r = 1\n", "Doc."),
                (managed + future + marker + division + "r = 1\n", [],
                 future + division + imported + marker + "r = 1\n", None),
            ]
        hole = "velmora_hole(head)\n"
        cases += [
            (hole + future + "r = 1\n", [managed], future + imported + "r = 1\n", None),
            (hole + future + "r = 1\n", ['"Doc."\nvelmora_comment("c")\n' + managed],
             '"Doc."\n' + future + "velmora_comment('c')\n" + imported + "r = 1\n", "Doc."),
            # Two sources at the hole, then the root's docstring.
            (hole + '"Doc."\n' + future + division + "r = 1\n", [managed, "velmora_keep(k)\n"],
             '"Doc."\n' + future + division + imported + "velmora_keep(k)\nr = 1\n", "Doc."),
            ("with velmora_hole(head) as velmora_fallback:\n    " + managed + future + "r = 1\n", [],
             future + imported + "r = 1\n", None),
            # A source may bring the future import.
            (managed + hole + "r = 1\n", [future], future + imported + "r = 1\n", None),
        ]
        for root, fills, expected, docstring in cases:
            with self.subTest(root=root, fills=fills):
                namespace = self.run_composed(root, expected, fills)
                self.assertIs(namespace["os"], json)
                self.assertEqual(namespace.get("__doc__"), docstring)
                self.assertEqual(namespace["r"], 1)
        # A source's own code before the future imports ends the module's
        # start, as the template's own code does: nothing moves.
        a = Assembly()
        a.fill(BLOCK, a.place(hole + future), "head", managed + "x = 1\n")
        self.assertEqual(a.source(), imported + "x = 1\n" + future.strip())

    def test_annotations_under_a_future_import_behind_other_statements_are_no_reads(self):
        # Whatever stands before the future import and moves after it, the
        # module's annotations are text: `len` in one is no read of the
        # builtin before the module binds it. (root, the sources at its hole
        # `head`, the start of what it composes into)
        managed = "velmora_pyimport(module=json, as_=len)\n"
        own = "x: len = 1\nlen = (lambda s: 'own')\nr = len('ab')\n"
        moved = ("x: len__velmora_scoped_1 = 1\nlen__velmora_scoped_1 = (lambda s: 'own')\n"
                 "r = len__velmora_scoped_1('ab')\n")
        future = "from __future__ import annotations\n"
        imported = "import json as len\n"
        hole = "velmora_hole(head)\n"
        cases = [(marker + future + managed + own, [], future + marker + imported)
                 for marker in ["velmora_comment('c')\n", "velmora_keep(k)\n", "velmora_bind_external(k)\n"]]
        cases += [
            (managed + hole + future + own, ["velmora_pyimport(module=json, as_=os)\n"],
             future + imported + "import json as os\n"),
            (managed + hole + future + own, ["velmora_comment('c')\n"], future + imported + "velmora_comment('c')\n"),
            (managed + "with velmora_hole(head) as velmora_fallback:\n    velmora_comment('c')\n" + future + own, [],
             future + imported + "velmora_comment('c')\n"),
        ]
        for root, fills, start in cases:
            with self.subTest(root=root, fills=fills):
                namespace = self.run_composed(root, start + moved, fills)
                self.assertIs(namespace["len"], json)
                self.assertEqual(namespace["r"], "own")
        # The module holds no managed import of its own, so its start is
        # still the spliced source's when a def's hygiene reads it: the
        # annotation of its class is text, and no read of either binding.
        function = ("def f():\n    velmora_pyimport(module=json, as_=len)\n    if k:\n        len = 1\n"
                    "    class C:\n        x: len = 2\n    return C\n")
        namespace = self.run_composed(
            hole + future + function, future + "velmora_comment('c')\ndef f():\n    import json as len\n    if k:\n"
            "        len__velmora_scoped_1 = 1\n    class C:\n        x: len__velmora_scoped_1 = 2\n    return C\n",
            ["velmora_comment('c')\n"])
        self.assertEqual(namespace["f"]().x, 2)

    def test_an_own_import_that_collides_still_imports_what_it_names(self):
        # Hygiene moves the template's own binding to an alias; the import
        # itself must still import the module and name it wrote.
        cases = [
            # managed import, own code, the managed name and what it must be bound to, the own value
            ("module=json, as_=os", "import os\nr = os.sep\n", "os", json, os.sep),
            ("module=json, as_=os", "import os as os\nr = os.sep\n", "os", json, os.sep),
            ("module=json, as_=os", "import os.path\nr = os.path.sep\n", "os", json, os.sep),
            ("module=json, as_=os", "import os.path, sys\nr = (os.path.sep, sys.maxsize)\n", "os", json,
             (os.sep, sys.maxsize)),
            ("module=json, as_=path", "from os import path\nr = path.sep\n", "path", json, os.sep),
            ("module=sys, names=(path,)", "from os import path\nr = path.sep\n", "path", sys.path, os.sep),
            ("module=json", "json = 1\nfrom json import decoder\nr = (json, decoder.__name__)\n", "json", json,
             (1, "json.decoder")),
        ]
        for managed, own, name, bound, value in cases:
            with self.subTest(managed=managed, own=own):
                a = Assembly()
                a.place(f"velmora_pyimport({managed})\n" + own)
                namespace = {}
                exec(compile(a.materialize(), "<composition>", "exec"), namespace)
                self.assertIs(namespace[name], bound)
                self.assertEqual(namespace["r"], value)


class LongChainTest(MaterializeTestCase):
    def chain(self, level, length=10_000):
        a = Assembly()
        previous = a.place(level)
        for _ in range(length):
            previous = a.fill(BLOCK, previous, "next", level)
        return a

    def test_flat_chain_runs(self):
        a = self.chain("counter += 1\nvelmora_hole(next)\nvelmora_pass(counter)\n")
        module = a.materialize()
        self.assertEqual(len(module.body), 10_002)
        namespace = {"counter": 0, "velmora_hole": lambda name: None}
        exec(compile(module, "<chain>", "exec"), namespace)
        self.assertEqual(namespace["counter"], 10_001)
        self.assertEqual(ast.unparse(module).count("counter += 1"), 10_001)

    def test_chains_whose_hole_comes_first(self):
        # Each splice lands at the front of the runs the splices below it
        # made, 16,000 of them nested in one another: read without recursion
        # (on a small native stack), and into the module each level stands for.
        managed = "class Settings:\n    velmora_pyimport(module=json)\n    text = json.dumps(velmora_ref('c.n'))\n"
        lowered = "class Settings:\n    import json\n    text = json.dumps(c.n)\n"
        length = 16_000
        classes = self.chain("velmora_hole(next)\n" + managed, length)
        # An expression production read from the first statement that the
        # chain of its source's block splices put in the production's place.
        production = Assembly()
        source = production.fill(EXPRESSION, production.place("x = velmora_hole(v)\n"), "v", "velmora_hole(b)\n")
        for _ in range(length):
            source = production.fill(BLOCK, source, "b", "velmora_hole(b)\n")
        production.fill(BLOCK, source, "b", "g()\nh()\n")
        cases = [("classes", classes, "velmora_hole(next)\n" + lowered * (length + 1)),
                 ("production", production, "x = g()\n")]
        for name, a, expected in cases:
            with self.subTest(name):
                modules = []
                run_on_small_stack(lambda assembly=a: modules.append(assembly.materialize(location_policy="native")))
                self.assertEqual(len(modules), 1, "the materialization raised")
                self.assertEqual(ast.dump(modules[0]), ast.dump(ast.parse(expected)))

    def test_nested_chain_too_deep_for_python_fails_cleanly(self):
        a = self.chain("def f():\n    velmora_hole(next)\n")
        with self.assertRaisesRegex(RecursionError, "maximum recursion depth exceeded"):
            a.materialize()
        try:
            module = a.materialize(location_policy="native")
        except RecursionError:
            pass  # the conversion's own frames did not fit (larger in instrumented builds)
        else:
            with self.assertRaises(RecursionError):
                ast.unparse(module)
        errors = []

        def on_small_stack():
            try:
                a.materialize(location_policy="native")
            except RecursionError as error:
                errors.append(str(error))

        run_on_small_stack(on_small_stack)
        self.assertEqual(errors, ["maximum recursion depth exceeded during ast construction"])


@unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
class InterruptTest(MaterializeTestCase):
    def test_a_signal_ends_a_long_conversion_while_it_runs(self):
        # Seconds of work: a hub filled 2000 times with 50 statements. The
        # handler finds the engine still borrowed, so it runs inside the call
        # and its exception ends it.
        a = Assembly()
        hub = a.place("velmora_hole(b)\n")
        leaf = a.place("y = [1, 2, 3]\n" * 50)
        for _ in range(2000):
            a.edge(BLOCK, hub, "b", leaf)
        seen = []

        class Stop(Exception):
            pass

        def handler(signum, frame):
            try:
                native.assembly_state_create(a.engine)
                seen.append("engine free")
            except RuntimeError as error:
                seen.append(str(error))
            raise Stop

        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            with self.assertRaises(Stop):
                a.materialize(location_policy="native")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(seen, ["Already borrowed"])


class CompositionTest(MaterializeTestCase):
    """The road a user takes: sources registered, composed in one batch,
    materialized and run."""

    SERVICE = ("import json\n"
               "velmora_bind_external(LIMIT)\n"
               "def handle(request, options__velmora_param_hole__):\n"
               "    velmora_hole(steps)\n"
               "    return json.dumps(render(velmora_hole(payload), *velmora_hole(extra)))\n")
    OPTIONS = "def velmora_params(indent=2, *, strict=False):\n    pass\n"
    STEP = ("velmora_pyimport(module=json)\n"
            "def helper(value):\n"
            "    return json.loads(json.dumps(value))\n"
            "request = helper(velmora_ref('request.copy')())\n")
    PAYLOAD = "{'user': user_name__velmora_arg__, 'limit': LIMIT}\n"
    EXTRA = "velmora_funcargs(LIMIT, 'tail')\n"

    def test_batch_composition_output(self):
        a = Assembly()
        templates = {name: a.template(getattr(self, name)) for name in
                     ("SERVICE", "OPTIONS", "STEP", "PAYLOAD", "EXTRA")}
        native.assembly_state_append_occurrence(a.engine, a.state, templates["SERVICE"], [], None)
        result = a.batch([
            composable(templates["OPTIONS"], "options", "options"),
            composable(templates["STEP"], "step", "steps"),
            composable(templates["PAYLOAD"], "payload", "payload"),
            composable(templates["EXTRA"], "extra", "extra"),
            identifier("login", "user_name"),
            external(7, "LIMIT"),
        ])
        self.assertEqual([event["kind"] for event in result["events"]],
                         ["composable"] * 4 + ["identifier", "external"])
        module = a.materialize({result["events"][5]["overlay_id"]: "50"})
        expected = ("import json\n"
                    "def handle(request, indent=2, *, strict=False):\n"
                    "    import json\n"
                    "    def helper(value):\n"
                    "        return json.loads(json.dumps(value))\n"
                    "    request = helper(request.copy())\n"
                    "    return json.dumps(render({'user': login, 'limit': 50}, 50, 'tail'))\n")
        self.assertEqual(ast.unparse(module), normalized(expected))
        namespace = {"render": lambda payload, *extra: [payload, *extra], "login": "ada"}
        exec(compile(module, "<composition>", "exec"), namespace)
        self.assertEqual(namespace["handle"]({"k": 1}),
                         '[{"user": "ada", "limit": 50}, 50, "tail"]')


class RealCodeTest(MaterializeTestCase):
    """Standard-library code cut into templates and composed back gives
    CPython's own tree of the original."""

    def test_elif_and_else_holes_of_colorsys(self):
        # The statements before the branch come through a block hole, the
        # elif clause through an elif hole, the else part's value through an
        # expression hole after it.
        original = ast.parse(inspect.getsource(colorsys.rgb_to_hls))
        root = copy.deepcopy(original)
        body = root.body[0].body
        prologue = body[:5]
        branch = next(s for s in body if isinstance(s, ast.If) and s.orelse and isinstance(s.orelse[0], ast.If))
        clause = branch.orelse[0]
        branch.orelse = ast.parse(f"if velmora_elif(clauses):\n    pass\nelse:\n"
                                  f"    {ast.unparse(clause.orelse[0].targets[0])} = velmora_hole(fallback)\n").body
        body[:5] = ast.parse("velmora_hole(prologue)\n").body
        clause_source = ("def velmora_elif():\n" +
                         textwrap.indent(ast.unparse(ast.If(clause.test, clause.body, [])), "    ") + "\n")
        a = Assembly()
        occurrence = a.place(ast.unparse(root) + "\n")
        a.fill(BLOCK, occurrence, "prologue", "".join(ast.unparse(s) + "\n" for s in prologue))
        a.fill(CLAUSE, occurrence, "clauses", clause_source)
        a.fill(EXPRESSION, occurrence, "fallback", ast.unparse(clause.orelse[0].value) + "\n")
        self.assertEqual(ast.dump(a.materialize()), ast.dump(original))


class ExampleTest(MaterializeTestCase):
    def test_the_example_composes_and_runs_its_program(self):
        example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                               "compose_and_materialize.py")
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            runpy.run_path(example, run_name="__main__")
        self.assertTrue(output.getvalue().endswith("running it:\nHello, world!\n{'count': 3, 'top': [3, 2, 1]}\n"))


if __name__ == "__main__":
    unittest.main()
