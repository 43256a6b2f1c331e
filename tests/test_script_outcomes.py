"""What the comparison and benchmark scripts report: a run that did less than
it was asked to, or met an error, must not pass as a clean one."""

import importlib.util
import os
import subprocess
import sys
import unittest

from materialize_support import BLOCK, EXPRESSION, Assembly
from support import native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@unittest.skipUnless(sys.version_info[:2] == (3, 12), "the real-code comparison runs under 3.12 only")
class MaterializeCompareTest(unittest.TestCase):
    def run_compare(self, *options):
        # --seconds 0: the bound is over before the first case starts.
        return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "materialize_compare.py"),
                               "--module-dir", os.path.dirname(native.__file__), "--count", "20",
                               "--seconds", "0", *options], capture_output=True, text=True, timeout=600)

    def test_a_run_cut_short_fails_unless_a_part_is_enough(self):
        for options, status in (((), 1), (("--partial",), 0)):
            with self.subTest(options=options):
                proc = self.run_compare(*options)
                self.assertEqual(proc.returncode, status, proc.stderr[-1000:])
                self.assertIn("seed 1, 0 of 20 cases (cut short by --seconds)", proc.stdout.splitlines()[0])


def load_benchmark(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "bench", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class AssemblyBenchmarkTest(unittest.TestCase):
    def test_the_native_only_run_passes_over_only_the_policy_refusal(self):
        native_only = load_benchmark("materialize_assembly").native_only
        finished = Assembly()
        finished.place("x = 1\n")
        native_only(finished.engine, finished.state)
        failing = Assembly()
        source = failing.fill(EXPRESSION, failing.place("x = velmora_hole(v)\n"), "v", "velmora_hole(b)\n")
        failing.fill(BLOCK, source, "b", "velmora_export(y)\n")
        with self.assertRaisesRegex(ValueError, "native edit target was removed by an earlier edit"):
            native_only(failing.engine, failing.state)


if __name__ == "__main__":
    unittest.main()
