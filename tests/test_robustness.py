"""Hostile conditions, each met in a child interpreter so that a crash fails the
test instead of ending the run: the interpreter exiting while daemon threads
parse, memory running out, Ctrl-C during a benchmark, texts over 2 GiB."""

import json
import os
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import native

# The sanitizer runtimes end the process when memory runs out and multiply
# the memory a large text takes; those tests run on the plain build only.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def child_env():
    """The environment of a child interpreter that imports this module build."""
    module_dir = os.path.dirname(native.__file__)
    path = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=module_dir + (os.pathsep + path if path else ""))


def run_child(code, timeout, args=()):
    return subprocess.run([sys.executable, "-c", code, *args], env=child_env(), capture_output=True,
                          text=True, timeout=timeout)


def available_memory():
    """Bytes of memory the kernel can still hand out, or 0 when unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# Daemon threads stay inside lock-released parses while the interpreter exits:
# taking the lock back then ends each thread with a forced unwind.
EXIT_WITH_PARSES_IN_FLIGHT = r"""
import threading, time
import _velmora_native_engine as native
SRC = "x = [a + b for a in c]\n" * 2_000
CALLS = [lambda: native.compile_composable(SRC), lambda: native.parse_module(SRC),
         lambda: native.bench_parse_convert(SRC, 3)]
def work(call):
    while True:
        call()
for i in range(8):
    threading.Thread(target=work, args=(CALLS[i % len(CALLS)],), daemon=True).start()
time.sleep(0.2)
"""


class InterpreterExitTest(unittest.TestCase):
    def test_exit_while_daemon_threads_parse(self):
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda _: run_child(EXIT_WITH_PARSES_IN_FLIGHT, 60), range(20)))
        for i, proc in enumerate(runs):
            self.assertEqual(proc.returncode, 0, f"run {i}: {proc.stderr[-1000:]}")


# A location policy and a file name each 2 GiB + 3 characters long, ending in
# characters that the quoted form escapes. ASCII throughout, so that each str
# is its own UTF-8 text and no second copy is made.
LONG_TEXTS = r"""
import json
import _velmora_native_engine as native
size = 2**31 + 3
policy = '\t"'.rjust(size, "p")
try:
    native.parse_module("x = 1", None, policy)
except ValueError as error:
    message = str(error)
del policy
result = {"message": [len(message), message[:30], message[-50:]]}
del message
module = native.compile_composable("x", "\n".rjust(size, "f"))
text = repr(module)
del module
result["repr"] = [len(text), text[:30], text[-80:]]
print(json.dumps(result))
"""


@unittest.skipIf(UNDER_SANITIZER, "several GiB more under the sanitizer")
@unittest.skipUnless(available_memory() >= 8 << 30, "needs 8 GiB of free memory")
class LongTextTest(unittest.TestCase):
    def test_quoted_texts_over_2_gib(self):
        proc = run_child(LONG_TEXTS, 120)
        self.assertEqual(proc.returncode, 0, proc.stderr[-1000:])
        result = json.loads(proc.stdout)
        size = 2**31 + 3
        tail = "; expected 'native' or 'fix_missing'"
        self.assertEqual(result["message"], [
            len('unknown location_policy ""') + size - 2 + len('\\t\\"') + len(tail),
            'unknown location_policy "ppppp',
            ('p' * 50 + '\\t\\""' + tail)[-50:],
        ])
        backend = native.parser_backend()
        ending = f'\\n", backend="{backend}", nodes=3)'
        self.assertEqual(result["repr"], [
            len('NativeModule(filename="') + size - 1 + len(ending),
            'NativeModule(filename="fffffff',
            ("f" * 80 + ending)[-80:],
        ])


if __name__ == "__main__":
    unittest.main()
