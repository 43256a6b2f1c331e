"""Hygiene decides each scope of a composed module as one code, whichever
template each line came from: the managed imports that land in a scope bind
there, every other binding of their names there is the scope's own, and the
composition runs as the code it stands for (the root with each hole replaced
by what fills it, as written, each marker by the import it stands for)."""

import ast
import datetime
import sys
import types
import typing
import unittest

from materialize_support import BLOCK, CLAUSE, EXPRESSION, PARAMETERS, Assembly
from support import native
from test_hygiene import HygieneTestCase, class_attribute, managed_or_own, own_code, place, run


def stands_for(root, fills=None):
    """The code a composition of block fills stands for: the root with each
    `velmora_hole(name)` statement replaced by what fills it, in order, a
    default block that nothing fills by its body, and each marker by its
    import."""
    fills = fills or {}

    class Holes(ast.NodeTransformer):
        def visit_Expr(self, node):
            call = node.value
            if (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "velmora_hole"
                    and isinstance(call.args[0], ast.Name) and call.args[0].id in fills):
                return [statement for source in fills[call.args[0].id] for statement in ast.parse(source).body]
            return node

        def visit_With(self, node):
            item = node.items[0]
            if (len(node.items) == 1 and isinstance(item.optional_vars, ast.Name)
                    and item.optional_vars.id == "velmora_fallback"):
                return [self.visit(statement) for statement in node.body]
            return self.generic_visit(node)

    tree = Holes().visit(ast.parse(root))
    return own_code(ast.unparse(ast.fix_missing_locations(tree)))


def composed(root, fills):
    a = Assembly()
    occurrence = a.place(root)
    for hole, sources in fills.items():
        for source in sources:
            a.fill(BLOCK, occurrence, hole, source)
    return a


# (what, root, {hole: [fills in order]}): each runs as the code it stands for.
RUNS_AS_THE_CODE = [
    ("a child's def takes the name its managed import binds, and the root reads the def",
     "velmora_hole(helpers)\nr = dumps({'a': 1})\n",
     {"helpers": ["velmora_pyimport(module=json, names=(dumps,))\n_plain = dumps\n"
                  "def dumps(obj):\n    return _plain(obj, separators=(',', ':'))\n"]}),
    ("a child turns its managed import into what it binds under that name",
     "velmora_hole(h)\nr = log.name\n",
     {"h": ["velmora_pyimport(module=logging, as_=log)\nlog = log.getLogger('svc')\n"]}),
    ("a child in a def body binds its managed import's name",
     "def f():\n    velmora_hole(h)\n    return json\nr = f()\n",
     {"h": ["velmora_pyimport(module=json)\njson = 5\n"]}),
    ("two children each move one name",
     "velmora_hole(a)\nvelmora_hole(b)\nr = (dumps(1), loads)\n",
     {"a": ["velmora_pyimport(module=json, names=(dumps,))\ndef dumps(value):\n    return 'mine'\n"],
      "b": ["velmora_pyimport(module=json, names=(loads,))\nloads = 'own'\n"]}),
    ("the root and a child each hold the managed import and bind the name",
     "velmora_pyimport(module=json)\njson = 1\nvelmora_hole(h)\nr = json\n",
     {"h": ["velmora_pyimport(module=json)\njson = 2\n"]}),
    ("a child's class takes the name",
     "velmora_hole(h)\nr = len('ab').s\n",
     {"h": ["velmora_pyimport(module=json, as_=len)\nclass len:\n    def __init__(self, s):\n        self.s = s\n"]}),
    ("a child's own import of another module under the name",
     "velmora_hole(h)\nr = json.__name__\n",
     {"h": ["velmora_pyimport(module=json)\nimport os as json\n"]}),
    ("a `del` between two managed imports of two children",
     "velmora_pyimport(module=json)\nvelmora_hole(h)\nr = json.dumps(1)\n",
     {"h": ["try:\n    del json\nexcept NameError:\n    pass\n", "velmora_pyimport(module=json)\n"]}),
    ("an own import after the managed one, with a `del` between them",
     "velmora_pyimport(module=json)\ndel json\nimport json\nr = json.dumps(2)\n", {}),
    ("a child whose import is the root's, in a block",
     "if True:\n    velmora_hole(h)\nr = json.dumps([1])\n",
     {"h": ["velmora_pyimport(module=json)\n"]}),
]


class ComposedScopeTest(HygieneTestCase):
    def test_compositions_run_as_the_code_they_stand_for(self):
        for what, root, fills in RUNS_AS_THE_CODE:
            with self.subTest(what):
                expected = run(stands_for(root, fills))
                self.assertNotIn(expected, ("NameError", "UnboundLocalError", None))
                self.assertEqual(run(composed(root, fills).materialize()), expected)

    def test_a_child_that_binds_the_name_in_a_class_body_that_receives_its_import_is_refused(self):
        root = "class Settings:\n    velmora_hole(h)\n"
        child = "velmora_pyimport(module=json)\njson = 'own'\n"
        a = composed(root, {"h": [child]})
        self.assert_schema_error(class_attribute("Settings", "json", 2, 1).replace("line 2", place(2, a.key(child)))
                                 .replace("line 1", place(1, a.key(child))), a.materialize)

    def test_a_read_that_may_find_either_names_the_template_it_came_from(self):
        root = "velmora_pyimport(module=json)\nif c:\n    velmora_hole(h)\nr = json\n"
        child = "json = 'own'\n"
        a = composed(root, {"h": [child]})
        self.assert_schema_error(
            managed_or_own("json", place(4, a.key(root)), place(1, a.key(child)), place(1, a.key(root))),
            a.materialize)


# (hole kind, root, fill): a fill only a part of which lands in its hole.
LOST_IMPORTS = [
    (EXPRESSION, "def norm(v):\n    return velmora_hole(formula)\n",
     "velmora_pyimport(module=math)\nmath.sqrt(v)\n", "an expression hole, which takes its expression alone"),
    (PARAMETERS, "def f(p__velmora_param_hole__):\n    return 1\n",
     "velmora_pyimport(module=json)\ndef velmora_params(x=json):\n    pass\n",
     "a parameter hole, which takes its parameters alone"),
    (CLAUSE, "if a:\n    r = 1\nelif velmora_elif(more):\n    pass\n",
     "velmora_pyimport(module=json)\ndef velmora_elif():\n    if b:\n        r = json\n",
     "an elif hole, which takes its clause alone"),
]


class ClauseImportTest(HygieneTestCase):
    def test_a_managed_import_in_a_clause_lands_with_it(self):
        # The clause's body joins the scope of the `if` it extends.
        a = Assembly()
        root = "def f(a, b):\n    if a:\n        return 1\n    elif velmora_elif(more):\n        pass\n    return 0\n"
        clause = "def velmora_elif():\n    if b:\n        velmora_pyimport(module=json)\n        return json.dumps(2)\n"
        a.fill(CLAUSE, a.place(root), "more", clause)
        namespace = {}
        exec(compile(a.materialize(), "<composition>", "exec"), namespace)
        self.assertEqual([namespace["f"](False, True), namespace["f"](False, False)], ["2", 0])


class LostImportTest(HygieneTestCase):
    def test_a_managed_import_that_its_splice_would_lose_is_refused(self):
        for kind, root, fill, hole in LOST_IMPORTS:
            with self.subTest(kind):
                a = Assembly()
                hole_name = {EXPRESSION: "formula", PARAMETERS: "p", CLAUSE: "more"}[kind]
                a.fill(kind, a.place(root), hole_name, fill)
                name = "math" if kind == EXPRESSION else "json"
                self.assert_schema_error(
                    f"the managed import of `{name}` at {place(1, a.key(fill))} would be lost: its template fills "
                    f"{hole}; import `{name}` in the template that receives it", a.materialize)


# Single templates whose reads hygiene once refused though one spelling keeps them.
NO_LONGER_REFUSED = [
    ("a closure over the managed import, made on one path",
     "def get_loader(kind):\n    loader = None\n    if kind == 'json':\n"
     "        velmora_pyimport(module=json, as_=loader)\n        return lambda s: loader.loads(s)\n    return loader\n"
     "r = (get_loader('json')('[1]'), get_loader('csv'))\n"),
    ("two closures made on two paths, each over what its own path bound",
     "def get(kind):\n    if kind == 'json':\n        velmora_pyimport(module=json, as_=loader)\n"
     "        return lambda s: loader.loads(s)\n    loader = str.upper\n    return lambda s: loader(s)\n"
     "r = (get('json')('[2]'), get('x')('ab'))\n"),
    ("a pattern that fails binds none of its captures",
     "def handle(msg):\n    velmora_pyimport(module=json, as_=payload)\n    match msg:\n"
     "        case {'payload': payload}:\n            return payload\n        case _:\n"
     "            return payload.dumps(msg)\nr = (handle({'payload': 3}), handle([1]))\n"),
    ("a default block that stays is its body's plain statements",
     "velmora_pyimport(module=json, as_=codec)\nwith velmora_hole(impl) as velmora_fallback:\n    codec = 'own'\n"
     "r = codec\n"),
]


class AnnotationTextTest(HygieneTestCase):
    def test_a_class_annotation_whose_name_moved_names_the_alias(self):
        # Under the future import the annotation is text, which
        # get_type_hints reads past the class (whose bare annotation binds
        # nothing): it finds the module's own binding by the alias.
        template = ("from __future__ import annotations\nvelmora_pyimport(module=datetime, names=(date,))\n"
                    "class date:\n    pass\nclass Event:\n    date: date\n")
        module = types.ModuleType("composed_annotations")
        sys.modules[module.__name__] = module
        self.addCleanup(sys.modules.pop, module.__name__)
        exec(compile(composed(template, {}).materialize(), "<composition>", "exec"), module.__dict__)
        hint = typing.get_type_hints(module.Event)["date"]
        self.assertIsNot(hint, datetime.date)
        self.assertEqual(hint.__module__, module.__name__)


class PathsTest(HygieneTestCase):
    def test_reads_one_spelling_keeps_compose_and_run_as_the_code(self):
        for what, template in NO_LONGER_REFUSED:
            with self.subTest(what):
                expected = run(stands_for(template))
                self.assertNotIn(expected, ("NameError", "UnboundLocalError", None))
                self.assertEqual(run(composed(template, {}).materialize()), expected)


if __name__ == "__main__":
    unittest.main()
