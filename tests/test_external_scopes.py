"""An external composes into code that runs as the code it stands for: the
template with each declaration `velmora_bind_external(NAME)` written as
`NAME = <literal>` where it stands and each expression form as the literal
(scripts/external_code.py). Where the code binds the name nowhere else, the
literal takes the place of the name exactly where Python resolves it to the
module's binding; where it does, the declaration becomes that assignment and
the reads keep the name."""

import os
import sys
import unittest

from materialize_support import BLOCK, Assembly, MaterializeTestCase
from support import native

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from external_code import stands_for  # noqa: E402

LITERAL = "'LIT'"


def outcome(code, filename):
    """What running `code` leaves in `r`, or the name of the exception it raises."""
    namespace = {}
    try:
        exec(compile(code, filename, "exec"), namespace)
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return type(error).__name__
    return namespace.get("r", "no r")


def external_records(a, occurrence, name):
    """Handles of the records of `name`'s declarations and expression forms, in the order they stand."""
    names = a._records[a._occurrence_templates[occurrence.index]]
    return [native.assembly_state_record_handle(a.engine, a.state, occurrence, index)
            for index, record in enumerate(names) if record == name]


def composed(source, literals):
    """The module one template composes into, with an external overlay on
    each record of each name in `literals` (a literal text, or one per
    record in the order they stand)."""
    a = Assembly()
    occurrence = a.place(source)
    texts = {}
    for name, given in literals.items():
        for nth, record in enumerate(external_records(a, occurrence, name)):
            overlay = native.assembly_state_append_overlay(a.engine, a.state, record, "external", name)
            texts[overlay.index] = given if isinstance(given, str) else given[nth]
    return a.materialize(texts)


def with_declaration(body, name):
    return f"velmora_bind_external({name})\n{body}"


# (what the row shows, the template after its declaration, the external's name)
# Each reads a binding of its own or the module's, and the composition must
# read the same.
FOLLOWS_PYTHONS_SCOPES = [
    # A loop's target and a handler's name bind in their scope.
    ("a def's for target", "def f():\n    for ea in [1, 2]:\n        pass\n    return ea\nr = f()\n", "ea"),
    ("a class body's for target", "class C:\n    for ea in [1, 2]:\n        pass\n    r = ea\nr = C.r\n", "ea"),
    ("a handler's name, deleted after the handler",
     "def f():\n    try:\n        raise KeyError\n    except KeyError as ea:\n        pass\n    try:\n        return ea\n"
     "    except NameError as error:\n        return type(error).__name__\nr = f()\n", "ea"),
    # `:=` in defaults, annotations and targets binds in the enclosing scope.
    ("a lambda default's :=", "def f():\n    h = lambda p=(ea := 1): p\n    return ea, h()\nr = f()\n", "ea"),
    ("a nested def default's :=", "def f():\n    def g(p=(ea := 2)):\n        return p\n    return ea\nr = f()\n", "ea"),
    ("a nested def annotation's :=", "def f():\n    def g(p: (ea := 3)):\n        pass\n    return ea\nr = f()\n",
     "ea"),
    ("a nested def return annotation's :=", "def f():\n    def g() -> (ea := 3):\n        pass\n    return ea\n"
     "r = f()\n", "ea"),
    ("a subscript target's :=", "def f():\n    x = {}\n    x[(ea := 4)] = 2\n    return ea\nr = f()\n", "ea"),
    ("a deleted subscript's :=", "def f():\n    x = {5: 0}\n    del x[(ea := 5)]\n    return ea\nr = f()\n", "ea"),
    ("an attribute target's :=", "import types\ndef f():\n    xs = [types.SimpleNamespace()]\n"
     "    xs[(ea := 0)].a = 1\n    return ea\nr = f()\n", "ea"),
    ("a for target's :=", "def f():\n    x = {}\n    for x[(ea := 6)] in [1]:\n        pass\n    return ea\n"
     "r = f()\n", "ea"),
    # A later type parameter is the one an earlier one's bound reads.
    ("a later type parameter", "def f[T: ea, ea]():\n    pass\nr = repr(f.__type_params__[0].__bound__)\n", "ea"),
    ("a later type parameter of a class",
     "class C[T: ea, ea]:\n    pass\nr = repr(C.__type_params__[0].__bound__)\n", "ea"),
    # A class's methods and its comprehensions past the first iterable do not
    # see its namespace: they read the module's name.
    ("a method of a class that binds the name",
     "class C:\n    ea = 1\n    def m(self):\n        return ea\nr = C().m()\n", "ea"),
    ("a lambda in a class that binds the name", "class C:\n    ea = 1\n    m = lambda self: ea\nr = C().m()\n", "ea"),
    ("a class comprehension's element", "class C:\n    ea = 1\n    r = [ea for _ in [0]]\nr = C.r\n", "ea"),
    ("a class comprehension's later iterable",
     "class C:\n    ea = [1]\n    r = [(a, b) for a in [0] for b in ea]\nr = C.r\n", "ea"),
    ("a class within a class that binds the name",
     "class C:\n    ea = 1\n    class D:\n        r = ea\nr = C.D.r\n", "ea"),
    # A closure made before a comprehension's own later target of the name reads that target.
    ("a closure before a later comprehension target",
     "r = [h() for _ in [0] for h in [lambda: ea] for ea in [5]]\n", "ea"),
    ("a generator's closure before its later target",
     "r = list(h() for _ in [0] for h in [lambda: ea] for ea in [6])\n", "ea"),
    # Inside a class a private name is mangled: another name than the module's.
    ("a private name in a method", "class C:\n    def m(self):\n        return __ea\nr = C().m()\n", "__ea"),
    ("a private name in a class body", "class C:\n    try:\n        r = __ea\n    except NameError:\n        r = 'n'\n"
     "r = C.r\n", "__ea"),
    # Where the module's name is read, the literal stands.
    ("a def's default", "def f(p=ea):\n    return p\nr = f()\n", "ea"),
    ("a method of a class that does not bind the name",
     "class C:\n    def m(self):\n        return ea\nr = C().m()\n", "ea"),
    ("a class comprehension's first iterable, in class scope",
     "class C:\n    ea = [1]\n    r = [y for y in ea]\nr = C.r\n", "ea"),
    ("a class body's read after its own binding", "class C:\n    ea = 1\n    r = ea\nr = C.r\n", "ea"),
    ("a generic method's bound in a class that binds the name",
     "class C:\n    ea = int\n    def m[T: ea](self):\n        pass\nr = C.m.__type_params__[0].__bound__\n", "ea"),
    ("a generic method's bound in a class that does not",
     "class C:\n    def m[T: ea](self):\n        pass\nr = C.m.__type_params__[0].__bound__\n", "ea"),
    ("a def that binds the module's name through global",
     "def f():\n    global ea\n    ea = 2\n    return ea\nr = f()\n", "ea"),
    ("a def that only reads through global", "def f():\n    global ea\n    return ea\nr = f()\n", "ea"),
    ("a nonlocal read of a def's binding", "def f():\n    ea = 3\n    def g():\n        nonlocal ea\n        return ea\n"
     "    return g()\nr = f()\n", "ea"),
    ("a private name at module level", "r = __ea\n", "__ea"),
]

# Templates whose code binds the name in the module's namespace or a class
# body, or declares it global: each composed into other code than the code
# it stands for while the external was substituted.
BINDS_THE_NAME = [
    ("a class body that reads the name before binding it", "class Settings:\n    ea = ea\nr = Settings.ea\n"),
    ("a class body's update", "class C:\n    ea = ea + '+5'\nr = C.ea\n"),
    ("a class body that binds the name on one branch", "flag = False\nclass C:\n    if flag:\n        ea = 1\n"
     "    r = ea\nr = C.r\n"),
    ("a default overridden where a flag is set", "flag = True\nif flag:\n    ea = 'set'\nr = ea\n"),
    ("a rebinding that reads the name", "ea = ea + '!'\nr = ea\n"),
    ("an assignment before a read", "ea = 1\nr = ea\n"),
    ("a module-level for target", "for ea in [1, 2]:\n    pass\nr = ea\n"),
    ("a module-level with target", "import contextlib\nwith contextlib.nullcontext(5) as ea:\n    pass\nr = ea\n"),
    ("a module-level handler's name", "try:\n    raise KeyError\nexcept KeyError as ea:\n"
     "    r = type(ea).__name__\n"),
    ("a module-level :=", "r = [(ea := 3), ea]\n"),
    ("a module-level match capture", "match [4]:\n    case [ea]:\n        pass\nr = ea\n"),
    ("a module-level import", "import json as ea\nr = ea.__name__\n"),
    ("a module-level def", "def ea():\n    return 1\nr = ea()\n"),
    ("a def's global update", "def bump():\n    global ea\n    ea += '!'\nbump()\nr = ea\n"),
    ("a class's global binding", "class C:\n    global ea\n    ea = 'class'\nr = ea\n"),
    ("a def that reads it after a module-level rebinding", "def f():\n    return ea\nea = 2\nr = f()\n"),
    # A pattern reads a dotted name, where no literal may stand.
    ("a match value pattern", "match str:\n    case ea.__class__:\n        r = 'matched'\n    case _:\n        r = 'other'\n"),
]

# Declarations where a def binds the name, and expression forms there: each
# stayed a call of `velmora_bind_external`, which Python does not know.
WHERE_A_DEF_BINDS_IT = [
    ("a declaration in a def whose parameter is the name",
     "def f(ea):\n    velmora_bind_external(ea)\n    return ea\nr = f(0)\n"),
    ("a declaration in a def that assigns the name", "def f():\n    velmora_bind_external(ea)\n    ea += '!'\n"
     "    return ea\nr = f()\n"),
    ("an expression form where the name is a parameter", "def f(ea):\n    return velmora_bind_external(ea)\nr = f(0)\n"),
    # A def's own declaration declares no module name.
    ("a module read beside a def's own declaration", "r = []\ntry:\n    r.append(ea)\nexcept NameError:\n"
     "    r.append('unbound')\ndef f(ea):\n    velmora_bind_external(ea)\n    return ea\nr.append(f(0))\n"),
]


class ExternalsFollowPythonsScopesTest(MaterializeTestCase):
    def assert_runs_as_the_code(self, source, literals):
        self.assertEqual(outcome(composed(source, literals), "<composition>"),
                         outcome(stands_for(source, literals), "<the code>"))

    def test_a_substituted_literal_stands_where_python_reads_the_modules_name(self):
        for what, body, name in FOLLOWS_PYTHONS_SCOPES:
            with self.subTest(what):
                self.assert_runs_as_the_code(with_declaration(body, name), {name: LITERAL})

    def test_where_the_code_binds_the_name_the_declaration_binds_it(self):
        for what, body in BINDS_THE_NAME:
            with self.subTest(what):
                self.assert_runs_as_the_code(with_declaration(body, "ea"), {"ea": LITERAL})
        for what, source in WHERE_A_DEF_BINDS_IT:
            with self.subTest(what):
                self.assert_runs_as_the_code(source, {"ea": LITERAL})

    def test_a_name_the_compiler_reads_by_its_spelling_is_bound(self):
        # `super()` makes a method's `__class__` cell by the name alone.
        source = ("velmora_bind_external(super)\nclass C:\n    def m(self):\n        return type(super()).__name__\n"
                  "r = C().m()\n")
        self.assert_runs_as_the_code(source, {"super": "__import__('builtins').super"})

    def test_two_declarations_bind_their_own_overlays_literals(self):
        source = "velmora_bind_external(ea)\nfirst = ea\nif True:\n    velmora_bind_external(ea)\nr = first, ea\n"
        literals = {"ea": ["'one'", "'two'"]}
        self.assertEqual(outcome(composed(source, literals), "<composition>"), ("one", "two"))
        self.assert_runs_as_the_code(source, literals)

    def test_a_declaration_in_a_def_declares_the_name_for_the_module(self):
        # Substituted: every read of the module's name gets the literal.
        source = "def setup():\n    velmora_bind_external(ea)\nr = [ea, setup()]\n"
        self.assertEqual(outcome(composed(source, {"ea": LITERAL}), "<composition>"), ["LIT", None])
        # Bound: the assignment stands after the module's leading statements.
        source = ("'''doc'''\nfrom __future__ import annotations\nvelmora_pyimport(module=os)\n"
                  "def setup():\n    velmora_bind_external(ea)\nea = ea + '!'\nr = ea\n")
        module = composed(source, {"ea": LITERAL})
        self.assertEqual(outcome(module, "<composition>"), "LIT!")
        self.assertEqual([type(statement).__name__ for statement in module.body[:4]],
                         ["Expr", "ImportFrom", "Import", "Assign"])

    def test_a_literal_that_cannot_stand_at_each_read_is_bound(self):
        cases = [
            # CPython 3.12 forbids a lambda in an annotation scope within a class.
            ("class C:\n    type A = ea\nr = C.A.__value__()\n", "(lambda: 'LIT')"),
            # `:=` may not stand in a comprehension's iterable.
            ("r = [c for c in ea], w\n", "(w := 'LIT')"),
        ]
        for body, literal in cases:
            with self.subTest(body):
                self.assert_runs_as_the_code(with_declaration(body, "ea"), {"ea": literal})

    def test_a_child_that_rebinds_the_name_reads_its_own_binding(self):
        a = Assembly()
        root = a.place("velmora_bind_external(ea)\nvelmora_hole(body)\nr = ea\n")
        a.fill(BLOCK, root, "body", "ea = ea + '!'\n")
        overlay = a.overlay("external", "ea", root, "ea")
        self.assertEqual(outcome(a.materialize({overlay.index: LITERAL}), "<composition>"), "LIT!")


class WorkspaceExternalsTest(MaterializeTestCase):
    def test_each_overlay_rewrites_its_own_declaration_and_reads_keep_the_name(self):
        source = "velmora_bind_external(conf)\nconf = conf + 1\nif c:\n    velmora_bind_external(conf)\nprint(conf)\n"
        a = Assembly()
        occurrence = a.place(source)
        workspace = native.materialization_workspace_create(a.engine, a.template(source))
        overlays = [native.assembly_state_append_overlay(a.engine, a.state, record, "external", "conf")
                    for record in external_records(a, occurrence, "conf")]

        def apply(overlay, literal):
            return native.materialization_workspace_apply_external_overlay_literal(a.engine, workspace, a.state,
                                                                                  overlay, literal)

        self.assertEqual(apply(overlays[1], "2"), 1)
        self.assertEqual(apply(overlays[0], "1"), 1)
        self.assertEqual(native.materialization_workspace_to_source(a.engine, workspace),
                         "conf = 1\nconf = conf + 1\nif c:\n    conf = 2\nprint(conf)")
        refused = "velmora_pyimport(module=json, as_=conf)\nvelmora_bind_external(conf)\n"
        occurrence = a.place(refused)
        workspace = native.materialization_workspace_create(a.engine, a.template(refused))
        overlay = a.overlay("external", "conf", occurrence, "conf")
        self.assert_schema_error(beside_import("conf", 2, 1), apply, overlay, "1")


def beside_import(name, line, managed_line):
    return (f"external `{name}` at line {line} is bound where the managed import of `{name}` at line {managed_line} "
            "binds it too, and one name cannot hold both: give the external or the managed import another name")


def ref_left(place):
    return (f"velmora_ref(...) at {place} is left in the composed module, where it stands for no name and Python "
            "cannot call it: give it one string of a dotted name (or an external whose literal is one), and no other "
            "argument")


class ExternalRefusalsTest(MaterializeTestCase):
    def test_an_external_bound_beside_a_managed_import_of_its_name(self):
        cases = [
            ("velmora_pyimport(module=json, as_=ea)\nvelmora_bind_external(ea)\nr = ea\n", 2, 1),
            ("velmora_bind_external(ea)\nif True:\n    velmora_pyimport(module=json, as_=ea)\n", 1, 3),
            ("def f(ea):\n    velmora_pyimport(module=json, as_=ea)\n    velmora_bind_external(ea)\n    return ea\n",
             3, 2),
        ]
        for source, line, managed_line in cases:
            with self.subTest(source):
                self.assert_schema_error(beside_import("ea", line, managed_line), composed, source, {"ea": LITERAL})
        # A managed import of another scope binds another name.
        source = "velmora_bind_external(ea)\ndef f():\n    velmora_pyimport(module=json, as_=ea)\n    return ea\nr = ea\n"
        self.assertEqual(outcome(composed(source, {"ea": LITERAL}), "<composition>"), "LIT")

    def test_a_velmora_ref_that_stands_for_no_name(self):
        for literal in ["7", "f'a.{1}'", "b'a.b'", "'a..b'.split()"]:
            with self.subTest(literal):
                self.assert_schema_error(ref_left("line 2"), composed, "velmora_bind_external(ea)\n"
                                         "r = velmora_ref(external=ea)\n", {"ea": literal})
        self.assert_schema_error(ref_left("line 1"), composed, "def f(p=velmora_ref('os.sep')):\n    return p\n", {})
        # An overlay of the template above may still fill it.
        a = Assembly()
        root = a.place("velmora_bind_external(ea)\nvelmora_hole(body)\n")
        a.fill(BLOCK, root, "body", "import os\nr = velmora_ref(external=ea)\n")
        overlay = a.overlay("external", "ea", root, "ea")
        self.assertEqual(outcome(a.materialize({overlay.index: "'os.sep'"}), "<composition>"), os.sep)
        key = native.template_package_v2_snapshot(a.engine, a.template("import os\nr = velmora_ref(external=ea)\n"))
        self.assert_schema_error(ref_left(f"line 2 of template `{key['template_key']}`"), a.materialize,
                                 {overlay.index: "7"})


if __name__ == "__main__":
    unittest.main()
