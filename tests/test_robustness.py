"""Hostile conditions, each met in a child interpreter so that a crash fails the
test instead of ending the run: the interpreter exiting while daemon threads
parse or while destructors materialize, memory running out, Ctrl-C during a
benchmark, texts over 2 GiB."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import UNDER_SANITIZER, native


def child_env():
    """The environment of a child interpreter that imports this module build."""
    module_dir = os.path.dirname(native.__file__)
    path = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=module_dir + (os.pathsep + path if path else ""))


def run_child(code, timeout, args=(), env=None):
    return subprocess.run([sys.executable, "-c", code, *args], env=env or child_env(), capture_output=True,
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


# Materialization called from destructors that run while the interpreter
# ends: one held by a module global (run while modules are wiped, with the
# import system shut), one held as a codec search function (run after the
# module table is gone). Each composes a template that asks the interpreter's
# builtins of a name outside CPython's table, and one that is refused for a
# builtin read; everything the destructor uses is bound to it beforehand, since
# module globals and builtins are None by then. Prints one line per call.
MATERIALIZE_IN_FINALIZATION = r"""
import codecs, functools, os, sys
sys.path.insert(0, sys.argv[1])
from materialize_support import Assembly
from support import native

def call(source):
    a = Assembly()
    a.place(source)
    return functools.partial(native.assembly_state_materialize_to_python_ast, a.engine, a.state, {})

class Late:
    def __init__(self, label, call):
        self.label, self.call = label, call
    def __call__(self, encoding):
        return None
    def __del__(self, write=os.write, base=BaseException, type=type):
        try:
            outcome = "result " + type(self.call()).__name__
        except base as error:
            outcome = "exception " + type(error).__name__
        write(1, (self.label + ": " + outcome + "\n").encode())

TEMPLATES = {"composes": "velmora_pyimport(module=json, as_=own)\nr = own\nown = 1\n",
             "refused": "velmora_pyimport(module=json, as_=len)\nlen = 1\ndel len\nr = len\n"}
held = [Late("global " + k, call(v)) for k, v in TEMPLATES.items()]
for k, v in TEMPLATES.items():
    codecs.register(Late("codec " + k, call(v)))
"""


class InterpreterExitTest(unittest.TestCase):
    def test_exit_while_daemon_threads_parse(self):
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda _: run_child(EXIT_WITH_PARSES_IN_FLIGHT, 60), range(20)))
        for i, proc in enumerate(runs):
            self.assertEqual((proc.returncode, proc.stderr[-1000:]), (0, ""), f"run {i}")

    def test_materialization_while_the_interpreter_ends(self):
        proc = run_child(MATERIALIZE_IN_FINALIZATION, 120, [os.path.dirname(os.path.abspath(__file__))])
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        outcomes = dict(line.split(": ") for line in proc.stdout.splitlines())
        self.assertEqual(sorted(outcomes), ["codec composes", "codec refused", "global composes", "global refused"])
        for label, outcome in outcomes.items():
            with self.subTest(label=label):
                # A SystemError would be a call that failed without saying why.
                self.assertRegex(outcome, r"^(result Module|exception (?!SystemError)\w+)$")
        # The builtin read is refused before anything of the interpreter's that is gone is needed.
        self.assertEqual(outcomes["codec refused"], "exception ValueError")


# A fresh thread calls into the engine once, then takes every byte malloc can
# still hand out under an address-space cap (largest pieces first, down to the
# smallest size class, so that no cached chunk is left over) and calls the
# named engine function. Prints the name of the exception it raised.
CALL_WITHOUT_MEMORY = r"""
import ctypes, resource, sys, threading
import _velmora_native_engine as native

libc = ctypes.CDLL(None)
libc.posix_memalign.restype = ctypes.c_int
libc.posix_memalign.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
SOURCE = "x = [a + b for a in c]\n" * 50
CALLS = {
    "engine_close": lambda: native.engine_close(5),
    "parse_module": lambda: native.parse_module(SOURCE),
    "compile_composable": lambda: native.compile_composable(SOURCE),
}

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def without_memory(call, outcome):
    native.version()  # the thread's first call into the engine raises nothing
    blocks = (ctypes.c_void_p * 200_000)()
    # Everything the filling loop uses exists beforehand: it allocates nothing.
    slots = [ctypes.byref(blocks, 8 * i) for i in range(len(blocks))]
    sizes = [1 << 20, 1 << 16, 1 << 12] + list(range(1024, 0, -8))
    alignment = 16
    memalign = libc.posix_memalign
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), hard))
    try:
        remaining = iter(slots)
        for size in sizes:
            for slot in remaining:
                if memalign(slot, alignment, size):
                    break
        try:
            call()
            outcome.append("returned")
        except BaseException as error:
            outcome.append(error)
    finally:
        for block in blocks:
            if block:
                libc.free(block)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

outcome = []
thread = threading.Thread(target=without_memory, args=(CALLS[sys.argv[1]], outcome))
thread.start()
thread.join()
print(type(outcome[0]).__name__)
"""


@unittest.skipIf(UNDER_SANITIZER, "the sanitizer runtime ends the process when memory runs out")
@unittest.skipUnless(sys.platform.startswith("linux"), "needs glibc and /proc")
class MemoryExhaustionTest(unittest.TestCase):
    def test_first_exception_of_a_thread_without_memory(self):
        for call in ("engine_close", "parse_module", "compile_composable"):
            with self.subTest(call=call):
                proc = run_child(CALL_WITHOUT_MEMORY, 60, [call])
                self.assertEqual(proc.returncode, 0, proc.stderr[-1000:])
                self.assertEqual(proc.stdout.strip(), "MemoryError")


# Parsing "x = 1" 10**10 times takes hours: only a loop that looks for
# signals ends within the parent's timeout. A signal that comes while "ready"
# is still being printed is acted on there, before the call: said as such.
INTERRUPTED_BENCHMARK = r"""
import signal
import _velmora_native_engine as native
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
where = "before the call"
try:
    print("ready", flush=True)
    where = "in the call"
    native.bench_parse_convert("x = 1", 10**10)
except KeyboardInterrupt:
    print("interrupted", where)
"""


class InterruptTest(unittest.TestCase):
    def interrupt(self):
        proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_BENCHMARK], env=child_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(proc.stdout.readline(), "ready\n")
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)  # milliseconds normally: a guard against the loop going on
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(proc.returncode, 0, err[-1000:])
        return out

    def test_ctrl_c_stops_the_parse_loop(self):
        # A child stalled for the whole wait (a busy machine) is tried again.
        for _ in range(5):
            out = self.interrupt()
            if out != "interrupted before the call\n":
                break
        self.assertEqual(out, "interrupted in the call\n")


# One text of 2 GiB + 3 characters, ending in characters that the quoted form
# escapes, serves as a location policy and then as a file name. ASCII
# throughout, so that the str is its own UTF-8 text and no second copy is made;
# it goes before the repr is made, so that no more than three such texts live
# at once (the input or the module's copy of it, the quoted form being built
# and the str made from it).
LONG_TEXTS = r"""
import json
import _velmora_native_engine as native
text = '\t"\n'.rjust(2**31 + 3, "p")
try:
    native.parse_module("x = 1", None, text)
except ValueError as error:
    message = str(error)
result = {"message": [len(message), message[:30], message[-50:]]}
del message
module = native.compile_composable("x", text)
del text
text = repr(module)
del module
result["repr"] = [len(text), text[:30], text[-80:]]
print(json.dumps(result))
"""


def huge_page_env():
    """The child's environment, with glibc's allocator asking the kernel for
    transparent huge pages: the work is mostly first touches of fresh memory,
    a fault per 4 KiB page otherwise (ignored where unsupported)."""
    tunables = [t for t in os.environ.get("GLIBC_TUNABLES", "").split(":") if t]
    return dict(child_env(), GLIBC_TUNABLES=":".join(tunables + ["glibc.malloc.hugetlb=1"]))


@unittest.skipIf(UNDER_SANITIZER, "several GiB more under the sanitizer")
@unittest.skipUnless(available_memory() >= 8 << 30, "needs 8 GiB of free memory")
class LongTextTest(unittest.TestCase):
    def test_quoted_texts_over_2_gib(self):
        # Seconds normally, about two minutes on a busy machine without huge
        # pages: the timeout only stops a hang.
        proc = run_child(LONG_TEXTS, 1200, env=huge_page_env())
        self.assertEqual(proc.returncode, 0, proc.stderr[-1000:])
        result = json.loads(proc.stdout)
        size = 2**31 + 3
        escaped = '\\t\\"\\n'  # the last three characters, quoted
        tail = "; expected 'native' or 'fix_missing'"
        self.assertEqual(result["message"], [
            len('unknown location_policy ""') + size - 3 + len(escaped) + len(tail),
            'unknown location_policy "ppppp',
            ('p' * 50 + escaped + '"' + tail)[-50:],
        ])
        backend = native.parser_backend()
        ending = f'", backend="{backend}", nodes=3)'
        self.assertEqual(result["repr"], [
            len('NativeModule(filename="') + size - 3 + len(escaped) + len(ending),
            'NativeModule(filename="ppppppp',
            ("p" * 80 + escaped + ending)[-80:],
        ])


if __name__ == "__main__":
    unittest.main()
