"""What a signal handler meets when it runs inside a long engine call (every
look for signals runs the handlers): every object the call has made so far is
whole."""

import os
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


if __name__ == "__main__":
    unittest.main()
