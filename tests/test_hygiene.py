"""Hygiene of managed imports follows Python's scopes: a template's own
binding of a name a managed import binds moves to an alias with exactly the
uses that mean it, so the composed module runs as the template's code did
while the managed name stays bound to what the managed import binds. CPython's
`symtable` is the oracle on real code."""

import ast
import builtins
import collections.abc
import json
import os
import re
import subprocess
import symtable
import sys
import sysconfig
import types
import unittest

try:
    import _testcapi
except ImportError:
    _testcapi = None

from materialize_support import BLOCK, EXPRESSION, Assembly, MaterializeTestCase
from support import native, schema_error

ALIAS = "__velmora_scoped_"


def composition(source):
    """The module one template composes into."""
    a = Assembly()
    a.place(source)
    return a.materialize()


def composed(source):
    """The module one template composes into, compiled and run: its namespace."""
    namespace = {}
    exec(compile(composition(source), "<composition>", "exec"), namespace)
    return namespace


def own_code(template):
    """The template's own code: each managed-import marker, at any depth,
    written as the import it stands for where it stands. Its author reads the
    marker so, and a composition must run as this runs."""

    class Imports(ast.NodeTransformer):
        def visit_Expr(self, node):
            call = node.value
            if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
                    and call.func.id == "velmora_pyimport"):
                return node
            given = {keyword.arg: keyword.value for keyword in call.keywords}
            module = ast.unparse(given["module"])
            if "names" in given:
                names = given["names"].elts if isinstance(given["names"], ast.Tuple) else [given["names"]]
                statement = ast.ImportFrom(module=module, names=[ast.alias(ast.unparse(n)) for n in names], level=0)
            else:
                statement = ast.Import(names=[ast.alias(module, given["as_"].id if "as_" in given else None)])
            return ast.copy_location(statement, node)

    return ast.fix_missing_locations(Imports().visit(ast.parse(template)))


def run(code, namespace=None):
    """What `r` is after `code` (a source or a tree) runs, or the name of the
    error it ends in; `namespace` is the one it runs in."""
    namespace = {} if namespace is None else namespace
    try:
        exec(compile(code, "<code>", "exec"), namespace)
    except Exception as error:  # the row's own outcome, compared as it is
        return type(error).__name__
    return namespace.get("r")


def place(line, template=None):
    """Where a refusal says a read stands: a line, and the template's key where several are composed."""
    return f"line {line}" + (f" of template `{template}`" if template else "")


def builtin_read(name, line, template=None):
    return (f"`{name}` at {place(line, template)} is read where the module may not have bound it, so Python finds "
            f"the builtin `{name}` there, which no alias of the template's own `{name}` can stand for: bind `{name}` "
            f"before that read, or give the managed import of `{name}` another name")


def class_read(klass, name, line, template=None):
    return (f"class `{klass}` reads `{name}` at {place(line, template)} where what has run decides whether that is "
            "the class's own binding or the module's, and a managed import of that name moves only one of them")


def later_read(name, line):
    return (f"`{name}` at line {line} runs later, when the module may not have bound it or may have deleted it, so "
            f"Python may find the builtin `{name}` there, which no alias of the template's own `{name}` can stand "
            f"for: bind `{name}` on every path through the module and never delete it, or give the managed import "
            f"of `{name}` another name")


def managed_or_own(name, read, own, managed=1, later=False):
    """The refusal of a read that may find the managed import or the
    template's own binding; each place a line, or a place()."""
    read, own, managed = (f"line {where}" if isinstance(where, int) else where for where in (read, own, managed))
    return (f"`{name}` at {read} {'runs later, when it ' if later else ''}may find the managed import of {managed} or "
            f"the template's own binding of {own}, and the composition keeps `{name}` for the one and moves the other "
            f"to an alias: bind `{name}` the same way on every path to that read, or give the managed import of "
            f"`{name}` another name")


def class_attribute(klass, name, line, managed_line):
    return (f"class `{klass}` binds `{name}` at line {line}, which its managed import of `{name}` at line "
            f"{managed_line} binds too: a class's names are its attributes, which `{klass}.{name}`, `self.{name}` and "
            f"`getattr` find by that name, so the class's own `{name}` cannot move to an alias: give the managed "
            f"import of `{name}` another name, or move it out of the class body")


def deletes_managed(name, line, managed_line=1):
    return (f"`del {name}` at line {line} may delete the managed import of line {managed_line}, which keeps its name "
            f"while the template's own `{name}` moves to an alias: delete `{name}` only where the template's own "
            f"binding holds it, or give the managed import of `{name}` another name")


def updates_managed(name, line, managed_line=1, symbol="+"):
    return (f"`{name}` at line {line} updates what the managed import of line {managed_line} binds into the "
            f"template's own `{name}`, which moves to an alias: write the update as `{name} = {name} {symbol} ...`, "
            f"which reads and binds apart, or give the managed import of `{name}` another name")


class HygieneTestCase(MaterializeTestCase):
    def assert_runs_as_its_own_code(self, template, name=None):
        """The composition of `template` runs as its own code does, and leaves
        `name` bound to what its managed import binds (the json module)."""
        namespace = {}
        self.assertEqual(run(composition(template), namespace), run(own_code(template)))
        if name:
            self.assertIs(namespace[name], json)

    def assert_refused(self, template, message):
        a = Assembly()
        a.place(template)
        self.assert_schema_error(message, a.materialize)


OWN = "(lambda s: 'own')"


class OwnCodeRunsAsWrittenTest(HygieneTestCase):
    def test_every_binding_form_and_use(self):
        # managed import, own code, the managed name, what it must stay bound to, the own value of r
        json_as_os = "module=json, as_=os"
        cases = [
            # A call's keyword names and attribute names are no uses.
            ("module=os, names=(sep,)", "sep = '-'\nr = dict(sep=sep)\n", "sep", os.sep, {"sep": "-"}),
            # A class body's names are its attributes.
            ("module=sys, names=(path,)", "path = 'p'\nclass C:\n    path = 'c'\nr = C.path, path\n", "path",
             sys.path, ("c", "p")),
            # A function that declares the name global binds the module's.
            (json_as_os, "os = 1\ndef f():\n    global os\n    os = 2\nf()\nr = os\n", "os", json, 2),
            # A nonlocal name is a function's, not the module's.
            (json_as_os, "os = 0\ndef g():\n    os = 1\n    def f():\n        nonlocal os\n        os = 2\n"
                         "    f()\n    return os\nr = g(), os\n", "os", json, (2, 0)),
            # Bindings inside blocks, by every form.
            (json_as_os, "try:\n    import os\nexcept ImportError:\n    os = None\nr = os.sep\n", "os", json, os.sep),
            (json_as_os, "if True:\n    for os in [1]:\n        r = os\n", "os", json, 1),
            (json_as_os, "import contextlib\nwhile True:\n    with contextlib.nullcontext(4) as os: break\nr = os\n",
             "os", json, 4),
            (json_as_os, "try:\n    raise KeyError\nexcept KeyError as os:\n    r = type(os).__name__\n", "os", json,
             "KeyError"),
            (json_as_os, "match [3]:\n    case [os]: r = os\n", "os", json, 3),
            (json_as_os, "r = [(os := 5) + os for _ in 'a']\n", "os", json, [10]),
            (json_as_os, "if True:\n    os: int = 6\n    os += 1\nr = os\n", "os", json, 7),
            (json_as_os, "if True:\n    def os(): return 8\nr = os()\n", "os", json, 8),
            (json_as_os, "os = 1\ndel os\ntry:\n    os\nexcept NameError:\n    r = 'gone'\n", "os", json, "gone"),
            # Uses in nested scopes where the name is free.
            (json_as_os, "os = 3\ndef f(): return os\ng = lambda: os\nclass C[T: os]:\n    x = os\n"
                         "r = f(), g(), [os for _ in 'a'], C.x, C.__type_params__[0].__bound__\n", "os", json,
             (3, 3, [3], 3, 3)),
            # Parameters, comprehension variables and a nested function's own
            # binding are other names.
            (json_as_os, "os = 3\ndef f(os=os): return os\ndef g():\n    os = 5\n    return os\n"
                         "r = f(4), [os for os in 'a'], (lambda os: os)(6), g(), os\n", "os", json,
             (4, ["a"], 6, 5, 3)),
            # An own import of what the managed import binds collides with
            # nothing, but moves with the rest once the name collides.
            ("module=os", "import os\nx = os.sep\nos = 1\nr = x, os\n", "os", os, (os.sep, 1)),
            # The alias does not capture a name of the template's.
            (json_as_os, "os = 3\ndef f():\n    os__velmora_scoped_1 = 4\n    return os, os__velmora_scoped_1\n"
                         "r = f()\n", "os", json, (3, 4)),
            # Nor one a class's private name is mangled to: `global __p` in
            # class `x` binds the module's `_x__p`.
            ("module=json, as_=_x", "_x = 'own'\nclass x:\n    global __velmora_scoped_1\n"
                                    "    __velmora_scoped_1 = 'class'\nr = _x\n", "_x", json, "own"),
            ("module=json, as_=__version", "__version = 'own'\nclass velmora_scoped_1:\n    def f(self):\n"
                                           "        global __version\n        __version = 'method'\n"
                                           "k = velmora_scoped_1\nk().f()\nr = __version\n", "__version", json,
             "own"),
        ]
        for managed, own, name, bound, value in cases:
            with self.subTest(managed=managed, own=own):
                template = f"velmora_pyimport({managed})\n" + own
                namespace = composed(template)
                self.assertIs(namespace[name], bound)
                self.assertEqual(namespace["r"], value)
                self.assertEqual(run(own_code(template)), value)

    def test_the_managed_import_binds_where_it_stands(self):
        # A read that finds only the managed import stays, a builtin's name
        # too; one that finds the own binding on every path moves.
        for template, name in [
            ("velmora_pyimport(module=json)\nsettings = json.loads('{\"json\": \"fast\"}')\njson = settings['json']\n"
             "r = settings, json\n", "json"),
            ("velmora_pyimport(module=json, as_=format)\nr = format.dumps(2)\nformat = 'csv'\n", "format"),
            # An own import of exactly what the managed import binds is that
            # import where it stands, and never moves.
            ("velmora_pyimport(module=json)\nimport json\nr = json.dumps(1)\njson = 'own'\nr = r, json\n", "json"),
        ]:
            with self.subTest(template=template):
                self.assert_runs_as_its_own_code(template, name)
                self.assertIn(f"{name}.", ast.unparse(composition(template)))
        # Where a read may find either, no alias keeps both: a fallback
        # import, one on some platforms only (in a module or a def), a
        # managed import its own handler may replace.
        refused = [
            ("velmora_pyimport(module=json)\ntry:\n    import ujson as json\nexcept ImportError:\n    pass\n"
             "def dump(v):\n    return json.dumps(v)\nr = dump(1)\n", managed_or_own("json", 7, 3, later=True)),
            ("velmora_pyimport(module=json)\nfast = __import__('sys').maxsize < 0\nif fast:\n"
             "    import pickle as json\nr = json.dumps(1)\n", managed_or_own("json", 5, 4)),
            ("def f(fast):\n    velmora_pyimport(module=json)\n    if fast:\n        import pickle as json\n"
             "    return json.dumps(1)\nr = f(False)\n", managed_or_own("json", 5, 4, 2)),
            ("try:\n    velmora_pyimport(module=json, as_=fast)\nexcept ImportError:\n    fast = None\nr = fast\n",
             managed_or_own("fast", 5, 4, 2)),
            # A class's own binding is an attribute no alias can stand for.
            ("class Response:\n    velmora_pyimport(module=json)\n    _decoder = json.JSONDecoder()\n"
             "    def json(self):\n        return self._decoder.decode('1')\nr = Response().json()\n",
             class_attribute("Response", "json", 4, 2)),
        ]
        for template, message in refused:
            with self.subTest(template=template):
                self.assert_refused(template, message)

    def test_an_import_spliced_beside_the_managed_import(self):
        # A source's `import json` spliced into the root binds what the
        # root's managed import binds: it stays, as its reads do; another
        # module's import under that name is the template's own binding.
        root = "velmora_pyimport(module=json)\nvelmora_hole(body)\njson = 'own'\nr = x, json\n"
        a = Assembly()
        a.fill(BLOCK, a.place(root), "body", "import json\nx = json.dumps(1)\n")
        namespace = {}
        self.assertEqual(run(a.materialize(), namespace), ("1", "own"))
        self.assertIs(namespace["json"], json)
        root = "velmora_pyimport(module=json)\nif c:\n    velmora_hole(body)\nr = json.dumps(1)\n"
        child = "import pickle as json\n"
        a = Assembly()
        a.fill(BLOCK, a.place(root), "body", child)
        keys = [native.template_package_v2_snapshot(a.engine, a.template(source))["template_key"]
                for source in (root, child)]
        self.assert_schema_error(managed_or_own("json", place(4, keys[0]), place(1, keys[1]), place(1, keys[0])),
                                 a.materialize)

    def test_a_managed_import_in_a_function_acts_on_its_scope(self):
        # Inside the function the managed name is a local: read back by its
        # text, which no rename touches.
        cases = [
            ("os = 'module'\n"
             "def f():\n"
             "    velmora_pyimport(module=json, as_=os)\n"
             "    if True:\n"
             "        os = 1\n"
             "    def g(): return os\n"
             "    return g(), locals()['os']\n"
             "r = f(), os\n", ((1, json), "module")),
            # An annotation scope in a class that binds the name reads the
            # class's namespace, then the globals: never the def's binding.
            ("def f(len):\n"
             "    velmora_pyimport(module=json, as_=len)\n"
             "    class C:\n"
             "        len = 1\n"
             "        del len\n"
             "        def m[T](self, a: len): pass\n"
             "    return C.m.__annotations__['a'], len\n"
             "r = f(5)\n", (len, json)),
            # A class's `global` in the def makes its annotation scopes read
            # the module's binding; its `nonlocal`, the def's.
            ("base = dict\n"
             "def f():\n"
             "    velmora_pyimport(module=json, as_=base)\n"
             "    base = list\n"
             "    class G:\n"
             "        global base\n"
             "        class In[T](base): pass\n"
             "        type A = base\n"
             "    class N:\n"
             "        nonlocal base\n"
             "        base = tuple\n"
             "        class In[T](base): pass\n"
             "        type A = base\n"
             "    return G.In.__bases__[0], G.A.__value__, N.In.__bases__[0], N.A.__value__, base\n"
             "r = f()\n", (dict, dict, tuple, tuple, tuple)),
        ]
        for source, value in cases:
            with self.subTest(source=source):
                self.assertEqual(composed(source)["r"], value)

    def test_a_parameter_of_the_managed_name(self):
        # The parameter keeps its name, and the managed import rebinds it
        # where it stands: the body reads the parameter through the alias
        # only where a read that moves finds it, which none does here. With
        # no other own binding, nothing moves at all.
        for body, value, moves in [("    return os, locals()['os']\n", (json, json), False),
                                   ("    os = 2\n    return os\n", 2, True)]:
            source = "def f(os):\n    velmora_pyimport(module=json, as_=os)\n" + body + "r = f(3), f(os=4)\n"
            with self.subTest(source=source):
                self.assertEqual(composed(source)["r"], (value, value))
                self.assertEqual(run(own_code(source)), (value, value))
                text = ast.unparse(composition(source))
                self.assertNotIn("= os\n", text)
                self.assertEqual(ALIAS in text, moves)


class LookupsByNameTest(HygieneTestCase):
    """Where Python looks a name up at run time or by its spelling: class
    bodies, private names, a def's signature; and what binds nothing."""

    def test_own_code_runs_as_written(self):
        # managed import, own code, the managed name (None: not bound after
        # the run), what it must be bound to, the own value of r
        cases = [
            # A class body reads a name it binds from the module until it binds it.
            ("module=json, as_=codec", "codec = 'own'\nclass Enc:\n    codec = codec\nr = Enc.codec\n",
             "codec", json, "own"),
            ("module=json, as_=codec", "codec = 'own'\ndef f():\n    codec = 'local'\n    class Enc:\n"
                                       "        codec = codec\n    return Enc.codec\nr = f()\n", "codec", json, "own"),
            ("module=json, as_=codec", "codec = [1]\nclass Enc:\n    codec += [2]\n    x = codec\nr = Enc.x\n",
             "codec", json, [1, 2]),
            # Each such update, in one list or another, binds from the alias right before it.
            ("module=json, as_=codec", "codec = (1,)\nclass Enc:\n    codec += (2,)\n    y = codec\n    del codec\n"
                                       "    if True:\n        codec += (3,)\n    del codec\n    codec += (4,)\n"
                                       "r = Enc.y, Enc.codec\n", "codec", json, ((1, 2), (1, 4))),
            # A class that moves keeps its private names, slots included.
            ("module=json, as_=Printer", "class Printer:\n    __slots__ = ('__state',)\n"
                                         "    def __setup(self): self.__state = 'set'; return self\n"
                                         "r = Printer()._Printer__setup()._Printer__state\n", "Printer", json, "set"),
            # Python mangles slot names whether or not the class's code spells
            # a private name; a tuple target takes its literal apart.
            ("module=json, as_=S", "class S:\n    __slots__ = ['__a']\ns = S()\ns._S__a = 2\nr = s._S__a\n", "S",
             json, 2),
            ("module=json, as_=S", "class S:\n    __slots__, kind = ('__a',), '__k'\ns = S()\ns._S__a = 3\n"
                                   "r = s._S__a, S.kind\n", "S", json, (3, "__k")),
            # A private nested class keeps its body's mangling by its own old
            # name, at any depth.
            ("module=json, as_=Outer", "class Outer:\n    class __In:\n        __z = 1\n        class __Deep:\n"
                                       "            __w = 2\n    def make(self):\n        class __Local:\n"
                                       "            __v = 3\n        return __Local\n"
                                       "r = Outer._Outer__In._In__z, Outer._Outer__In._In__Deep._Deep__w, "
                                       "Outer().make()._Local__v\n", "Outer", json, (1, 2, 3)),
            # A private type parameter keeps its own name, which its class, a
            # method or a comprehension read; a method's parameter of that
            # spelling is the method's, passed by its mangled name.
            ("module=json, as_=Box", "class Box[__T]:\n    kind = __T\nr = Box.kind.__name__\n", "Box", json, "__T"),
            ("module=json, as_=Box", "class Box[__T](list[__T]):\n    def get(self): return __T\n"
                                     "    def own(self, __T): return __T\n    every = [__T for _ in 'a']\n"
                                     "r = Box().get().__name__, Box().own(_Box__T=2), "
                                     "Box.every[0] is Box.__type_params__[0], "
                                     "Box.__orig_bases__[0].__args__ == Box.__type_params__\n", "Box", json,
             ("__T", 2, True, True)),
            ("module=json, as_=C", "class C:\n    def m[__U](self, x: __U) -> __U: return __U\n"
                                   "    type Pair[__V] = tuple[__V, __V]\n"
                                   "r = C.m.__type_params__[0].__name__, C().m(1).__name__, "
                                   "C.m.__annotations__['x'].__name__, C.Pair.__type_params__[0].__name__\n", "C", json,
             ("__U", "__U", "__U", "__V")),
            # Where the class binds the name, or a `global` names it, the type
            # parameter is written as its old name mangled it, as are its uses
            # (its header's too): the program runs alike, though the TypeVar's
            # __name__ changes.
            ("module=json, as_=Box", "class Box[__T](list[__T]):\n    __T = 'attr'\n    def m(self): return __T\n"
                                     "r = Box._Box__T, Box().m() is Box.__type_params__[0], "
                                     "Box.__orig_bases__[0].__args__ == Box.__type_params__\n", "Box", json,
             ("attr", True, True)),
            ("module=json, as_=Box", "_Box__T = 'global'\nclass Box[__T]:\n    kind = __T\n    def m(self):\n"
                                     "        global __T\n        return __T\n"
                                     "r = Box.kind is Box.__type_params__[0], Box().m()\n", "Box", json,
             (True, "global")),
            # No alias that Python would mangle where the name is not.
            ("module=json, as_=_", "_ = str.upper\nclass C:\n    def f(self): return _('x')\nr = C().f()\n",
             "_", json, "X"),
            ("module=json, as_=__version__", "__version__ = '1.0'\nclass C:\n    v = __version__\nr = C.v\n",
             "__version__", json, "1.0"),
            # A class named with underscores alone mangles nothing, nor does its alias.
            ("module=json, as_=_", "class _:\n    __x = 1\nr = [k for k in vars(_) if k.endswith('x')]\n", "_", json,
             ["__x"]),
            # A parameter keeps its name: callers pass it by keyword, and the
            # managed import rebinds it where it stands.
            ("", "def f(*, sep='-'):\n    velmora_pyimport(module=os, names=(sep,))\n    return sep\n"
                 "r = f(sep='+'), f()\n", None, None, (os.sep, os.sep)),
            ("", "def f(width):\n    'Doc.'\n    velmora_pyimport(module=json, as_=width)\n"
                 "    return width, f.__doc__\nr = f(width=7)\n", None, None, (json, "Doc.")),
            # A bare annotation and a lone `del` bind nothing.
            ("module=json, as_=os", "os: int\nr = os.__name__\n", "os", json, "json"),
            ("module=json, as_=os", "del os\nr = 'os' not in dir()\n", None, None, True),
        ]
        if sys.version_info >= (3, 12, 4):  # before, a generic class's header mangled every private name
            # Of a generic class's header, Python mangles its type parameters alone.
            cases.append(("module=json, as_=Box", "__Base = dict\nclass Box[__T](__Base, metaclass=type):\n    pass\n"
                                                  "r = Box.__mro__[1]\n", "Box", json, dict))
        for managed, own, name, bound, value in cases:
            with self.subTest(managed=managed, own=own):
                template = f"velmora_pyimport({managed})\n" + own if managed else own
                namespace = composed(template)
                if name:
                    self.assertIs(namespace[name], bound)
                self.assertEqual(namespace["r"], value)
                self.assertEqual(run(own_code(template)), value)

    def test_names_python_reads_or_writes_by_their_spelling(self):
        # Where the template's own code binds one of them too, Python goes on
        # using the name, never the alias: refused.
        cases = [
            ("__name__", "__name__ = 'own'\ndef f(): pass\n",
             "reads by its spelling where a def or class is made, for its `__module__`"),
            ("__builtins__", "__builtins__ = {}\ndef f(): return len('')\n",
             "reads by its spelling where a def is made, for the builtins the def's code finds"),
            ("__annotations__", "__annotations__ = {}\nx: int = 1\n",
             "writes into by its spelling at each annotated assignment of the module"),
            ("__package__", "__package__ = 'json'\nfrom . import decoder\n",
             "reads by its spelling at a relative import, for the package it imports from"),
            ("__spec__", "import importlib.util\n__spec__ = importlib.util.find_spec('json')\n",
             "reads by its spelling at a relative import, for the package it imports from"),
            ("__path__", "__path__ = []\n",
             "reads by its spelling at a relative import, and where a submodule of the package is imported"),
            ("__warningregistry__", "__warningregistry__ = {}\n",
             "writes into by its spelling at each warning the module's code gives"),
        ]
        for name, code, use in cases:
            with self.subTest(name=name):
                self.assert_refused(
                    f"velmora_pyimport(module=json, as_={name})\n{code}",
                    f"the managed import of `{name}` at line 1 binds a name that the template's own code binds too "
                    f"and that Python {use}, which no alias of the template's own `{name}` can stand for: give the "
                    f"managed import of `{name}` another name")
        # In a class every name is an attribute, these as any other.
        for name, code in [("__annotations__", "__annotations__ = {}; x: int = 1"),
                           ("__qualname__", "__qualname__ = 'Own'"), ("__slots__", "__slots__ = ('a',)"),
                           ("__name__", "__name__ = 'own'")]:
            with self.subTest(name=name, scope="class"):
                self.assert_refused(f"class C:\n    velmora_pyimport(module=json, as_={name})\n    {code}\n",
                                    class_attribute("C", name, 3, 2))
        # What Python only keeps, or reads from elsewhere, moves as any name.
        marker = "velmora_pyimport(module=json, as_={})"
        for source in [marker.format("__doc__") + "\n__doc__ = 'own'\ndef f(): pass\nr = __doc__, f.__module__\n",
                       marker.format("__file__") + "\n__file__ = 'own'\nr = __file__\n",
                       f"class K:\n    def m(self):\n        {marker.format('__class__')}\n        __class__ = 5\n"
                       "        return __class__\nr = K().m()\n"]:
            with self.subTest(source=source):
                self.assert_runs_as_its_own_code(source)

    def test_slots_the_class_binds_to_what_it_cannot_see_are_refused(self):
        # Python mangles slot names by the class's name, whether or not the
        # class spells a private name, and however its body binds `__slots__`:
        # its code runs as it is written only where the class keeps its name.
        names = "velmora_pyimport(module=json, as_=S)\nnames = ('__a',)\nclass S:\n"
        cases = [
            names + "    __slots__ = names\ns = S()\ns._S__a = 1\nr = s._S__a\n",
            names + "    for __slots__ in [names]: pass\n",
            names + "    x = (__slots__ := names)\n",
            names + "    __slots__, x = names, 1\n",
            "velmora_pyimport(module=json, as_=S)\n\nclass S:\n    __slots__ = ('__a',) + ()\n"
            "    def __init__(self): self.__a = 1\nr = S()._S__a\n",
        ]
        for source in cases:
            with self.subTest(source=source):
                a = Assembly()
                a.place(source)
                self.assert_schema_error("class `S` at line 3 moves to an alias, but its `__slots__` at line 4 is not "
                                         "a literal of strings, so its slot names cannot keep the mangling of its old "
                                         "name: write `__slots__` as a literal of strings, or give the managed import "
                                         "of `S` another name", a.materialize)


class LookupsAtRunTimeTest(HygieneTestCase):
    """Code that runs as it is reached (a module's top level, a class body)
    finds a name by what ran before: a read before the module binds a name
    finds the managed import, one after the module deleted its binding finds
    the builtin, a star import binds what only running tells, `except*`
    handlers run one after another, a generic def's annotations run at once.
    Each template is composed behind `velmora_pyimport(module=json, as_=NAME)`
    and run: it gives what its own code gives (the marker as the import it
    stands for), or is refused with a text that says why and where."""

    def test_compositions_run_as_the_code(self):
        # managed name, code
        cases = [
            # Statements that always bind before the read.
            ("os", "os = 1\nclass C:\n    try: os = 2\n    finally: pass\n    y = os\nr = C.y\n"),
            ("os", "os = 1\nclass C:\n    match 2:\n        case os: pass\n    y = os\nr = C.y\n"),
            ("os", "os = 1\nclass C:\n    match 2:\n        case 1: os = 2\n        case _: os = 3\n    y = os\n"
                   "r = C.y\n"),
            ("os", "os = 1\nclass C:\n    while True:\n        os = 2\n        break\n    y = os\nr = C.y\n"),
            ("os", "os = 1\nclass C:\n    while 1:\n        os = 2\n        if os:\n            break\n"
                   "    y = os\nr = C.y\n"),
            # A finally block a break leaves through binds before the read.
            ("os", "os = 1\nclass C:\n    while True:\n        try: break\n        finally: os = 2\n    y = os\n"
                   "r = C.y\n"),
            # A handler's name is deleted on every way out, an exception's too.
            ("os", "os = 1\nclass C:\n    try:\n        raise KeyError\n    except KeyError as os:\n        os = 2\n"
                   "    finally:\n        y = os\nr = C.y\n"),
            # A generic def's annotations run at once, reading the class's
            # namespace as it is then; a `type` alias's value runs later.
            ("os", "os = 1\nclass C:\n    def m[T](self, x: os) -> os: pass\n    os = 2\n"
                   "r = C.m.__annotations__['x'], C.m.__annotations__['return']\n"),
            ("os", "os = 1\nclass C:\n    os = 2\n    def m[T](self, x: os): pass\nr = C.m.__annotations__['x']\n"),
            ("os", "os = 1\nclass C:\n    type A = os\n    os = 2\nr = C.A.__value__\n"),
            ("os", "os = 1\ndef f():\n    os = 2\n    class C:\n        os = 3\n        del os\n        type A = os\n"
                   "    return C.A.__value__\nr = f()\n"),
            # A builtin's name: read where the module has bound it, or later
            # (a def's body), or before the module binds it, where it finds the
            # managed import as a name no builtin has does.
            ("len", "len = lambda s: 7\nr = len('ab')\n"),
            ("len", "def f(): return len('ab')\nlen = lambda s: 9\nr = f()\n"),
            ("len", "while True:\n    len = lambda s: 5\n    break\nr = len('ab')\n"),
            ("len", "try:\n    len = lambda s: 3\nfinally:\n    pass\nr = len('a')\n"),
            ("len", "match 2:\n    case len: pass\nr = len\n"),
            ("TimeoutError", "TimeoutError = TimeoutError\nr = TimeoutError.__name__\n"),
            ("len", "class C:\n    n = len\nlen = 1\nr = C.n\n"),
            ("len", "r = [len for s in 'ab']\nlen = 1\n"),
            # Where nothing lies behind the deleted binding, a NameError either way.
            ("codec", "codec = None\ndel codec\ntry:\n    codec\nexcept NameError:\n    codec = 'fallback'\n"
                      "r = codec\n"),
            ("codec", "codec = 1\ndel codec\ntry:\n    r = codec\nexcept NameError:\n    r = 'gone'\n"),
            # A def's annotations run positional, positional-only, `*args`,
            # keyword-only, `**kwargs`, then the return's.
            ("len", "def f(a: len('ab'), /, b: (len := str.upper), *c: len('c'), k: len('k'), **e: len('e'))"
                    " -> len('r'): pass\nr = f.__annotations__\n"),
            ("len", "def f(*c: len, k: (len := 1)): pass\nr = f.__annotations__\n"),
            ("len", "def f(a: (len := 1), /, b: len): pass\nr = f.__annotations__\n"),
            # A class's `global` makes its annotation scopes read the globals
            # alone (a generic class's header, bounds, alias values, a generic
            # method's annotations), even where a def around it binds the name;
            # a nested class's do not see it. Its `nonlocal` makes them read
            # the def's binding, though the class binds the name.
            ("base", "base = dict\ndef make():\n    base = list\n    class Outer:\n        global base\n"
                     "        class In[T: base](base, metaclass=type): pass\n        type A = base\n"
                     "        def m[U](self, a: base) -> base: pass\n        class Mid[U]:\n            type B = base\n"
                     "    return (Outer.In.__bases__[0], Outer.In.__type_params__[0].__bound__, Outer.A.__value__,\n"
                     "            Outer.m.__annotations__['a'], Outer.Mid.B.__value__)\nr = make()\n"),
            ("base", "base = dict\ndef make():\n    base = list\n    class Outer:\n        nonlocal base\n"
                     "        base = tuple\n        class In[T](base): pass\n        type A = base\n"
                     "    return Outer.In.__bases__[0], Outer.A.__value__\nr = make()\n"),
        ]
        for name, code in cases:
            with self.subTest(code=code):
                self.assert_runs_as_its_own_code(f"velmora_pyimport(module=json, as_={name})\n" + code, name)

    def test_reads_whose_meaning_no_alias_keeps_are_refused(self):
        # managed name, code, the refusal
        cases = [
            # The builtin, read after `del` (before the module binds the name
            # again, in a class body, a comprehension, the annotation that
            # runs first), or where a NameError would have picked a fallback.
            ("len", "len = 1\ndel len\nr = len('ab')\n", builtin_read("len", 4)),
            ("TimeoutError", "TimeoutError = TimeoutError\ndel TimeoutError\nTimeoutError = TimeoutError\n",
             builtin_read("TimeoutError", 4)),
            ("FileNotFoundError", "FileNotFoundError = None\ndel FileNotFoundError\ntry:\n    FileNotFoundError\n"
                                  "except NameError:\n    FileNotFoundError = OSError\n"
                                  "r = FileNotFoundError.__name__\n",
             builtin_read("FileNotFoundError", 5)),
            ("len", "len = 1\ndel len\nclass C:\n    n = len('ab')\n", builtin_read("len", 5)),
            ("len", "len = 1\ndel len\nr = [len(s) for s in 'ab']\n", builtin_read("len", 4)),
            ("len", "len = 1\ndel len\ndef f(*c: len('c'), k: (len := 1)): pass\n", builtin_read("len", 4)),
            ("len", "len = 1\ndel len\ndef f(a: (len := 1), /, b: len('b')): pass\n", builtin_read("len", 4)),
            # The managed import on one path, the template's own binding on
            # another: a loop's next run, a handler that may start before the
            # body's first statement ran.
            ("len", "for i in range(2):\n    r = len('ab')\n    len = 1\n", managed_or_own("len", 3, 4)),
            ("codec", "try:\n    codec\nexcept NameError:\n    codec = 'fallback'\nr = codec\n",
             managed_or_own("codec", 6, 5)),
            # except* handlers of one group run one after another.
            ("os", "os = 1\nclass C:\n    try: raise ExceptionGroup('g', [ValueError(), TypeError()])\n"
                   "    except* ValueError: os = 2\n    except* TypeError: y = os\nr = C.y\n",
             class_read("C", "os", 6)),
            # A star import may rebind the managed name.
            ("join", "def join(*a): return 'own'\nfrom os.path import *\nr = join('a', 'b')\n",
             "`from os.path import *` at line 3 may bind `join`, the name of a managed import that the template's "
             "own `join` moves out of the way of, and only running it tells which of them it replaces: import what "
             "it needs by name, or give the managed import of `join` another name"),
        ]
        for name, code, message in cases:
            with self.subTest(code=code):
                self.assert_refused(f"velmora_pyimport(module=json, as_={name})\n" + code, message)

    def test_a_refusal_in_composed_templates_names_the_template_of_the_read(self):
        # Where several templates are composed, a refusal names the template
        # a read came from (by its key) and the read's own line there: a
        # child spliced into a block hole or an expression hole, a grandchild
        # spliced into a child used in two holes (copied for the first),
        # the root's own code, an expression production read from the first
        # statement that a chain of its source's block splices put in its place.
        # The root deletes its own `len` before the code that reads the builtin.
        len_root = "velmora_pyimport(module=json, as_=len)\nlen = 1\ndel len\n{}\nlen = 1\n"
        os_root = "velmora_pyimport(module=json, as_=os)\nos = 1\nclass K:\n    if c:\n        os = 2\n    {}\n"
        child = "x = 1\nr = max(1,\n        len('ab'))\n"
        expression = "max(1,\n    len('ab'))\n"
        holder = "max(velmora_hole(u),\n    0)\n"
        grandchild = "(\n    len('ab'))\n"
        class_child = "x = [1,\n     os]\n"
        own = len_root.format("velmora_hole(body)\nr = (1,\n     len('ab'))")

        def block_child(a):
            a.fill(BLOCK, a.place(len_root.format("velmora_hole(body)")), "body", child)

        def expression_child(a):
            a.fill(EXPRESSION, a.place(len_root.format("r = velmora_hole(v)")), "v", expression)

        def copied_grandchild(a):
            root = a.place(len_root.format("r = velmora_hole(v)\ns = velmora_hole(w)"))
            middle = a.fill(EXPRESSION, root, "v", holder)
            a.edge(EXPRESSION, root, "w", middle)
            a.fill(EXPRESSION, middle, "u", grandchild)

        def class_body_child(a):
            a.fill(BLOCK, a.place(os_root.format("velmora_hole(body)")), "body", class_child)

        def root_code(a):
            a.fill(BLOCK, a.place(own), "body", "x = 1\n")

        def production_through_splices(a):
            source = a.fill(EXPRESSION, a.place(len_root.format("r = velmora_hole(v)")), "v", "velmora_hole(b)\n")
            for _ in range(3):
                source = a.fill(BLOCK, source, "b", "velmora_hole(b)\n")
            a.fill(BLOCK, source, "b", expression)

        # An external's literal of several lines stands where the external's name does.
        external = len_root.format("velmora_bind_external(conf)\nvelmora_hole(body)\nr = (1,\n     conf)")

        def external_literal(a):
            root = a.place(external)
            a.fill(BLOCK, root, "body", "x = 1\n")
            return {a.overlay("external", "conf", root, "conf").index: "(\n\n\n\n\n\n\n\nlen('ab'))"}

        # A child in two holes, one of whose consumers binds an external in it
        # to a literal of another shape.
        def reshaped_grandchild(a):
            root = a.place(len_root.format("velmora_hole(a)\nvelmora_hole(b)"))
            consumer = a.fill(BLOCK, root, "a", "velmora_bind_external(e)\nvelmora_hole(m)\n")
            other = a.fill(BLOCK, root, "b", "velmora_hole(m)\n")
            middle = a.fill(BLOCK, consumer, "m", "x = (e,\n     velmora_hole(u))\n")
            a.edge(BLOCK, other, "m", middle)
            a.fill(EXPRESSION, middle, "u", grandchild)
            return {a.overlay("external", "e", consumer, "e").index: "g(1, 2, 3)"}

        # The managed import and the own binding in one template, the read in
        # another; the own binding in a child, the read in the root.
        maybe_root = "velmora_pyimport(module=json, as_=len)\nif c:\n    len = 1\nvelmora_hole(body)\n"
        reading_root = "velmora_pyimport(module=json, as_=len)\nvelmora_hole(body)\nr = len\n"
        maybe_child = "if c:\n    len = 1\n"

        def child_reads_a_binding_of_one_path(a):
            a.fill(BLOCK, a.place(maybe_root), "body", child)

        def child_binds_on_one_path(a):
            a.fill(BLOCK, a.place(reading_root), "body", maybe_child)

        cases = [(block_child, lambda key: builtin_read("len", 3, key(child))),
                 (expression_child, lambda key: builtin_read("len", 2, key(expression))),
                 (copied_grandchild, lambda key: builtin_read("len", 2, key(grandchild))),
                 (class_body_child, lambda key: class_read("K", "os", 2, key(class_child))),
                 (root_code, lambda key: builtin_read("len", 6, key(own))),
                 (production_through_splices, lambda key: builtin_read("len", 2, key(expression))),
                 (external_literal, lambda key: builtin_read("len", 7, key(external))),
                 (reshaped_grandchild, lambda key: builtin_read("len", 2, key(grandchild))),
                 (child_reads_a_binding_of_one_path,
                  lambda key: managed_or_own("len", place(3, key(child)), place(3, key(maybe_root)),
                                             place(1, key(maybe_root)))),
                 (child_binds_on_one_path,
                  lambda key: managed_or_own("len", place(3, key(reading_root)), place(2, key(maybe_child)),
                                             place(1, key(reading_root))))]
        for build, refusal in cases:
            with self.subTest(build=build.__name__):
                a = Assembly()
                literals = build(a)

                def key(source):
                    return native.template_package_v2_snapshot(a.engine, a.template(source))["template_key"]

                self.assert_schema_error(refusal(key), a.materialize, literals)

    def test_a_managed_import_of_a_name_declared_global_or_nonlocal_is_refused(self):
        cases = [
            ("t1 = 0\ndef main():\n    velmora_pyimport(module=json, as_=t1)\n    global t1\n    return t1\n",
             "def `main` declares `t1` global at line 4, so a managed import of `t1` in it would bind the module's "
             "`t1`: give the managed import another name, or move it out of `main`"),
            ("def f():\n    t1 = 0\n    def g():\n        velmora_pyimport(module=json, as_=t1)\n        nonlocal t1\n",
             "def `g` declares `t1` nonlocal at line 5, so a managed import of `t1` in it would bind the enclosing "
             "def's `t1`: give the managed import another name, or move it out of `g`"),
        ]
        for source, message in cases:
            with self.subTest(source=source):
                a = Assembly()
                a.place(source)
                self.assert_schema_error(message, a.materialize)


class DefiniteBindingTest(HygieneTestCase):
    """A read in code that runs as it is reached goes to the alias only
    where the scope's own binding is bound on every path that reaches it;
    code that runs later only where the binding is bound at the end of its
    scope and never deleted; a read that finds only the managed import stays.
    Each template is composed behind `velmora_pyimport(module=json, as_=NAME)`
    and run beside its own code: equal, or refused where what Python finds
    there differs."""

    def test_where_a_binding_may_not_have_run(self):
        # managed name, code (OWN: a function of the template's own), the refusal
        cases = [
            ("os", "os = 1\nclass C:\n  while True:\n    try: pass\n    finally:\n      if c: break\n"
                   "      os = 2\n  y = os\nc = True\nr = C.y\n", class_read("C", "os", 9)),
            ("os", "os = 1\nc = False\nclass C:\n  c and (os := 2)\n  y = os\nr = C.y\n", class_read("C", "os", 6)),
            ("len", "[(len := OWN) for _ in '']\nr = len('ab')\n", managed_or_own("len", 3, 2)),
            ("len", "g = ((len := OWN) for _ in 'a')\nr = len('ab')\n", managed_or_own("len", 3, 2)),
            ("len", "len = OWN\ng = (len(x) for x in ['ab'])\ndel len\nr = list(g)\n", later_read("len", 3)),
            ("os", "os = 1\nc = False\nclass C:\n  type X = os\n  if c: os = 2\nr = C.X.__value__\n",
             class_read("C", "os", 5)),
            ("__file__", "__file__ = 'own'\ndel __file__\nr = __file__\n",
             "`__file__` at line 4 is read where the module may not have bound it, so Python finds the module's own "
             "`__file__` there, which no alias of the template's own `__file__` can stand for: bind `__file__` before "
             "that read, or give the managed import of `__file__` another name"),
            # A module binds a builtin's name only on some platforms, and its defs read it.
            ("len", "import sys\nif sys.maxsize < 0: len = OWN\ndef f(): return len('ab')\nr = f()\n",
             managed_or_own("len", 4, 3, later=True)),
            ("len", "len = OWN\ndef f():\n  global len\n  del len\ndef g(): return len('ab')\nr = g()\n",
             later_read("len", 6)),
        ]
        # Code that runs later may run wherever the module's code stops or
        # waits: in a loop it never leaves, where an exception leaves it (a
        # caller catches it, then calls the module's defs), never at an end
        # no path reaches.
        pick = "import os\ndef pick(a, b):\n  return max(a, b)\nif os.environ.get('NEVER_SET'):\n  max = OWN\n"
        for ending in ["while True:\n  print(pick(1, 2))\n",
                       "raise SystemExit\n",
                       "try:\n  raise RuntimeError('stop')\nexcept RuntimeError:\n  raise\n",
                       "try:\n  while True: pick(1, 2)\nexcept KeyboardInterrupt:\n  raise\nmax = OWN\n",
                       "try:\n  raise RuntimeError('stop')\nfinally:\n  print('done')\n",
                       "assert not os.environ.get('NEVER_SET'), 'stop'\nmax = OWN\n"]:
            cases.append(("max", pick + ending, managed_or_own("max", 4, 6, later=True)))
        cases.append(("max", "def pick(a, b):\n  return max(a, b)\ntry:\n  raise RuntimeError('stop')\n"
                             "except* RuntimeError:\n  max = OWN\ndel max\n", managed_or_own("max", 3, 7, later=True)))
        # A class's lazily evaluated parts, where its body never ends.
        cases.append(("os", "os = 1\nc = False\nclass C:\n  type A = os\n  if c: os = 2\n  raise KeyError\n",
                      class_read("C", "os", 5)))
        # A def made in a try or with body the exception then leaves: it
        # exists, and may be called, from there on, where the managed import
        # still holds the name.
        for opening, line in [("try:\n", 3), ("import contextlib\nwith contextlib.suppress(KeyError):\n", 4)]:
            cases.append(("len", opening + "  def f(): return len('ab')\n  raise KeyError\n"
                          + ("except KeyError: pass\n" if opening == "try:\n" else "")
                          + "len = OWN\nr = f()\n", managed_or_own("len", line, 6, later=True)))
        # A `del` that may delete the managed import: where the own binding
        # may not have run, or in a def that may be called before it runs.
        cases.append(("codec", "if __import__('sys').maxsize < 0:\n  codec = 1\ndel codec\n",
                      deletes_managed("codec", 4)))
        cases.append(("len", "try:\n  def _d():\n    global len\n    del len\n  raise KeyError\nexcept KeyError: pass\n"
                             "len = OWN\n_d()\nr = len('ab')\n", deletes_managed("len", 5)))
        cases.append(("x", "if __import__('sys').maxsize < 0:\n  x = 1\nx += 2\n", updates_managed("x", 4)))
        # The class binds `xx` from the alias before the update runs, and
        # keeps it where the handler swallows what the update raises.
        cases.append(("xx", "xx = None\nclass K:\n  try:\n    xx += 1\n  except TypeError:\n    pass\n"
                            "r = hasattr(K, 'xx')\n",
                      "class `K` updates `xx` at line 5, reading a binding that moves to an alias out of the way of "
                      "the managed import of `xx` into a binding of its own, where what the update raises may be "
                      "caught and the class go on without that binding: write the update as `xx = xx + ...`, which "
                      "reads and binds apart"))
        # A class's names are its attributes, found by their spelling: a
        # class that holds the managed import and binds that name itself is
        # refused, whatever its code then does with its binding.
        for deletion in ["  del len\n", "  try: raise KeyError\n  except KeyError as len: pass\n"]:
            for read in ["  r = len\n", "  type A = len\n"]:
                cases.append(("", "class C:\n  velmora_pyimport(module=json, as_=len)\n  len = OWN\n" + deletion + read,
                              class_attribute("C", "len", 3, 2)))
        # `super()` reads the def's first parameter's slot by its place, which
        # holds the managed import, and on one path here the def's own `self`.
        cases.append(("", "class C:\n  def __init__(self):\n    velmora_pyimport(module=json, as_=self)\n"
                          "    if __import__('sys').maxsize < 0:\n      self = C()\n    super().__init__()\nr = C()\n",
                      "def `__init__` calls `super()` at line 6, which reads the def's first parameter `self` by its "
                      "place, where it may hold the def's own `self`, which moves to an alias out of the way of the "
                      "managed import of `self`: pass `super` its arguments, or give the managed import of `self` "
                      "another name"))
        for name, code, message in cases:
            with self.subTest(code=code):
                marker = f"velmora_pyimport(module=json, as_={name})\n" if name else ""
                self.assert_refused(marker + code.replace("OWN", OWN), message)

    def test_where_the_binding_has_run_or_nothing_depends_on_it(self):
        # managed name (empty: the marker is in the code), code (OWN: a
        # function of the template's own)
        cases = [
            # Bindings that never run: the read finds the managed import alone.
            ("len", "while True:\n  try: pass\n  finally:\n    if True: break\n    len = OWN\nr = len\n"),
            ("len", "False and (len := OWN)\nr = len\n"),
            ("len", "(len := OWN) if False else 0\nr = len\n"),
            ("len", "class C:\n  global len\n  if False: len = OWN\nr = len\n"),
            ("__file__", "x = __file__\n__file__ = 'own'\nr = x\n"),
            # `super()` finds the managed import in the parameter's slot, as
            # its own code does: nothing there moves.
            ("", "class C:\n  def m(self):\n    velmora_pyimport(module=json, as_=self)\n    try:\n"
                 "      return super().__repr__()\n    except TypeError as error:\n      return str(error)\n"
                 "r = C().m()\n"),
            ("os", "os = int\nclass C:\n  os = str\n  del os\n  def m[T: os](self): pass\n"
                   "r = C.m.__type_params__[0].__bound__\n"),
            ("__module__", "__module__ = 'own'\nclass C: m = __module__\nr = C.m\n"),
            ("len", "n = 0\nwhile n < 2: n += 1\nelse: len = OWN\nr = len('ab')\n"),
            ("len", "while (len := OWN) is None: pass\nr = len('ab')\n"),
            ("len", "try: len = OWN\nexcept Exception: raise\nr = len('ab')\n"),
            ("len", "import contextlib\nwith contextlib.nullcontext(OWN) as len: pass\nr = len('ab')\n"),
            ("os", "import contextlib\nos = 1\nclass C:\n  with contextlib.nullcontext(2) as os: pass\n  y = os\n"
                   "r = C.y\n"),
            ("len", "g = (len(s) for s in ['ab'])\nlen = OWN\nr = list(g)\n"),
            ("len", "while True:\n  try: break\n  finally: len = OWN\nr = len('ab')\n"),
            ("len", "match 1:\n  case 1: len = OWN\n  case _: len = OWN\nr = len('ab')\n"),
            ("len", "def f(): return len('ab')\nif True:\n  len = OWN\nelse:\n  raise SystemExit\nr = f()\n"),
            # An arm a constant test never takes, and code made where no code
            # runs, never run.
            ("len", "len = OWN\nif 0:\n  del len\ndef f(): return len('ab')\nr = f()\n"),
            ("os", "os = 1\nclass C:\n  while True:\n    try: pass\n    finally:\n      if True: break\n"
                   "      os = 2\n  y = os\nr = C.y\n"),
            ("os", "os = 1\nclass C:\n  False and (os := 2)\n  y = os\nr = C.y\n"),
            ("os", "os = 1\nclass C:\n  type X = os\n  if False: os = 2\nr = C.X.__value__\n"),
            ("len", "import sys\nif sys.maxsize < 0: len = OWN\nwhile True:\n  break\nelse:\n"
                    "  def f(): return len('ab')\nr = 'f' in dir()\n"),
            # Inside code that runs later, a loop whose `else` always jumps
            # and that no `break` leaves never completes: what follows it
            # never runs.
            ("len", "len = OWN\ndef g():\n  for _ in ():\n    pass\n  else:\n    return\n  def _d():\n    global len\n"
                    "    del len\nr = len('ab')\n"),
            ("len", "len = OWN\ndef g():\n  while g:\n    pass\n  else:\n    return\n  def _d():\n    global len\n"
                    "    del len\nr = len('ab')\n"),
            # A def made in a run of a loop that leaves it is not there in
            # the next run.
            ("len", "len = OWN\nfor i in 'ab':\n  r = len('ab')\n  def _d():\n    global len\n    del len\n  break\n"),
            ("len", "import sys\nif sys.maxsize < 0: len = OWN\nif False:\n  for _ in 'a':\n    def f(): return len('ab')\n"
                    "  try: pass\n  finally: g = [lambda: len('ab') for _ in 'a']\nr = 'f' in dir()\n"),
            # Where the code stops or waits with the name bound, or before
            # the code that reads it later is made.
            ("len", "len = OWN\ndef f(): return len('ab')\ntry:\n  while True:\n    r = f()\n    raise KeyError\n"
                    "except KeyError: pass\n"),
            ("len", "import sys\nif sys.maxsize < 0: raise ImportError\nlen = OWN\ndef f(): return len('ab')\nr = f()\n"),
            ("len", "def f(): return len('ab')\ntry:\n  raise KeyError\nexcept:\n  pass\nlen = OWN\nr = f()\n"),
            # An irrefutable capture binds before its guard runs, and stays
            # bound where the guard fails.
            ("len", "match 3:\n  case len if len > 5: pass\nr = len\n"),
            ("len", "match OWN:\n  case [x]: len = x\n  case len if False: pass\nr = len('ab')\n"),
            # Tests CPython folds into constants take one arm only.
            ("len", "if not 0: len = OWN\nr = len('ab')\n"),
            ("len", "while not None:\n  len = OWN\n  break\nr = len('ab')\n"),
            ("len", "if -1: len = OWN\nr = len('ab')\n"),
            ("len", "if (): pass\nelse: len = OWN\nr = len('ab')\n"),
            ("len", "(len := OWN) if +1.5 else 0\nr = len('ab')\n"),
            ("len", "not () and (len := OWN)\nr = len('ab')\n"),
            # A handler is tried once the types before it did not match.
            ("len", "try:\n  raise KeyError\nexcept (len := OWN) and ValueError:\n  pass\nexcept KeyError:\n"
                    "  r = len('ab')\n"),
        ]
        for name, code in cases:
            with self.subTest(code=code):
                marker = f"velmora_pyimport(module=json, as_={name})\n" if name else ""
                self.assert_runs_as_its_own_code(marker + code.replace("OWN", OWN), name)

    def test_a_def_scope_that_never_ends_normally(self):
        # A closure called from its def's endless loop reads the def's own
        # binding, alias or not: unbound there, it fails alike. Where the
        # managed import may still hold the name there, it is refused.
        code = ("import os\ndef main():\n  velmora_pyimport(module=json, as_=max)\n  def pick(a, b):\n"
                "    return max(a, b)\n  max = OWN\n  del max\n  if os.environ.get('NEVER_SET'):\n    max = OWN\n"
                "  while True:\n    pick(1, 2)\ntry:\n  main()\nexcept NameError as error:\n"
                "  r = type(error).__name__\n")
        code = code.replace("OWN", OWN)
        self.assertEqual(composed(code)["r"], "NameError")
        self.assert_runs_as_its_own_code(code)
        self.assert_refused(code.replace(f"  max = {OWN}\n  del max\n", ""),
                            managed_or_own("max", 5, 7, 3, later=True))

    def test_annotations_that_never_run_are_no_reads(self):
        # Under the future import every annotation is text; in a def's body
        # an annotated assignment's annotation is never evaluated.
        for code in ["from __future__ import annotations\nvelmora_pyimport(module=json, as_=len)\nx: len = 1\n"
                     "len = OWN\nr = len('ab')\n",
                     "velmora_pyimport(module=json, as_=len)\ndef f():\n  x: len = 1\n  return x\nlen = OWN\n"
                     "r = f(), len('ab')\n"]:
            with self.subTest(code=code):
                self.assert_runs_as_its_own_code(code.replace("OWN", OWN), "len")


def builtin_read_template(name):
    """A template that reads `name` at module level after deleting its own
    binding, past the managed import: it finds the builtin, where `name` is
    one (refused at line 4), or nothing, a NameError either way (composed)."""
    return f"velmora_pyimport(module=json, as_={name})\n{name} = 1\ndel {name}\nr = {name}\n"


def assignable(name):
    """Whether code may bind `name` (no keyword, not `__debug__`)."""
    try:
        compile(f"{name} = 1", "<name>", "exec")
    except SyntaxError:
        return False
    return True


def builtin_read_outcome(name):
    """Whether the template that reads the name `name` first composes or is refused."""
    a = Assembly()
    a.place(builtin_read_template(name))
    try:
        a.materialize()
    except ValueError:
        return "refused"
    return "composed"


def read_after_del(name):
    """A template whose read finds what lies behind the module's own binding,
    deleted before it: the builtin `name` where there is one, which no alias
    keeps (refused), else nothing, as the alias finds (composed)."""
    return f"velmora_pyimport(module=json, as_={name})\n{name} = 1\ndel {name}\nr = {name}\n"


def read_after_del_outcome(name, frame_builtins=None):
    """"composed", or the type and text of the error, where the template that
    reads `name` after deleting it is materialized by code whose builtins
    are `frame_builtins` (None: this module's)."""
    a = Assembly()
    a.place(read_after_del(name))
    namespace = {"m": native.assembly_state_materialize_to_python_ast, "e": a.engine, "s": a.state}
    if frame_builtins is not None:
        namespace["__builtins__"] = frame_builtins
    try:
        exec("m(e, s, {})", namespace)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "composed"


def unknown_builtins(name):
    return (f"RuntimeError: whether `{name}` is a builtin cannot be told: the interpreter's builtins are out of "
            "reach, as neither the code that imported _velmora_native_engine nor the code that calls it runs with "
            "builtins that hold a function of the `builtins` module (or the interpreter is ending); call it from "
            "code that does")


# The module is made by code whose builtins are those named by the first
# argument: through an import statement (which CPython 3.13 lets such code
# make), or by the extension's exec slot run from that code itself, as a
# loader may. The program has added `velmora_added_builtin` to its builtins.
# Prints, for callers with the program's builtins and with none, the outcome
# of each name's read after its deletion.
MADE_UNDER_OTHER_BUILTINS = r"""
import _imp, builtins, collections.abc, importlib.util, json, sys
sys.path[:0] = [sys.argv[1]]
builtins.velmora_added_builtin = 1

class Names(collections.abc.Mapping):
    def __getitem__(self, key):
        return builtins.__dict__[key]
    def __iter__(self):
        return iter(builtins.__dict__)
    def __len__(self):
        return len(builtins.__dict__)

how, made_under = sys.argv[2], {"a mapping": Names(), "an int": 5, "an empty dict": {},
                                "a dict of __import__ alone": {"__import__": __import__}}[sys.argv[3]]
if how == "import":
    exec("import _velmora_native_engine", {"__builtins__": made_under})
else:
    namespace = {"__builtins__": made_under, "_imp": _imp, "spec": importlib.util.find_spec("_velmora_native_engine")}
    exec("module = _imp.create_dynamic(spec)\n_imp.exec_dynamic(module)\n", namespace)
    sys.modules["_velmora_native_engine"] = namespace["module"]
from test_hygiene import read_after_del_outcome
names = ["velmora_added_builtin", "velmora_not_a_builtin", "len"]
print(json.dumps({caller: [read_after_del_outcome(name, frame_builtins) for name in names]
                  for caller, frame_builtins in [("the program's", None), ("none", {})]}))
"""


IMPORTED_UNDER_OTHER_BUILTINS = """
import builtins
builtins.velmora_added_builtin = 1
exec("import _velmora_native_engine", {"__builtins__": {"__import__": __import__}})
from test_hygiene import builtin_read_outcome
print(builtin_read_outcome("velmora_added_builtin"), end="")
"""


SUB_INTERPRETER_OUTCOMES = """
import builtins, os, sys
sys.path[:0] = {path!r}
from test_hygiene import builtin_read_outcome
builtins.velmora_sub_only = 1
os.write({fd}, " ".join(builtin_read_outcome(name) for name in ("velmora_main_only", "velmora_sub_only")).encode())
"""


class BuiltinsMapping(collections.abc.Mapping):
    def __init__(self, names):
        self.names = names

    def __getitem__(self, key):
        return self.names[key]

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)


class HashesLike:
    """A key with the hash of `text`, which raises when compared while armed."""

    def __init__(self, text):
        self.text = text
        self.armed = False

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.armed:
            raise AssertionError("compared")
        return NotImplemented


class BuiltinsOfTheInterpreterTest(HygieneTestCase):
    """Which names are builtins is the interpreter's answer, not the calling
    frame's: the composed module runs beside the interpreter's builtins, and
    under 3.12 or 3.13 alike."""

    def test_the_callers_builtins_change_nothing(self):
        a = Assembly()
        a.place(builtin_read_template("len"))
        refusal = builtin_read("len", 4)
        self.assert_schema_error(refusal, a.materialize)
        for frame_builtins in [types.MappingProxyType(builtins.__dict__), BuiltinsMapping(builtins.__dict__), 5, {},
                               {"len": len}]:
            with self.subTest(frame_builtins=type(frame_builtins).__name__):
                namespace = {"m": native.assembly_state_materialize_to_python_ast, "e": a.engine, "s": a.state,
                             "__builtins__": frame_builtins}
                self.assert_schema_error(refusal, exec, "m(e, s, {})", namespace)

    def test_every_builtin_counts_whatever_the_module_table_holds(self):
        # In place of the `builtins` module, an int: the names of CPython
        # 3.12 and 3.13 count still.
        names = [name for name in dir(builtins) if name.isidentifier() and assignable(name)]
        outcomes = {}
        module = sys.modules["builtins"]
        sys.modules["builtins"] = 5
        try:
            for name in names:
                a = Assembly()
                a.place(builtin_read_template(name))
                try:
                    a.materialize()
                    outcomes[name] = "composed"
                except ValueError as error:
                    outcomes[name] = str(error)
        finally:
            sys.modules["builtins"] = module
        self.assertGreater(len(names), 150)
        for name in names:
            self.assertEqual(outcomes[name], schema_error(builtin_read(name, 4)), name)

    def test_a_module_put_in_place_of_builtins_changes_nothing(self):
        # The interpreter holds a name the stand-in lacks, or the stand-in
        # one the interpreter's builtins lack: the answer is the interpreter's.
        builtins.velmora_added_builtin = 1
        stand_in = types.ModuleType("builtins")
        stand_in.velmora_stand_in_only = 1
        module = sys.modules["builtins"]
        sys.modules["builtins"] = stand_in
        try:
            for name, refused in [("velmora_added_builtin", True), ("velmora_stand_in_only", False)]:
                with self.subTest(name=name):
                    a = Assembly()
                    a.place(builtin_read_template(name))
                    if refused:
                        self.assert_schema_error(builtin_read(name, 4), a.materialize)
                    else:
                        a.materialize()
        finally:
            sys.modules["builtins"] = module
            del builtins.velmora_added_builtin

    def test_the_builtins_of_the_code_that_imports_the_module_change_nothing(self):
        # The module is imported first by code whose builtins lack a name the
        # interpreter's hold.
        proc = subprocess.run([sys.executable, "-c", IMPORTED_UNDER_OTHER_BUILTINS],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                  [os.path.dirname(native.__file__), os.path.dirname(os.path.abspath(__file__))])),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr[-2000:]), (0, ""))
        self.assertEqual(proc.stdout, "refused")

    def test_a_name_the_program_adds_is_the_interpreters_answer_not_the_callers(self):
        # The interpreter's builtins hold `velmora_added_builtin`, none of the
        # callers' do; only callers' hold `velmora_callers_only`.
        builtins.velmora_added_builtin = 1
        try:
            for frame_builtins in [{}, 5, BuiltinsMapping({"velmora_callers_only": 1}),
                                   {"len": len, "velmora_callers_only": 1}]:
                with self.subTest(frame_builtins=frame_builtins):
                    self.assertEqual(read_after_del_outcome("velmora_added_builtin", frame_builtins),
                                     "ValueError: " + schema_error(builtin_read("velmora_added_builtin", 4)))
                    self.assertEqual(read_after_del_outcome("velmora_callers_only", frame_builtins), "composed")
        finally:
            del builtins.velmora_added_builtin

    def test_a_module_made_where_the_builtins_lead_nowhere(self):
        # Where the code that made the module had builtins that hold no
        # function of the `builtins` module, the caller's lead to the
        # interpreter's; where the caller's do not either, a name outside
        # CPython's builtins is refused, not guessed.
        tests = os.path.dirname(os.path.abspath(__file__))
        added, other = "velmora_added_builtin", "velmora_not_a_builtin"
        answered = ["ValueError: " + schema_error(builtin_read(added, 4)), "composed",
                    "ValueError: " + schema_error(builtin_read("len", 4))]
        unknown = [unknown_builtins(added), unknown_builtins(other), answered[2]]
        cases = [("exec slot", "a mapping", unknown), ("exec slot", "an int", unknown),
                 ("exec slot", "an empty dict", unknown), ("exec slot", "a dict of __import__ alone", answered)]
        if sys.version_info >= (3, 13):
            # The import system's frames run the exec slot, with the interpreter's builtins.
            cases.append(("import", "a mapping", answered))
        for how, made_under, by_callers_without_builtins in cases:
            with self.subTest(how=how, made_under=made_under):
                proc = subprocess.run([sys.executable, "-c", MADE_UNDER_OTHER_BUILTINS, tests, how, made_under],
                                      env=dict(os.environ, PYTHONPATH=os.path.dirname(native.__file__)),
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual((proc.returncode, proc.stderr[-2000:]), (0, ""))
                self.assertEqual(json.loads(proc.stdout),
                                 {"the program's": answered, "none": by_callers_without_builtins})

    @unittest.skipUnless(hasattr(_testcapi, "run_in_subinterp"), "needs _testcapi.run_in_subinterp")
    def test_each_sub_interpreter_asks_its_own_builtins(self):
        # Each interpreter adds a name to its builtins that the other's lack.
        read, write = os.pipe()
        code = SUB_INTERPRETER_OUTCOMES.format(path=[os.path.dirname(native.__file__), os.path.dirname(__file__)],
                                               fd=write)
        builtins.velmora_main_only = 1
        try:
            self.assertEqual(_testcapi.run_in_subinterp(code), 0)
            os.close(write)
            with os.fdopen(read) as pipe:
                in_sub_interpreter = pipe.read()
            in_main = [builtin_read_outcome(name) for name in ("velmora_main_only", "velmora_sub_only")]
        finally:
            del builtins.velmora_main_only
        self.assertEqual(in_main, ["refused", "composed"])
        self.assertEqual(in_sub_interpreter, "composed refused")

    def test_a_name_only_3_13_makes_a_builtin_counts_under_3_12(self):
        a = Assembly()
        a.place(builtin_read_template("PythonFinalizationError"))
        self.assert_schema_error(builtin_read("PythonFinalizationError", 4), a.materialize)

    def test_names_a_program_adds_to_builtins_count(self):
        name = "velmora_added_builtin"
        a = Assembly()
        a.place(builtin_read_template(name))
        hostile = HashesLike(name)
        builtins.__dict__[hostile] = 1  # first, so that a lookup of the name meets it first
        builtins.velmora_added_builtin = 1
        try:
            hostile.armed = True
            self.assert_schema_error(builtin_read(name, 4), a.materialize)
        finally:
            hostile.armed = False
            del builtins.velmora_added_builtin
            del builtins.__dict__[hostile]
        a.materialize()


def stdlib_files():
    """A fixed sample of the standard library: closures, classes, generics,
    comprehensions and `global` all occur in it."""
    stdlib = sysconfig.get_paths()["stdlib"]
    names = ["argparse.py", "functools.py", "dataclasses.py", "typing.py", "enum.py", "inspect.py",
             "tokenize.py", "textwrap.py", "shutil.py", "locale.py", "gettext.py", "random.py",
             "json/decoder.py", "collections/__init__.py", "logging/__init__.py", "email/utils.py"]
    return [os.path.join(stdlib, name) for name in names]


def star_import(source):
    """Whether a module imports `*` from another."""
    return any(isinstance(node, ast.ImportFrom) and node.names[0].name == "*" for node in ast.walk(ast.parse(source)))


def scope_tables(table):
    """Every symbol table below `table` (itself included), in a fixed order."""
    yield table
    for child in table.get_children():
        yield from scope_tables(child)


def mangled(identifier, class_name):
    """`identifier` as Python spells it inside class `class_name`."""
    stripped = class_name.lstrip("_")
    if not stripped or not identifier.startswith("__") or identifier.endswith("__") or "." in identifier:
        return identifier
    return f"_{stripped}{identifier}"


def scope_table_names(table, class_name=""):
    """The names of scope_tables(table) as Python spells them (a def or class
    with a private name is named unmangled by its table)."""
    yield mangled(table.get_name(), class_name)
    inner = table.get_name() if table.get_type() == "class" else class_name
    for child in table.get_children():
        yield from scope_table_names(child, inner)


def symbol_flags(symbol):
    return (symbol.is_referenced(), symbol.is_imported(), symbol.is_parameter(), symbol.is_global(),
            symbol.is_declared_global(), symbol.is_local(), symbol.is_annotated(), symbol.is_free(),
            symbol.is_assigned(), symbol.is_nonlocal(), symbol.is_namespace())


def without_namespace(flags):
    """A symbol's flags but whether it names a nested scope: `symtable` tells
    that by a child table of the symbol's name, and the table of a def or class
    with a private name is named unmangled (`__cast`) while its symbol is
    mangled (`_UserList__cast`); a class that moves writes that name out in its
    mangled form, which then names the table as well."""
    return flags[:-1]


def means_module_binding(table, symbol):
    """Whether a name of this table is the module's: at module level, or
    global (declared, or free and found at module level) elsewhere."""
    return table.get_type() == "module" or symbol.is_global()


def identifiers(tree):
    """Every name a tree binds or reads."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            yield node.id
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield node.name
        elif isinstance(node, ast.alias):
            yield node.asname or node.name.partition(".")[0]
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            yield from node.names


def non_scope_names(tree):
    """Attribute names (as Python spells them: mangled inside a class) and
    keyword names, in order."""
    found = []

    def visit(node, class_name):
        if isinstance(node, ast.Attribute):
            found.append(mangled(node.attr, class_name))
        elif isinstance(node, ast.keyword):
            found.append(node.arg)
        for field, value in ast.iter_fields(node):
            inner = node.name if isinstance(node, ast.ClassDef) and field == "body" else class_name
            for child in value if isinstance(value, list) else [value]:
                if isinstance(child, ast.AST):
                    visit(child, inner)

    visit(tree, "")
    return found


def class_scope_nodes(node):
    """The nodes of a statement a class body itself runs: not the bodies of
    nested defs, lambdas, classes, nor comprehensions past their first iterable."""
    yield node
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        children = [*node.decorator_list, *node.args.defaults, *node.args.kw_defaults]
    elif isinstance(node, ast.ClassDef):
        children = [*node.decorator_list, *node.bases, *node.keywords]
    elif isinstance(node, ast.Lambda):
        children = [*node.args.defaults, *node.args.kw_defaults]
    elif isinstance(node, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
        children = [node.generators[0].iter]
    else:
        children = list(ast.iter_child_nodes(node))
    for child in children:
        if child is not None:
            yield from class_scope_nodes(child)


def class_reads(tree):
    """Per line of a class statement: the names its body binds and reads
    before the statement that first binds them (the module's bindings), and
    those it reads after."""
    reads = {}
    for klass in ast.walk(tree):
        if not isinstance(klass, ast.ClassDef):
            continue
        # A bare annotation makes the name the class's in its table, but binds
        # nothing: reads after it still find the module's binding.
        bound, annotated, early, late = set(), set(), set(), set()
        for statement in klass.body:
            nodes = list(class_scope_nodes(statement))
            for node in nodes:
                if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
                    (late if node.id in bound else early).add(node.id)
            bare = [node.target for node in nodes if isinstance(node, ast.AnnAssign) and node.value is None]
            for node in nodes:
                if any(node is target for target in bare):
                    annotated.add(node.id)
                elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                    bound.add(node.id)
                elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    bound.add(node.name)
                elif isinstance(node, ast.alias):
                    bound.add(node.asname or node.name.partition(".")[0])
        reads[klass.lineno] = (early & (bound | annotated), late)
    return reads


# How a class body's read of a module-level name shows in its table.
global_read = symtable.symtable("class C:\n    x\n", "<probe>", "exec").get_children()[0].lookup("x")


@unittest.skipIf(sys.version_info[:2] != (3, 12), "the sample is read from the 3.12 standard library")
class CPythonScopesTest(HygieneTestCase):
    """Each module-level name of real code in turn is made to collide with a
    managed import. Against CPython's own symbol tables of the original and of
    the composed module: every table reads the alias exactly where the
    original read the module's binding (with the same flags), keeps the name
    where it meant something else, and nothing else changes."""

    def names_to_try(self, top, tree):
        # Module-level bindings that nested scopes also name: read there (the
        # name moves) or bound there as their own (it stays), two of each.
        # Comprehension variables are left out: CPython 3.12 inlines
        # comprehensions, and their variables then show in the enclosing
        # table as its own.
        iterated = {name.id for node in ast.walk(tree) if isinstance(node, ast.comprehension)
                    for name in ast.walk(node.target) if isinstance(name, ast.Name)}
        bound = {symbol.get_name() for symbol in top.get_symbols()
                 if symbol.is_assigned() or symbol.is_imported()} - iterated
        nested = [symbol for table in list(scope_tables(top))[1:] for symbol in table.get_symbols()]
        shadowed = sorted(bound & {symbol.get_name() for symbol in nested if symbol.is_local()})
        read = sorted(bound & {symbol.get_name() for symbol in nested if symbol.is_global()} - set(shadowed))
        chosen = [names[i] for names in (shadowed, read) for i in range(0, len(names), max(1, len(names) // 2))][:4]
        # And where Python looks the name up by its spelling: a class with
        # private names, and a name a class body reads before it binds it.
        private = sorted(node.name for node in tree.body if isinstance(node, ast.ClassDef) and any(
            isinstance(inner, ast.FunctionDef) and mangled(inner.name, node.name) != inner.name
            for inner in node.body))
        early = sorted(bound & set().union(*(early for early, _ in class_reads(tree).values())))
        return chosen + [names[0] for names in (private, early) if names and names[0] not in chosen]

    def test_renames_exactly_what_cpython_resolves_to_the_module(self):
        tried = refused = 0
        for path in stdlib_files():
            with open(path, encoding="utf-8") as file:
                source = file.read()
            original = symtable.symtable(source, path, "exec")
            for name in self.names_to_try(original, ast.parse(source)):
                with self.subTest(path=path, name=name):
                    a = Assembly()
                    a.place(f"velmora_pyimport(module=velmora_probe, as_={name})\n" + source)
                    if star_import(source):
                        # What the star import binds only running tells.
                        with self.assertRaisesRegex(ValueError, r"^native schema error: `from \S+ import \*` at line"):
                            a.materialize()
                        refused += 1
                        continue
                    try:
                        module = a.materialize()
                    except ValueError as error:
                        # Where the module binds the name on some paths only, a
                        # read or `del` after them may meet the managed import.
                        meets = re.match(rf"native schema error: `(?:del )?{name}` at line (\d+) (?:runs later, when "
                                         r"it )?may (?:find|delete) the managed import of line 1\b", str(error))
                        self.assertIsNotNone(meets, str(error))
                        self.assertIn(name, source.splitlines()[int(meets[1]) - 2])
                        refused += 1
                        continue
                    compile(module, path, "exec")
                    text = ast.unparse(module)
                    aliases = sorted({identifier for identifier in identifiers(module)
                                      if identifier.startswith(name + ALIAS)})
                    self.assertEqual(len(aliases), 1, aliases)
                    self.assert_same_scopes(original, symtable.symtable(text, path, "exec"), name, aliases[0],
                                            class_reads(ast.parse(source)))
                    self.assertEqual(non_scope_names(module), non_scope_names(ast.parse(source)))
                    tried += 1
        self.assertGreater(tried, 30)
        self.assertGreater(refused, 0)

    def assert_same_scopes(self, original, composed_table, name, alias, class_reads):
        pairs = zip(scope_tables(original), scope_table_names(original), scope_tables(composed_table),
                    scope_table_names(composed_table), strict=True)
        for before, before_name, after, after_name in pairs:
            where = f"{before.get_type()} {before.get_name()} at line {before.get_lineno()}"
            # A def or class keeps its name, or moves with its binding (which
            # the enclosing table tells); a class that moves keeps the private
            # names its old name mangled.
            renamed = before_name == name and after_name == alias
            self.assertEqual((before.get_type(), before_name), (after.get_type(), name if renamed else after_name))
            expected = {symbol.get_name(): symbol_flags(symbol) for symbol in before.get_symbols()}
            got = {symbol.get_name(): symbol_flags(symbol) for symbol in after.get_symbols()}
            if name in expected and means_module_binding(before, before.lookup(name)):
                expected[alias] = expected.pop(name)
            if before.get_type() == "module":
                got.pop(name)  # the managed import's
                expected.pop("velmora_probe", None)
            if before.get_type() == "class" and name in expected and not means_module_binding(before, before.lookup(name)):
                # A class body finds a name it binds in the module's globals
                # until it binds it: those reads moved to the alias.
                early, late = (name in names for names in class_reads[before.get_lineno()])
                if early:
                    self.assertEqual(got.pop(alias), symbol_flags(global_read), where)
                    expected[name] = (late, *expected[name][1:])
            if renamed and before.get_type() == "class":
                private = f"_{name.lstrip('_')}__"
                for symbols in (expected, got):
                    for symbol in [symbol for symbol in symbols if symbol.startswith(private)]:
                        symbols[symbol] = without_namespace(symbols[symbol])
            self.assertEqual(got, expected, where)


if __name__ == "__main__":
    unittest.main()
