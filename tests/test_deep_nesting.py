"""Deeply nested sources never crash the interpreter, whatever the stack of the
calling thread: every entry point either returns or raises a Python exception.

Each stack size runs in a child interpreter, so that a crash fails the test
instead of ending the test run.
"""

import json
import os
import subprocess
import sys
import unittest

from support import BLOCK_HOLE_BUNDLE, native


def nested_fstrings(levels):
    text = "x"
    for _ in range(levels):
        text = "f'{" + text + "}'"
    return text


# As deep as the parser accepts (or nearly): 200 nested brackets, 150 nested
# f-strings, 100 indentation levels, a tree depth of 1000.
DEEP = {
    "brackets": "x = " + "[" * 199 + "]" * 199,
    "nested calls": "x = " + "f(" * 199 + ")" * 199,
    "lambdas": "x = " + "lambda: " * 990 + "0",
    "not": "x = " + "not " * 990 + "x",
    "unary minus": "x = " + "- " * 990 + "x",
    "additions": "x = 1" + " + 1" * 990,
    "f-strings": "x = " + nested_fstrings(149),
    "elif chain": "if a:\n    pass\n" + "elif a:\n    pass\n" * 990,
    "attributes": "x = a" + ".b" * 990,
    "call chain": "x = f" + "()" * 990,
    "subscripts": "x = a" + "[0]" * 990,
    "blocks": "".join("    " * i + "if a:\n" for i in range(99)) + "    " * 99 + "pass",
    "patterns": "match x:\n    case " + "[" * 199 + "y" + "]" * 199 + ":\n        pass",
}
# A marker, so that template extraction has something to record.
SOURCES = {name: source + "\nvelmora_hole(n)\n" for name, source in DEEP.items()}

STACK_SIZES = {"64 KiB": 64 * 1024, "256 KiB": 256 * 1024, "default": 0}

# Runs every entry point on every source in one thread of the requested stack
# size and prints the outcomes as JSON: [source, call, exception type or "ok",
# message]. The composables for copy_to_python_ast are built beforehand on the
# main thread, so that the copy alone meets the small stack.
CHILD = r"""
import json, sys, threading
config = json.load(sys.stdin)
sys.path.insert(0, config["module_dir"])
import _velmora_native_engine as native

engine = native.engine_create()
native.register_surface_bundle(engine, config["bundle"])
sources = config["sources"]
composables = {name: native.compile_composable(source) for name, source in sources.items()}
calls = {
    "parse_module": lambda name: native.parse_module(sources[name]),
    "compile_composable": lambda name: native.compile_composable(sources[name]),
    "copy_to_python_ast": lambda name: native.copy_to_python_ast(composables[name]),
    "extract_template_snapshot": lambda name: native.extract_template_snapshot(engine, sources[name]),
    "compile_validate_source": lambda name: native.compile_validate_source(sources[name]),
    "extract_template_package_v2_snapshot":
        lambda name: native.extract_template_package_v2_snapshot(engine, sources[name]),
    "register_template_package_v2_source":
        lambda name: native.register_template_package_v2_source(engine, sources[name]),
}
outcomes = []

def record(name, call, run):
    try:
        run()
        outcomes.append([name, call, "ok", ""])
    except Exception as error:
        outcomes.append([name, call, type(error).__name__, str(error)])

def run_all():
    for name in sources:
        for call, run in calls.items():
            record(name, call, lambda: run(name))
    # The thread's parser and walks still work after the failures.
    record("small", "parse_module", lambda: native.parse_module("x = [f(y)]\n"))
    record("small", "extract_template_snapshot",
           lambda: native.extract_template_snapshot(engine, "velmora_hole(n)\n"))
    record("small", "register_template_package_v2_source",
           lambda: native.register_template_package_v2_source(engine, "velmora_hole(n)\n"))

threading.stack_size(config["stack_size"])
thread = threading.Thread(target=run_all)
thread.start()
thread.join()
print(json.dumps([outcomes, len(calls)]))
"""

BUNDLE = BLOCK_HOLE_BUNDLE


def acceptable(kind, message):
    """The failures deep nesting may end in, each with its own text."""
    if kind == "SyntaxError":
        return message.startswith("too complex at byte offset ")
    if kind == "RecursionError":
        return True  # ours during conversion, or the interpreter's own
    if kind == "ValueError":
        return message == "native schema error: template source nests too deeply to walk"
    return False


class DeepNestingTest(unittest.TestCase):
    def run_child(self, stack_size):
        config = {"module_dir": os.path.dirname(native.__file__), "stack_size": stack_size,
                  "sources": SOURCES, "bundle": BUNDLE}
        proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(config),
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
        return json.loads(proc.stdout)

    def test_every_entry_point_returns_or_raises(self):
        for label, stack_size in STACK_SIZES.items():
            with self.subTest(stack=label):
                outcomes, call_count = self.run_child(stack_size)
                self.assertEqual(call_count, 7)
                self.assertEqual(len(outcomes), len(SOURCES) * call_count + 3)
                for name, call, kind, message in outcomes:
                    where = f"{call} on {name!r}, {label} stack"
                    if name == "small" or stack_size == 0:
                        # Nothing here is too deep for an ordinary stack.
                        self.assertEqual((kind, message), ("ok", ""), where)
                    elif kind != "ok":
                        self.assertTrue(acceptable(kind, message), f"{where}: {kind}: {message}")


if __name__ == "__main__":
    unittest.main()
