"""Conversion of parsed modules into Python `ast` objects: shapes, positions,
fresh instances, constants, counters and node counts."""

import ast
import builtins
import gc
import os
import sys
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
try:
    import _velmora_native_engine as engine
except ImportError:  # run directly from a checkout: use the default build
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import _velmora_native_engine as engine
sys.path.append(os.path.join(ROOT, "scripts"))

from ast_compare import (  # noqa: E402
    LOCATION_FIELDS, UNCOUNTED_BASES, as_running_python_parses, counted_classes, dump, without_positions)

# One snippet per construct the conversion treats on its own, plus the layouts
# that positions depend on (CR LF, non-ASCII text, continuation lines).
SNIPPETS = [
    "",
    "# only a comment\n",
    "x = 1",
    "x = y = 1; z = 2\n",
    "x: int\n(y): int = 1\na.b: c = 2\n",
    "x += 1\nx @= m\nx //= 2\nx **= 3\nx >>= 1\nx ^= 2\n",
    "del a, b[0], c.d\n",
    "import a.b.c as d, e\nfrom . import a as b\nfrom ..m import *\nfrom m import (x, y as z)\n",
    "def f():\n    global a, b\n    def g():\n        nonlocal a\n",
    "while c:\n    break\nelse:\n    continue\n",
    "for x, *y in z:\n    pass\nelse:\n    pass\n",
    "async def f():\n    async for a in b:\n        await a\n    async with a as b, c:\n        pass\n"
    "    return [x async for x in y]\n",
    "with a, b as c:\n    pass\nwith (a as b, c as d):\n    pass\n",
    "try:\n    pass\nexcept E as e:\n    raise\nexcept:\n    raise X from e\nelse:\n    pass\n"
    "finally:\n    pass\n",
    "try:\n    pass\nexcept* E as e:\n    pass\nexcept* (F, G):\n    pass\n",
    "assert x, 'message'\n",
    "def f(a, b=1, /, c=2, *rest, d, e=3, **kw) -> int:\n    return\n",
    "def f(value: int, *, key: str = 'k', **kw: dict):\n    yield\n    x = yield value\n    yield from g\n",
    "g = lambda: 0\nh = lambda a, /, b=1, *c, d, e=2, **f: (a, b)\n",
    "@dec\n@dec.attr(1, k=2)\nclass C(B, metaclass=M, **kw):\n    '''doc'''\n    x = 1\n",
    "def f[T: int, *Ts, **P](a: T) -> T:\n    pass\nclass C[T: (int, str), U]:\n    pass\n",
    "type X = int\ntype Y[T] = list[T]\n",
    "match command:\n"
    "    case [first, *others]:\n        pass\n"
    "    case {'k': v, **rest}:\n        pass\n"
    "    case Point(1, y=2) | Point(x=0):\n        pass\n"
    "    case None | True | False:\n        pass\n"
    "    case -1 | 1.5 | 2j | 'a' 'b' | b'x' | a.b:\n        pass\n"
    "    case (1, 2) as pair if pair:\n        pass\n"
    "    case _:\n        pass\n",
    "f'{value}' f'{value!r:>{width}}' f'{x=}' f'{x!a}{y!s}'\nf'{f\"{a}\"}'\nf'{x:{y}.{z}}'\n",
    "s = 'a' 'b'\nt = u'x'\nb = b'\\x00' b'y'\nr = r'\\n'\n",
    "n = (1.5, 2j, 0x1F, 0o17, 0b101, 1_000_000, 1e10, 10**40, 0.0, 1J)\n",
    "c = (True, False, None, ...)\n",
    "'\\ud800' '\\U0001f600'\n",
    "(yield)\n",
    "[x for x in y if x if not x]\n{x for x in y}\n{k: v for k, v in w}\n(x for x in y for z in x)\n",
    "if (n := len(a)) > 10:\n    pass\n",
    "a[1:2:3]; a[:, 1]; a[::]; a[*b]; a[1:]\n",
    "a, *b = c\n[d, e] = f\n(g.h, i[0]) = j\n",
    "a < b < c\nx is not y\na not in b\n",
    "not a; -a; ~a; +a\na and b or c\nx if y else z\n",
    "{**m, 'k': v}\n{1, 2}\n{}\n[]\n()\n",
    "f(x, *y, k=1, **z)\nf(**kwargs)\nf(a for a in b)\n",
    "if a:\n    pass\nelif b:\n    pass\nelse:\n    pass\n",
    "x = 1\r\ny = (1,\r\n     2)\r\nz = '''a\r\nb'''\r\n",
    "s = '\u00e9\u00e9'; t = s + '\U0001f600' + \u00e9t\u00e9\n",
    "x = 1 + \\\n    2\nif a:\n\tpass\n",
    "x = 1  # type: int\n",
    "def f():\n    return {**a, 'b': [*c, *d]}\n",
]


def emit_counters(source, policy="native"):
    stats = engine.bench_parse_convert(source, 1, None, policy)["emit_stats"]
    return stats["nodes_constructed"], stats["required_default_fields"], stats["location_fields"]


class ParityTest(unittest.TestCase):
    """Every construct converts to what CPython's own parser gives."""

    def test_native_policy_matches_ast_parse(self):
        for source in SNIPPETS:
            with self.subTest(source=source):
                expected = dump(ast.parse(source))
                self.assertEqual(dump(as_running_python_parses(engine.parse_module(source))), expected)
                copied = engine.compile_composable(source).copy_to_python_ast()
                self.assertEqual(dump(as_running_python_parses(copied)), expected)

    def test_fix_missing_policy_matches_fix_missing_locations(self):
        for source in SNIPPETS:
            with self.subTest(source=source):
                expected = dump(ast.fix_missing_locations(without_positions(ast.parse(source))))
                tree = engine.parse_module(source, None, "fix_missing")
                self.assertEqual(dump(as_running_python_parses(tree)), expected)

    def test_node_counts_match_converted_tree(self):
        for source in SNIPPETS:
            with self.subTest(source=source):
                module = engine.compile_composable(source)
                counts = module.node_counts()
                self.assertEqual(list(counts), sorted(counts))
                self.assertEqual(counts, dict(counted_classes(module.copy_to_python_ast())))

    def test_constant_values_and_types(self):
        tree = engine.parse_module("(True, 2j, 0xff, 1.5, b'x', ..., None, '\\ud800')")
        values = [elt.value for elt in tree.body[0].value.elts]
        self.assertEqual(values, [True, 2j, 255, 1.5, b"x", ..., None, "\ud800"])
        self.assertEqual([type(v) for v in values], [bool, complex, int, float, bytes, type(...), type(None), str])
        self.assertIs(values[0], True)

    def test_long_non_decimal_literals(self):
        for prefix, digit in (("0x", "f"), ("0o", "7"), ("0b", "1")):
            source = f"x = {prefix}{digit * 6000}\n"
            with self.subTest(prefix=prefix):
                self.assertEqual(engine.parse_module(source).body[0].value.value, ast.parse(source).body[0].value.value)
        # A decimal literal past the interpreter's digit limit is refused, as CPython refuses it.
        with self.assertRaises((ValueError, SyntaxError)):
            engine.parse_module("x = " + "7" * 5000)


class ConversionRulesTest(unittest.TestCase):
    def test_contexts_and_operators_are_fresh_instances(self):
        source = "a + b + c\nx = y = z\na < b < c\nnot a and b or c\ndel d\n"
        tree = engine.parse_module(source)
        instances = [node for node in ast.walk(tree) if isinstance(node, UNCOUNTED_BASES)]
        occurrences = [node for node in ast.walk(ast.parse(source)) if isinstance(node, UNCOUNTED_BASES)]
        self.assertEqual(len(instances), len(occurrences))
        self.assertEqual(len({id(node) for node in instances}), len(instances))
        for node in instances:
            self.assertFalse(any(hasattr(node, name) for name in LOCATION_FIELDS))

    def test_equal_identifiers_are_one_str(self):
        # As in CPython's own parser: a name that recurs is one object, not one per use.
        source = "value = value + 1\ndef value(value):\n    return value.value\n"
        for tree in (engine.parse_module(source), engine.compile_composable(source).copy_to_python_ast()):
            names = [node.id for node in ast.walk(tree) if isinstance(node, ast.Name)]
            names += [node.arg for node in ast.walk(tree) if isinstance(node, ast.arg)]
            names += [node.attr for node in ast.walk(tree) if isinstance(node, ast.Attribute)]
            names += [node.name for node in ast.walk(tree) if isinstance(node, ast.FunctionDef)]
            self.assertEqual(len(names), 6)
            self.assertEqual(len({id(name) for name in names}), 1)

    def test_shapes(self):
        def name(id, ctx):
            return ast.Name(id, ctx())

        cases = [
            ("from . import a as b", ast.ImportFrom(None, [ast.alias("a", "b")], 1)),
            ("from m import a", ast.ImportFrom("m", [ast.alias("a", None)], 0)),
            ("x: int", ast.AnnAssign(name("x", ast.Store), name("int", ast.Load), None, 1)),
            ("while c: pass", ast.While(name("c", ast.Load), [ast.Pass()], [])),
            ("type X = int", ast.TypeAlias(name("X", ast.Store), [], name("int", ast.Load))),
            ("try:\n    pass\nexcept:\n    pass\n",
             ast.Try([ast.Pass()], [ast.ExceptHandler(None, None, [ast.Pass()])], [], [])),
            ("def f[T: int, *Ts, **P](): pass",
             ast.FunctionDef("f", ast.arguments([], [], None, [], [], None, []), [ast.Pass()], [], None, None,
                             [ast.TypeVar("T", name("int", ast.Load)), ast.TypeVarTuple("Ts"), ast.ParamSpec("P")])),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(ast.dump(engine.parse_module(source).body[0]), ast.dump(expected))

    def test_field_types(self):
        tree = engine.parse_module(
            "x: int\nglobal a, b\n[v async for v in w]\n[v for v in w]\nf'{v}{v!r}'\n"
            "match m:\n    case P(1, y=2):\n        pass\n"
        )
        ann, glob, async_comp, comp, fstring, match = tree.body
        self.assertIs(type(ann.simple), int)
        self.assertEqual(glob.names, ["a", "b"])
        self.assertIs(type(glob.names[0]), str)
        self.assertEqual([async_comp.value.generators[0].is_async, comp.value.generators[0].is_async], [1, 0])
        self.assertIs(type(comp.value.generators[0].is_async), int)
        self.assertEqual([v.conversion for v in fstring.value.values], [-1, 114])
        self.assertEqual(match.cases[0].pattern.kwd_attrs, ["y"])
        self.assertIsNone(tree.body[0].value)

    def test_records_without_positions(self):
        tree = engine.parse_module("with a, b as c:\n    pass\nmatch x:\n    case _:\n        pass\n"
                                   "def f(a):\n    [y for y in a]\n")
        for node in ast.walk(tree):
            if isinstance(node, (ast.withitem, ast.match_case, ast.arguments, ast.comprehension, ast.Module)):
                self.assertFalse(any(hasattr(node, name) for name in LOCATION_FIELDS), type(node).__name__)

    def test_emit_counters(self):
        cases = [
            ("", (1, 2, 0)),
            ("pass", (2, 2, 4)),
            ("x = 1", (5, 3, 12)),
            ("a + b", (8, 2, 16)),
            ("func(value, key=1)", (9, 4, 24)),
            ("lambda: 0", (5, 7, 12)),
            ("while c: pass", (5, 4, 12)),
            ("def f(a, b=2, *c, d, **e): pass", (10, 10, 32)),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(emit_counters(source), expected)
                self.assertEqual(emit_counters(source, "fix_missing"), expected[:2] + (0,))

    def test_node_counts_examples(self):
        cases = [
            ("", {"Module": 1}),
            ("x = 1", {"Assign": 1, "Constant": 1, "Module": 1, "Name": 1}),
            ("def f(a, b=2, *c, d, **e): pass",
             {"Constant": 1, "FunctionDef": 1, "Module": 1, "Pass": 1, "arg": 5, "arguments": 1}),
            ("a < b < c", {"Compare": 1, "Expr": 1, "Module": 1, "Name": 3}),
            ("f(x, *y, k=1, **z)",
             {"Call": 1, "Constant": 1, "Expr": 1, "Module": 1, "Name": 4, "Starred": 1, "keyword": 2}),
            ("{**m, 'k': v}", {"Constant": 1, "Dict": 1, "Expr": 1, "Module": 1, "Name": 2}),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                counts = engine.compile_composable(source).node_counts()
                self.assertEqual(list(counts.items()), list(expected.items()))
        self.assertEqual(engine.compile_composable("a = 1\nb = f(a)\n").node_counts(),
                         engine.compile_composable("b = f(a)\na = 1\n").node_counts())

    def test_constants_do_not_go_through_builtins(self):
        def refuse(*args, **kwargs):
            raise AssertionError("builtins called during conversion")

        saved = {name: getattr(builtins, name) for name in ("int", "bool", "complex", "tuple")}
        try:
            for name in saved:
                setattr(builtins, name, refuse)
            tree = engine.parse_module("x = (True, 12345678901234567890123, 0xff, 2j)")
        finally:
            for name, value in saved.items():
                setattr(builtins, name, value)
        self.assertEqual([elt.value for elt in tree.body[0].value.elts], [True, 12345678901234567890123, 255, 2j])

    def test_collector_state_is_kept(self):
        self.assertTrue(gc.isenabled())
        engine.parse_module("x = [1, 2]")
        self.assertTrue(gc.isenabled())
        gc.disable()
        try:
            engine.parse_module("x = [1, 2]")
            self.assertFalse(gc.isenabled())
        finally:
            gc.enable()

    def test_ast_module_failures_reach_the_caller(self):
        module = engine.compile_composable("x = 1\npass\n")
        saved_pass, saved_assign = ast.Pass, ast.Assign
        try:
            del ast.Pass
            with self.assertRaises(AttributeError):
                module.copy_to_python_ast()
            self.assertTrue(gc.isenabled())

            class Assign(ast.AST):
                _fields = ("targets", "value")

            ast.Pass, ast.Assign = saved_pass, Assign
            with self.assertRaises(TypeError):
                module.copy_to_python_ast()
        finally:
            ast.Pass, ast.Assign = saved_pass, saved_assign
        self.assertEqual(len(module.copy_to_python_ast().body), 2)

    def test_ast_module_is_imported_as_import_ast_does(self):
        module = engine.compile_composable("x = 1\n")
        saved = sys.modules["ast"]
        try:
            sys.modules["ast"] = None  # `import ast` fails with ImportError
            for call in (engine.copy_to_python_ast, engine.to_source):
                for policy in ("native", "fix_missing"):
                    with self.assertRaises(ImportError):
                        call(module, policy)
            del sys.modules["ast"]  # not imported yet: imported afresh
            tree = engine.copy_to_python_ast(module)
            self.assertIsNot(sys.modules["ast"], saved)
            self.assertIsInstance(tree, sys.modules["ast"].Module)
        finally:
            sys.modules["ast"] = saved
        # Through the import system's own entry, not the caller's `__import__`.
        namespace = {"__builtins__": {}, "engine": engine, "module": module}
        self.assertIsInstance(eval("engine.copy_to_python_ast(module)", namespace), ast.Module)
        self.assertEqual(eval("engine.to_source(module)", namespace), "x = 1")


class DeepNestingTest(unittest.TestCase):
    """Deep sources either convert or raise; none may take the process down."""

    SOURCES = [
        "a" + "+a" * 50_000,
        "x = " + "-" * 100_000 + "1",
        "x = " + "not " * 3_000 + "x",
        "(" * 199 + ")" * 199,
        "[" * 150 + "]" * 150,
        "".join("    " * i + "if a:\n" for i in range(99)) + "    " * 99 + "pass\n",
    ]

    def convert_all(self):
        outcomes = []
        for source in self.SOURCES:
            try:
                engine.parse_module(source)
                outcomes.append("ok")
            except (RecursionError, SyntaxError, MemoryError) as exc:
                outcomes.append(type(exc).__name__)
        return outcomes

    def test_main_thread(self):
        outcomes = self.convert_all()
        self.assertEqual(len(outcomes), len(self.SOURCES))

    def test_thread_with_small_stack(self):
        previous = threading.stack_size(1 << 20)
        try:
            results = []
            thread = threading.Thread(target=lambda: results.append(self.convert_all()))
            thread.start()
            thread.join()
        finally:
            threading.stack_size(previous)
        self.assertEqual(len(results[0]), len(self.SOURCES))


if __name__ == "__main__":
    unittest.main()
