"""A child forked from a thread other than the main thread has that thread
alone, with the ids of a main thread, on a copy of the thread's own stack:
every entry point must work there as it does on the thread, and recurse as
deep. A child forked while other threads make their first calls must not
find a lock one of them held, such as the import system's lock of a module a
call imports.

Each scenario runs in a child interpreter, so that a crash or a hang fails the
test instead of ending the test run.
"""

import json
import os
import resource
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import UNDER_SANITIZER, native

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


# A fresh interpreter that has not imported `ast` imports the engine; six
# threads then make their first calls (a parse, then a materialization) while
# the main thread forks eight children, a few milliseconds apart, each making
# the same calls. Prints whether `ast` was imported before the engine, and how
# each child ended: "ended", its exit status, or "hung" where it had not
# ended the given seconds after the threads did.
FIRST_CALLS_WHILE_FORKING = r"""
import json, os, signal, sys, threading, time, warnings
ast_before_the_engine = "ast" in sys.modules
import _velmora_native_engine as native
# Forking while other threads run is the point here.
warnings.simplefilter("ignore", DeprecationWarning)
patience = float(sys.argv[1])

engine = native.engine_create()
native.register_surface_bundle(engine, {"schema_version": 1, "bundle_key": "b", "bundle_signature": "s",
                                        "surfaces": [], "operations": [], "patterns": [],
                                        "compatibility_rules": []})
template = native.register_template_package_v2_source(
    engine, "velmora_pyimport(module=json, as_=own)\nr = own\nown = 1\n")
state = native.assembly_state_create(engine)
native.assembly_state_append_occurrence(engine, state, template, [], None)

def first_calls():
    native.parse_module("x = [f(y)]\n")
    native.assembly_state_materialize_to_python_ast(engine, state, {})

start = threading.Barrier(7)

def on_thread():
    start.wait()
    first_calls()

threads = [threading.Thread(target=on_thread) for _ in range(6)]
for thread in threads:
    thread.start()
start.wait()
children = []
for _ in range(8):
    time.sleep(0.002)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            first_calls()
            status = 0
        finally:
            os._exit(status)
    children.append(pid)
for thread in threads:
    thread.join()
deadline = time.monotonic() + patience
ends = []
for pid in children:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            ends.append("ended" if status == 0 else f"status {status}")
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ends.append("hung")
            break
        time.sleep(0.01)
print(json.dumps({"ast before the engine": ast_before_the_engine, "children": ends}))
"""

# After the engine's import, a call of each kind, failing ones too; prints
# the modules they imported.
CALLS_THAT_IMPORT = r"""
import json, sys
import _velmora_native_engine as native
before = set(sys.modules)

def raises(call):
    try:
        call()
    except Exception:
        return
    raise AssertionError("no exception")

engine = native.engine_create()
native.register_surface_bundle(engine, {"schema_version": 1, "bundle_key": "b", "bundle_signature": "s",
                                        "surfaces": [], "operations": [], "patterns": [],
                                        "compatibility_rules": []})
for policy in ("native", "fix_missing"):
    native.parse_module("x = f'{y!r:>4}' + 2j\n", location_policy=policy)
    module = native.compile_composable("class C:\n    def f(self, *a, **k): return [i async for i in a]\n")
    native.copy_to_python_ast(module, policy)
    native.to_source(module, policy)
raises(lambda: native.parse_module("x = (\n"))
for source in ("velmora_pyimport(module=json, as_=own)\nr = own\nown = 1\n",
               "velmora_pyimport(module=json, as_=len)\nlen = 1\ndel len\nr = len\n"):
    template = native.register_template_package_v2_source(engine, source)
    workspace = native.materialization_workspace_create(engine, template)
    native.materialization_workspace_copy_to_python_ast(engine, workspace)
    native.materialization_workspace_to_source(engine, workspace)
    state = native.assembly_state_create(engine)
    native.assembly_state_append_occurrence(engine, state, template, [], None)
    if "len" in source:
        raises(lambda: native.assembly_state_materialize_to_python_ast(engine, state, {}))
    else:
        native.assembly_state_materialize_to_python_ast(engine, state, {})
print(json.dumps(sorted(set(sys.modules) - before)))
"""


def fresh_interpreter(code, *args, timeout=600):
    """Runs `code` in a fresh interpreter that imports this module build; its output as JSON."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(native.__file__))
    proc = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"child interpreter died: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout)


class ForkedWhileThreadsMakeFirstCallsTest(unittest.TestCase):
    # The address sanitizer's allocator takes no lock around fork: a child
    # forked while another thread holds one of its locks waits on it for good,
    # in the allocator, before any call of ours. The release build runs this.
    @unittest.skipIf(UNDER_SANITIZER, "the address sanitizer's allocator does not survive a fork amid allocations")
    def test_every_child_ends(self):
        # A child ends in milliseconds; the patience is for a machine slowed
        # down by far. Several interpreters side by side, as the moment of a
        # fork decides.
        with ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(lambda _: fresh_interpreter(FIRST_CALLS_WHILE_FORKING, "120"), range(3)))
        for run in runs:
            self.assertEqual(run, {"ast before the engine": False, "children": ["ended"] * 8})

    def test_calls_import_nothing(self):
        self.assertEqual(fresh_interpreter(CALLS_THAT_IMPORT), [])


if __name__ == "__main__":
    unittest.main()
