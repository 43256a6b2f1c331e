"""Hygiene of managed imports follows Python's scopes: a template's own
binding of a name a managed import binds moves to an alias with exactly the
uses that mean it, so the composed module runs as the template's code did
while the managed name stays bound to what the managed import binds. CPython's
`symtable` is the oracle on real code."""

import ast
import json
import os
import symtable
import sys
import sysconfig
import unittest

from materialize_support import Assembly, MaterializeTestCase

ALIAS = "__velmora_scoped_"


def composed(source):
    """The module one template composes into, compiled and run: its namespace."""
    a = Assembly()
    a.place(source)
    namespace = {}
    exec(compile(a.materialize(), "<composition>", "exec"), namespace)
    return namespace


class OwnCodeRunsAsWrittenTest(MaterializeTestCase):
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
            (json_as_os, "if True:\n    for os in [1]: pass\nr = os\n", "os", json, 1),
            (json_as_os, "import contextlib\nwhile True:\n    with contextlib.nullcontext(4) as os: break\nr = os\n",
             "os", json, 4),
            (json_as_os, "try:\n    raise KeyError\nexcept KeyError as os:\n    r = type(os).__name__\n", "os", json,
             "KeyError"),
            (json_as_os, "match [3]:\n    case [os]: pass\nr = os\n", "os", json, 3),
            (json_as_os, "[os := 5 for _ in 'a']\nr = os\n", "os", json, 5),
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
        ]
        for managed, own, name, bound, value in cases:
            with self.subTest(managed=managed, own=own):
                namespace = composed(f"velmora_pyimport({managed})\n" + own)
                self.assertIs(namespace[name], bound)
                self.assertEqual(namespace["r"], value)

    def test_a_managed_import_in_a_function_acts_on_its_scope(self):
        # Inside the function the managed name is a local: read back by its
        # text, which no rename touches. A parameter is the function's own.
        cases = [
            ("os = 'module'\n"
             "def f():\n"
             "    velmora_pyimport(module=json, as_=os)\n"
             "    if True:\n"
             "        os = 1\n"
             "    def g(): return os\n"
             "    return g(), locals()['os']\n"
             "r = f(), os\n", ((1, json), "module")),
            ("def f(os):\n"
             "    velmora_pyimport(module=json, as_=os)\n"
             "    return os, locals()['os']\n"
             "r = f(3)\n", (3, json)),
        ]
        for source, value in cases:
            with self.subTest(source=source):
                self.assertEqual(composed(source)["r"], value)


def stdlib_files():
    """A fixed sample of the standard library: closures, classes, generics,
    comprehensions and `global` all occur in it."""
    stdlib = sysconfig.get_paths()["stdlib"]
    names = ["argparse.py", "functools.py", "dataclasses.py", "typing.py", "enum.py", "inspect.py",
             "tokenize.py", "textwrap.py", "shutil.py", "locale.py", "gettext.py", "random.py",
             "json/decoder.py", "collections/__init__.py", "logging/__init__.py", "email/utils.py"]
    return [os.path.join(stdlib, name) for name in names]


def scope_tables(table):
    """Every symbol table below `table` (itself included), in a fixed order."""
    yield table
    for child in table.get_children():
        yield from scope_tables(child)


def symbol_flags(symbol):
    return (symbol.is_referenced(), symbol.is_imported(), symbol.is_parameter(), symbol.is_global(),
            symbol.is_declared_global(), symbol.is_local(), symbol.is_annotated(), symbol.is_free(),
            symbol.is_assigned(), symbol.is_namespace(), symbol.is_nonlocal())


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
    """Attribute names, keyword names and type parameter names, in walk order."""
    return [getattr(node, "attr", None) or getattr(node, "arg", None) for node in ast.walk(tree)
            if isinstance(node, (ast.Attribute, ast.keyword))]


@unittest.skipIf(sys.version_info[:2] != (3, 12), "the sample is read from the 3.12 standard library")
class CPythonScopesTest(MaterializeTestCase):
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
        return [names[i] for names in (shadowed, read) for i in range(0, len(names), max(1, len(names) // 2))][:4]

    def test_renames_exactly_what_cpython_resolves_to_the_module(self):
        tried = 0
        for path in stdlib_files():
            with open(path, encoding="utf-8") as file:
                source = file.read()
            if "from __future__" in source:
                continue  # the managed import would have to follow it
            original = symtable.symtable(source, path, "exec")
            for name in self.names_to_try(original, ast.parse(source)):
                with self.subTest(path=path, name=name):
                    a = Assembly()
                    a.place(f"velmora_pyimport(module=velmora_probe, as_={name})\n" + source)
                    module = a.materialize()
                    compile(module, path, "exec")
                    text = ast.unparse(module)
                    aliases = sorted({identifier for identifier in identifiers(module)
                                      if identifier.startswith(name + ALIAS)})
                    self.assertEqual(len(aliases), 1, aliases)
                    self.assert_same_scopes(original, symtable.symtable(text, path, "exec"), name, aliases[0])
                    self.assertEqual(non_scope_names(module), non_scope_names(ast.parse(source)))
                    tried += 1
        self.assertGreater(tried, 30)

    def assert_same_scopes(self, original, composed_table, name, alias):
        pairs = list(zip(scope_tables(original), scope_tables(composed_table), strict=True))
        for before, after in pairs:
            where = f"{before.get_type()} {before.get_name()} at line {before.get_lineno()}"
            # A def or class keeps its name, or moves with its binding (which
            # the enclosing table tells).
            renamed = before.get_name() == name and after.get_name() == alias
            self.assertEqual((before.get_type(), before.get_name()),
                             (after.get_type(), name if renamed else after.get_name()))
            expected = {symbol.get_name(): symbol_flags(symbol) for symbol in before.get_symbols()}
            got = {symbol.get_name(): symbol_flags(symbol) for symbol in after.get_symbols()}
            if name in expected and means_module_binding(before, before.lookup(name)):
                expected[alias] = expected.pop(name)
            if before.get_type() == "module":
                got.pop(name)  # the managed import's
                expected.pop("velmora_probe", None)
            self.assertEqual(got, expected, where)


if __name__ == "__main__":
    unittest.main()
