"""What a signal handler meets when it runs inside a long engine call (every
look for signals runs the handlers): every object the call has made so far is
whole, and the collector is as the program set it, also after the call."""

import _thread
import ast  # noqa: F401  (imported by the conversion otherwise, running the handler in the import)
import gc
import itertools
import os
import signal
import subprocess
import sys
import unittest

from support import native

# Each look for signals inside the call runs the handler: the handler makes
# the signal arrive again as its last step, through a property whose getter is
# C code, so that no Python code runs before the engine's next look. The
# handler reads every item of every long list and tuple it can reach; an
# empty slot ends the child with SIGSEGV.
WHOLE_OBJECTS = r"""
import _thread, ast, gc, signal, sys  # ast now: importing it in the call would run the handler
import _velmora_native_engine as native

class Signal(int):
    arrive = property(_thread.interrupt_main)

alarm = Signal(signal.SIGALRM)
rearm = False
looks = 0

def handler(signum, frame):
    global looks
    looks += 1
    for obj in gc.get_objects():
        if type(obj) in (list, tuple) and len(obj) > 1000:
            for item in obj:
                pass
    if rearm:
        alarm.arrive

engine = native.engine_create()
native.register_surface_bundle(engine, {
    "schema_version": 1, "bundle_key": "b", "bundle_signature": "s",
    "surfaces": [{"surface_key": "velmora.surface.block.hole", "version": 1, "summary": ""}],
    "operations": [], "patterns": [], "compatibility_rules": []})
holes = "velmora_hole(v)\n" * 10000
functions = "".join(f"def f{i}(x):\n    velmora_hole(v)\n" for i in range(6000))
entry = sys.argv[1]
if entry == "extract_template_snapshot":
    call = lambda: native.extract_template_snapshot(engine, holes)
elif entry == "extract_template_package_v2_snapshot":
    call = lambda: native.extract_template_package_v2_snapshot(engine, functions)
elif entry == "template_package_v2_snapshot":
    template = native.register_template_package_v2_source(engine, functions)
    call = lambda: native.template_package_v2_snapshot(engine, template)
elif entry == "parse_module":
    call = lambda: native.parse_module(holes)

signal.signal(signal.SIGALRM, handler)
rearm = True
alarm.arrive
before = looks
call()
during = looks - before
rearm = False
print(during)
"""


class WholeObjectsTest(unittest.TestCase):
    def test_a_handler_meets_only_whole_objects(self):
        path = os.environ.get("PYTHONPATH")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(native.__file__) + (os.pathsep + path if path else ""))
        for entry in ("extract_template_snapshot", "extract_template_package_v2_snapshot",
                      "template_package_v2_snapshot", "parse_module"):
            with self.subTest(entry=entry):
                proc = subprocess.run([sys.executable, "-c", WHOLE_OBJECTS, entry], env=env, capture_output=True,
                                      text=True, timeout=600)
                self.assertEqual(proc.returncode, 0, proc.stderr[-1000:])
                self.assertGreater(int(proc.stdout), 2, "the handler runs during the call")


class _Signal(int):
    """Reading `arrive` marks the signal as just arrived and runs no Python code
    afterwards that could handle it."""

    arrive = property(_thread.interrupt_main)


class CollectorStateTest(unittest.TestCase):
    def test_what_a_handler_sets_holds_after_the_call(self):
        # The signal arrives as the last argument is taken, and its handler
        # runs at the conversion's first look, while the collector is paused.
        source = "x = 1\n" * 3000
        for program_enabled, change in ((True, gc.disable), (False, gc.enable), (True, gc.enable),
                                        (False, gc.disable)):
            with self.subTest(program_enabled=program_enabled, change=change.__name__):
                seen = []

                def handler(signum, frame):
                    seen.append(gc.isenabled())
                    change()

                arguments = itertools.chain([source], filter(None, map(_thread.interrupt_main, [signal.SIGALRM])))
                previous = signal.signal(signal.SIGALRM, handler)
                (gc.enable if program_enabled else gc.disable)()
                try:
                    native.parse_module(*arguments)
                    after = gc.isenabled()
                finally:
                    gc.enable()
                    signal.signal(signal.SIGALRM, previous)
                self.assertEqual(seen, [program_enabled], "the handler sees the program's setting")
                self.assertEqual(after, change is gc.enable)


if __name__ == "__main__":
    unittest.main()
