"""A child forked from a thread other than the main thread has that thread
alone, with the ids of a main thread, on a copy of the thread's own stack:
every entry point must work there as it does on the thread, and recurse as
deep.

Each scenario runs in a child interpreter, so that a crash or a hang fails the
test instead of ending the test run.
"""

import json
import os
import resource
import subprocess
import sys
import unittest

from support import native

# Forks from a thread of the stack size given (0: the default one), straight
# or through multiprocessing, before the thread has made an engine call; the
# child makes each call, then finds the deepest chain of nested blocks it can
# materialize, and the thread does the same once the child has ended. Prints
# both results as JSON.
SCENARIO = r"""
import json, multiprocessing, os, sys, threading, warnings
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from materialize_support import Assembly, longest_passing, nested_block_chain
from support import native
stack_size, how = int(sys.argv[3]), sys.argv[4]
# Forking while other threads run is the point here.
warnings.simplefilter("ignore", DeprecationWarning)

# Made on the main thread before the fork: the calls use them in the child.
module = native.compile_composable("x = [f(y)]\n")
one = Assembly()
one.place("x = 1\n")

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as error:
        return f"{type(error).__name__}: {error}"

def chain_materializes(length):
    return outcome(lambda: nested_block_chain(length, one.engine).materialize(location_policy="native")) == "ok"

def deepest_chain():
    return longest_passing(chain_materializes, 200)

def use_the_engine():
    calls = {
        "parse_module": lambda: native.parse_module("x = [f(y)]\n"),
        "register_template_package_v2_source":
            lambda: native.register_template_package_v2_source(one.engine, "velmora_hole(n)\n"),
        "extract_template_snapshot": lambda: native.extract_template_snapshot(one.engine, "velmora_hole(n)\n"),
        "copy_to_python_ast": lambda: native.copy_to_python_ast(module),
        "to_source": lambda: native.to_source(module),
        "materialize": one.materialize,
    }
    outcomes = {name: outcome(call) for name, call in calls.items()}
    return {"outcomes": outcomes, "deepest chain": deepest_chain()}

def in_forked_child():
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, json.dumps(use_the_engine()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text else f"child ended with status {status}"

def in_multiprocessing_child():
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    process = context.Process(target=lambda: send.send(use_the_engine()))
    process.start()
    send.close()
    try:
        return receive.recv()
    except EOFError:
        return "child ended without a result"
    finally:
        process.join()

results = {}

def on_thread():
    results["child"] = in_forked_child() if how == "fork" else in_multiprocessing_child()
    results["thread"] = use_the_engine()

threading.stack_size(stack_size)
thread = threading.Thread(target=on_thread)
thread.start()
thread.join()
print(json.dumps(results))
"""

KIB = 1024
# Label: (thread stack size, 0 for the default; how the child is made;
# RLIMIT_STACK the interpreter starts under, which sizes default thread
# stacks, or None to keep it).
SCENARIOS = {
    "256 KiB thread": (256 * KIB, "fork", None),
    "512 KiB thread": (512 * KIB, "fork", None),
    "1 MiB thread": (1024 * KIB, "fork", None),
    "8 MiB thread": (8192 * KIB, "fork", None),
    "default thread, 1 MiB RLIMIT_STACK": (0, "fork", 1024 * KIB),
    "multiprocessing from a 1 MiB thread": (1024 * KIB, "multiprocessing", None),
}


def stack_rlimit_setter(limit):
    if limit is None:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))


class ForkedFromAThreadTest(unittest.TestCase):
    maxDiff = None

    def run_scenario(self, stack_size, how, stack_rlimit):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        proc = subprocess.run([sys.executable, "-c", SCENARIO, os.path.dirname(native.__file__), tests_dir,
                               str(stack_size), how], capture_output=True, text=True, timeout=600,
                              preexec_fn=stack_rlimit_setter(stack_rlimit))
        self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
        return json.loads(proc.stdout)

    def test_child_uses_the_engine_as_its_thread_does(self):
        hard_limit = resource.getrlimit(resource.RLIMIT_STACK)[1]
        for label, (stack_size, how, stack_rlimit) in SCENARIOS.items():
            with self.subTest(label):
                if stack_rlimit is not None and hard_limit != resource.RLIM_INFINITY and hard_limit < stack_rlimit:
                    self.skipTest(f"the hard RLIMIT_STACK is below {stack_rlimit}")
                results = self.run_scenario(stack_size, how, stack_rlimit)
                child, thread = results["child"], results["thread"]
                self.assertIsInstance(child, dict, child)
                every_call_ok = dict.fromkeys(thread["outcomes"], "ok")
                self.assertEqual(thread["outcomes"], every_call_ok)
                self.assertEqual(child["outcomes"], every_call_ok)
                self.assertGreater(thread["deepest chain"], 0)
                self.assertGreaterEqual(child["deepest chain"], thread["deepest chain"] * 0.95)


if __name__ == "__main__":
    unittest.main()
