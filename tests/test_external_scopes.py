"""An external's literal takes the place of its name exactly where Python
resolves the name to the module's binding: each template is composed with an
external overlay and run beside its own code, in which the declaration
`velmora_bind_external(NAME)` is the assignment `NAME = 'LIT'`."""

import unittest

from materialize_support import Assembly, MaterializeTestCase

LITERAL = "'LIT'"


def outcome(code, filename):
    """What running `code` leaves in `r`, or the name of the exception it raises."""
    namespace = {}
    try:
        exec(compile(code, filename, "exec"), namespace)
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return type(error).__name__
    return namespace.get("r", "no r")


def composed(source, name):
    a = Assembly()
    occurrence = a.place(source)
    overlay = a.overlay("external", name, occurrence, name)
    return a.materialize({overlay.index: LITERAL})


def own_code(source, name):
    declaration = f"velmora_bind_external({name})\n"
    assert source.startswith(declaration), source
    return f"{name} = {LITERAL}\n" + source[len(declaration):]


# (what the row shows, the template after its declaration, the external's name)
# Each reads a binding of its own or the module's, and the composition must
# read the same.
SAME_AS_OWN_CODE = [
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

# Module-level statements do not shadow each other: a read after the
# module's own binding gets the literal all the same.
BY_DESIGN = [
    ("a module-level read after an assignment", "ea = 1\nr = ea\n", "ea", "LIT"),
    ("a module-level read after a for target", "for ea in [1]:\n    pass\nr = ea\n", "ea", "LIT"),
    ("a module-level read after a comprehension's :=", "r = [(ea := 1) for _ in [0]], ea\n", "ea", ([1], "LIT")),
]


class ExternalsFollowPythonsScopesTest(MaterializeTestCase):
    def test_the_composition_reads_what_the_templates_own_code_reads(self):
        for what, body, name in SAME_AS_OWN_CODE:
            with self.subTest(what):
                source = f"velmora_bind_external({name})\n{body}"
                self.assertEqual(outcome(composed(source, name), "<composition>"),
                                 outcome(own_code(source, name), "<own code>"))

    def test_module_level_reads_get_the_literal_whatever_ran_before(self):
        for what, body, name, expected in BY_DESIGN:
            with self.subTest(what):
                source = f"velmora_bind_external({name})\n{body}"
                self.assertEqual(outcome(composed(source, name), "<composition>"), expected)


if __name__ == "__main__":
    unittest.main()
