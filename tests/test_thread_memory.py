"""Memory the engine keeps once its results are dropped: the arena blocks and
scratch it pools, and the C library heaps its walks leave behind, stay
within one bound for the whole process, however many threads parsed and
materialized, while they live and after they end; and a large parsed module
gives its memory back when it is dropped. Each case runs in a fresh
interpreter, which reports its resident size."""

import json
import os
import subprocess
import sys
import unittest

from support import ROOT, UNDER_SANITIZER

MIB = 1 << 20
BOUND = 64 * MIB

CHILD = r"""
import gc, json, os, sys, threading
sys.path.insert(0, os.path.join(sys.argv[1], "tests"))
from materialize_support import BLOCK, Assembly
from support import native

def resident():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def source_of(lines):
    return "".join(f"def f{i}(a, b=[1, 2]):\n    return a.b[c] + {{'k': (a, b)}} * -x{i % 7}\n"
                   for i in range(lines))

kind = sys.argv[2]
if kind == "threads":
    count = int(sys.argv[3])
    source = source_of(8000)  # about 600 kB
    chain = Assembly()
    last = chain.place("velmora_hole(next)\n")
    level = "def step(value):\n    return [item * 2 for item in range(value) if item % 3]\nvelmora_hole(next)\n"
    for _ in range(4000):
        last = chain.fill(BLOCK, last, "next", level)
    chain.fill(BLOCK, last, "next", "done = True\n")
    done = threading.Barrier(count + 1)
    finish = threading.Event()
    failures = []

    def work():
        try:
            module = native.parse_module(source)
            del module
            tree = chain.materialize(location_policy="native")
            del tree
        except BaseException as error:
            failures.append(repr(error))
        done.wait()
        finish.wait()

    threads = [threading.Thread(target=work) for _ in range(count)]
    before = resident()
    for thread in threads:
        thread.start()
    done.wait()
    live = resident()
    finish.set()
    for thread in threads:
        thread.join()
    print(json.dumps({"failures": failures, "live": live - before, "ended": resident() - before}))
else:
    source = source_of(160000)  # about 12 MB
    before = resident()
    module = native.compile_composable(source)
    held = resident()
    del module
    print(json.dumps({"failures": [], "held": held - before, "dropped": resident() - before}))
"""


def run_child(*args):
    proc = subprocess.run([sys.executable, "-c", CHILD, ROOT, *map(str, args)], capture_output=True, text=True,
                          timeout=900)  # a guard against a hang only
    if proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}): {proc.stderr[-2000:]}")
    result = json.loads(proc.stdout)
    if result["failures"]:
        raise AssertionError(f"a thread failed: {result['failures'][0]}")
    return result


@unittest.skipIf(UNDER_SANITIZER, "freed memory waits in the address sanitizer's quarantine")
@unittest.skipUnless(os.path.exists("/proc/self/statm"), "reads the resident size from /proc")
class ThreadMemoryTest(unittest.TestCase):
    def test_threads_that_parsed_and_materialized_keep_little(self):
        result = run_child("threads", 8)
        for moment in ("live", "ended"):
            with self.subTest(moment):
                self.assertLess(result[moment], BOUND, f"{result[moment] / MIB:.1f} MiB kept")

    def test_a_dropped_large_module_gives_its_memory_back(self):
        result = run_child("module")
        self.assertGreater(result["held"], BOUND)  # the module was large enough to tell
        self.assertLess(result["dropped"], BOUND, f"{result['dropped'] / MIB:.1f} MiB kept")


if __name__ == "__main__":
    unittest.main()
