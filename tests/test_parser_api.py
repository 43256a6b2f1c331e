"""NativeModule, the parser functions and the parse-and-convert benchmark."""

import ast
import os
import signal
import sys
import threading
import time
import unittest

try:
    import _velmora_native_engine as engine
except ImportError:  # run directly from a checkout: use the default build
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python"))
    import _velmora_native_engine as engine

DEFAULT_FILENAME = "<velmora-native>"
BENCH_KEYS = [
    "parser_backend",
    "iterations",
    "native_parse_seconds",
    "native_ast_or_ir_count_seconds",
    "artifact_copy_seconds",
    "cpython_ast_construction_seconds",
    "emit_stats",
    "node_counts",
    "source_bytes",
    "gil_notes",
]
UNCLOSED_DEF = "def f(a, b:\n    pass\n"


def positions(node):
    return (node.lineno, node.col_offset, node.end_lineno, node.end_col_offset)


def large_source(size):
    """About `size` bytes of ordinary code."""
    with open(ast.__file__, encoding="utf-8") as handle:
        text = handle.read()
    return text * max(1, size // len(text))


class ParseFrontEndTest(unittest.TestCase):
    def test_empty_source(self):
        tree = engine.parse_module("")
        self.assertIsInstance(tree, ast.Module)
        self.assertEqual(tree.body, [])
        self.assertEqual(tree.type_ignores, [])

    def test_syntax_error_text_and_attributes(self):
        for filename, suffix in [(None, " in " + DEFAULT_FILENAME), ("a.py", " in a.py"), ("", " in ")]:
            for call in (engine.parse_module, engine.compile_composable):
                with self.subTest(call=call.__name__, filename=filename):
                    with self.assertRaises(SyntaxError) as caught:
                        call(UNCLOSED_DEF, filename)
                    exc = caught.exception
                    self.assertEqual(len(exc.args), 1)
                    text = exc.args[0]
                    self.assertTrue(text.endswith(suffix), text)
                    self.assertRegex(text, r" at byte offset \d+ in ")
                    self.assertIsNone(exc.filename)
                    self.assertIsNone(exc.lineno)
                    self.assertIsNone(exc.offset)

    def test_error_offset_counts_utf8_bytes(self):
        def offset(source):
            with self.assertRaises(SyntaxError) as caught:
                engine.parse_module(source)
            return int(caught.exception.args[0].rsplit(" at byte offset ", 1)[1].split(" in ")[0])

        self.assertEqual(offset("\u00e9\u00e9 = )\n") - offset("ee = )\n"), 2)

    def test_double_star_entries_have_no_name_or_key(self):
        call = engine.parse_module("f(**m)").body[0].value
        self.assertIsNone(call.keywords[0].arg)
        self.assertEqual(positions(call.keywords[0]), (1, 2, 1, 5))
        display = engine.parse_module("{**m, 'k': v}").body[0].value
        self.assertIsNone(display.keys[0])
        self.assertEqual(len(display.keys), len(display.values))


class ParseModuleTest(unittest.TestCase):
    def test_native_positions(self):
        assign = engine.parse_module("x = 1").body[0]
        self.assertEqual(positions(assign), (1, 0, 1, 5))

    def test_fix_missing_positions(self):
        tree = engine.parse_module("if a:\n    x = 1\n", location_policy="fix_missing")
        expected = ast.parse("if a:\n    x = 1\n")
        for node in ast.walk(expected):
            for name in ("lineno", "col_offset", "end_lineno", "end_col_offset"):
                if hasattr(node, name):
                    delattr(node, name)
        expected = ast.fix_missing_locations(expected)
        self.assertEqual(ast.dump(tree, include_attributes=True), ast.dump(expected, include_attributes=True))

    def test_policy_is_judged_only_after_a_successful_parse(self):
        with self.assertRaises(SyntaxError):
            engine.parse_module(UNCLOSED_DEF, None, "bogus")
        with self.assertRaises(ValueError) as caught:
            engine.parse_module("x = 1", None, "bogus")
        self.assertEqual(
            str(caught.exception), "unknown location_policy \"bogus\"; expected 'native' or 'fix_missing'"
        )

    def test_none_filename_equals_absent(self):
        self.assertEqual(ast.dump(engine.parse_module("x", None)), ast.dump(engine.parse_module("x")))

    def test_argument_types(self):
        for args, name in [((1,), "source"), (("x", 1), "filename"), (("x", None, None), "location_policy")]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as caught:
                    engine.parse_module(*args)
                self.assertIn(f"while processing '{name}'", getattr(caught.exception, "__notes__", []))


class NativeModuleTest(unittest.TestCase):
    def test_compile_pass(self):
        module = engine.compile_composable("pass")
        self.assertIsInstance(module, engine.NativeModule)
        self.assertEqual(module.node_counts(), {"Module": 1, "Pass": 1})
        self.assertEqual(module.filename, DEFAULT_FILENAME)
        text = repr(module)
        self.assertTrue(text.startswith('NativeModule(filename="<velmora-native>", backend='), text)
        self.assertTrue(text.endswith(", nodes=2)"), text)

    def test_repr_quotes_filename_and_backend(self):
        backend = engine.parser_backend().replace("\\", "\\\\").replace('"', '\\"')
        cases = [("a.py", '"a.py"'), ('q"b\\\n', '"q\\"b\\\\\\n"'), ("", '""')]
        for filename, quoted in cases:
            with self.subTest(filename=filename):
                module = engine.compile_composable("x = 1", filename)
                self.assertEqual(module.filename, filename)
                self.assertEqual(repr(module), f'NativeModule(filename={quoted}, backend="{backend}", nodes=4)')

    def test_node_counts_is_a_new_dict_each_call(self):
        module = engine.compile_composable("x = 1")
        first = module.node_counts()
        first["Module"] = 99
        self.assertEqual(module.node_counts(), {"Assign": 1, "Constant": 1, "Module": 1, "Name": 1})

    def test_copies_are_independent_and_equal(self):
        module = engine.compile_composable("a < b < c\nx = [y for y in z]\n")
        first, second = engine.copy_to_python_ast(module), module.copy_to_python_ast()
        self.assertEqual(ast.dump(first, include_attributes=True), ast.dump(second, include_attributes=True))
        ids_first = {id(node) for node in ast.walk(first)}
        ids_second = {id(node) for node in ast.walk(second)}
        self.assertFalse(ids_first & ids_second)

    def test_to_source(self):
        module = engine.compile_composable("x=1")
        self.assertEqual(engine.to_source(module), "x = 1")
        self.assertEqual(module.to_source("fix_missing"), "x = 1")
        with self.assertRaises(ValueError):
            module.to_source("Native")

    def test_to_source_requires_a_str_from_unparse(self):
        module = engine.compile_composable("x=1")
        original = ast.unparse
        try:
            ast.unparse = lambda tree: 42
            with self.assertRaises(TypeError):
                module.to_source()

            class Text(str):
                pass

            ast.unparse = lambda tree: Text("y")
            result = engine.to_source(module)
            self.assertIs(type(result), str)
            self.assertEqual(result, "y")
        finally:
            ast.unparse = original

    def test_composable_must_be_a_native_module(self):
        for call in (engine.copy_to_python_ast, engine.to_source):
            with self.subTest(call=call.__name__):
                with self.assertRaises(TypeError) as caught:
                    call(5)
                self.assertEqual(str(caught.exception), "'int' object is not an instance of 'NativeModule'")
                self.assertIn("while processing 'composable'", getattr(caught.exception, "__notes__", []))

    def test_class_surface(self):
        with self.assertRaises(TypeError) as caught:
            engine.NativeModule()
        self.assertEqual(str(caught.exception), "cannot create '_velmora_native_engine.NativeModule' instances")
        module = engine.compile_composable("pass")
        with self.assertRaises(AttributeError):
            module.filename = "other"
        self.assertEqual(module.copy_to_python_ast.__text_signature__, '($self, location_policy="native")')
        with self.assertRaises(TypeError) as caught:
            module.copy_to_python_ast("native", "extra")
        self.assertIn("NativeModule.copy_to_python_ast()", str(caught.exception))

    def test_parser_backend_agrees_everywhere(self):
        label = engine.parser_backend()
        self.assertIsInstance(label, str)
        self.assertTrue(label)
        self.assertEqual(engine.compile_composable("").parser_backend, label)
        self.assertEqual(engine.capabilities()["parser_backend"], label)
        self.assertEqual(engine.bench_parse_convert("", 1)["parser_backend"], label)

    def test_section_names_and_signatures(self):
        names = ["NativeModule", "parse_module", "compile_composable", "copy_to_python_ast", "to_source",
                 "bench_parse_convert", "parser_backend"]
        start = engine.__all__.index("NativeModule")
        self.assertEqual(engine.__all__[start:start + len(names)], names)
        signatures = {
            "parse_module": '(source, filename=None, location_policy="native")',
            "compile_composable": "(source, filename=None)",
            "copy_to_python_ast": '(composable, location_policy="native")',
            "to_source": '(composable, location_policy="native")',
            "bench_parse_convert": '(source, iterations, filename=None, location_policy="native")',
            "parser_backend": "()",
        }
        for name, signature in signatures.items():
            self.assertEqual(getattr(engine, name).__text_signature__, signature)


class InterpreterLockTest(unittest.TestCase):
    """Parsing runs with the lock released, so another Python thread keeps running."""

    def ticks_during(self, work):
        """Runs `work` in another thread while this thread ticks as fast as it
        can; returns the call's start and end and the ticks taken inside it.
        With the lock held throughout, this thread gets at most a switch
        interval at either end of the call."""
        window = {}
        ticks = []
        done = threading.Event()

        def worker():
            window["start"] = time.perf_counter()
            try:
                work()
            finally:
                window["end"] = time.perf_counter()
                done.set()

        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)
        try:
            thread = threading.Thread(target=worker)
            thread.start()
            while not done.is_set():
                ticks.append(time.perf_counter())
            thread.join()
        finally:
            sys.setswitchinterval(old_interval)
        start, end = window["start"], window["end"]
        return start, end, [t for t in ticks if start < t < end]

    def ticking_span_during(self, work):
        """Seconds between the first and last tick taken while `work` ran."""
        _, _, inside = self.ticks_during(work)
        return inside[-1] - inside[0] if inside else 0.0

    def longest_pause_during(self, work):
        """The longest stretch of the call without a tick, as a share of the
        call's length (the best of three runs: a busy machine may also stop
        the ticking thread now and then)."""
        shares = []
        for _ in range(3):
            start, end, inside = self.ticks_during(work)
            points = [start, *inside, end]
            shares.append(max(b - a for a, b in zip(points, points[1:])) / (end - start))
        return min(shares)

    def test_parsing_lets_other_threads_run(self):
        source = large_source(8_000_000)  # parsing alone takes tens of milliseconds
        calls = {
            "parse_module": lambda: engine.parse_module(source),
            "compile_composable": lambda: engine.compile_composable(source),
            "bench_parse_convert": lambda: engine.bench_parse_convert(source, 1),
        }
        for name, work in calls.items():
            with self.subTest(call=name):
                self.assertGreater(self.ticking_span_during(work), 0.03)

    def test_a_large_source_is_copied_with_the_lock_released(self):
        # Comments parse fast, and fresh pages are slow to fill: a copy made
        # with the lock held would be most of the call.
        line = "# " + "x" * 60 + "\n"
        source = line * (64_000_000 // len(line))
        calls = {
            "compile_composable": lambda: engine.compile_composable(source),
            "bench_parse_convert": lambda: engine.bench_parse_convert(source, 1),
        }
        for name, work in calls.items():
            with self.subTest(call=name):
                self.assertLess(self.longest_pause_during(work), 0.5)

    def test_module_shared_between_threads(self):
        with open(ast.__file__, encoding="utf-8") as handle:
            module = engine.compile_composable(handle.read())
        expected = ast.dump(module.copy_to_python_ast())
        results = []

        def worker():
            results.append(ast.dump(module.copy_to_python_ast()))

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [expected] * 4)


    def test_sources_parsed_in_place_by_many_threads(self):
        # parse_module reads the argument's UTF-8 bytes without a copy while
        # the lock is released; sources made for the call alone (non-ASCII,
        # so their UTF-8 form is a buffer of its own) must parse as CPython
        # parses them while other threads allocate and free strings.
        def source(i):
            return "".join(f"n\u00e9{i}_{k} = ['\u00e9' * {k}, {k} + {i}]\n" for k in range(2000))

        expected = {i: ast.dump(ast.parse(source(i))) for i in range(6)}
        results = {}
        errors = []

        def worker(i):
            try:
                for _ in range(3):
                    tree = engine.parse_module(source(i))
                    composed = engine.compile_composable(source(i)).copy_to_python_ast()
                    results[i] = (ast.dump(tree), ast.dump(composed))
                    _ = [str(n) * 50 for n in range(2000)]
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, {i: (expected[i], expected[i]) for i in range(6)})


class BenchParseConvertTest(unittest.TestCase):
    def test_result_for_one_assignment(self):
        result = engine.bench_parse_convert("x = 1", 1)
        self.assertEqual(list(result), BENCH_KEYS)
        self.assertEqual(result["iterations"], 1)
        self.assertEqual(result["node_counts"], {"Assign": 1, "Constant": 1, "Module": 1, "Name": 1})
        stats = result["emit_stats"]
        self.assertEqual(
            list(stats),
            ["nodes_constructed", "required_default_fields", "location_fields", "constructor_seconds",
             "required_default_field_population_seconds", "location_population_seconds"],
        )
        self.assertEqual(
            (stats["nodes_constructed"], stats["required_default_fields"], stats["location_fields"]), (5, 3, 12)
        )
        for key in ("constructor_seconds", "required_default_field_population_seconds", "location_population_seconds"):
            self.assertIsInstance(stats[key], float)
        self.assertEqual(result["source_bytes"], 5)
        self.assertIsInstance(result["gil_notes"], str)
        self.assertEqual(result["artifact_copy_seconds"], result["cpython_ast_construction_seconds"])
        fixed = engine.bench_parse_convert("x = 1", 1, None, "fix_missing")["emit_stats"]
        self.assertEqual(
            (fixed["nodes_constructed"], fixed["required_default_fields"], fixed["location_fields"]), (5, 3, 0)
        )
        self.assertEqual(fixed["location_population_seconds"], 0.0)

    def test_counters_describe_the_last_iteration(self):
        source = "def f(a, *b):\n    return [a async for a in b]\n"
        one = engine.bench_parse_convert(source, 1)
        many = engine.bench_parse_convert(source, 7)
        keys = ("nodes_constructed", "required_default_fields", "location_fields")
        self.assertEqual([one["emit_stats"][k] for k in keys], [many["emit_stats"][k] for k in keys])
        self.assertEqual(one["node_counts"], many["node_counts"])

    def test_source_bytes_are_utf8(self):
        # 5 ASCII bytes, 2 for e-acute, 3 for the euro sign, 1 closing quote.
        self.assertEqual(engine.bench_parse_convert("s = '\u00e9\u20ac'", 1)["source_bytes"], 11)

    def test_zero_iterations_fails_first(self):
        with self.assertRaises(ValueError) as caught:
            engine.bench_parse_convert(UNCLOSED_DEF, 0, None, "bogus")
        self.assertEqual(str(caught.exception), "iterations must be greater than zero")

    def test_failures(self):
        start = time.perf_counter()
        with self.assertRaises(SyntaxError) as caught:
            engine.bench_parse_convert(UNCLOSED_DEF, 10**12, "m.py")
        self.assertTrue(caught.exception.args[0].endswith(" in m.py"))
        self.assertLess(time.perf_counter() - start, 5)
        with self.assertRaises(ValueError) as caught:
            engine.bench_parse_convert("x = 1", 2, None, "bogus")
        self.assertIn('"bogus"', str(caught.exception))
        with self.assertRaises(OverflowError):
            engine.bench_parse_convert("x", -1)
        with self.assertRaises(OverflowError):
            engine.bench_parse_convert("x", 2**64)
        with self.assertRaises(TypeError):
            engine.bench_parse_convert("x", "3")

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_conversion_loop_checks_signals(self):
        class Stop(Exception):
            pass

        def handler(signum, frame):
            raise Stop

        source = "x = [a + b for a, b in pairs if a]\n"
        probe = engine.bench_parse_convert(source, 500)
        iterations = int(10 / (probe["artifact_copy_seconds"] / 500)) + 1  # about 10 s of conversion
        parse_estimate = probe["native_parse_seconds"] / 500 * iterations
        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.01)
            start = time.perf_counter()
            with self.assertRaises(Stop):
                engine.bench_parse_convert(source, iterations)
            self.assertLess(time.perf_counter() - start, parse_estimate * 2 + 3)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)


if __name__ == "__main__":
    unittest.main()
