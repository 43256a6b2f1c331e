"""Deeply nested sources never crash the interpreter, whatever the stack of the
calling thread: every entry point either returns or raises a Python exception.

Each stack size runs in a child interpreter, so that a crash fails the test
instead of ending the test run.
"""

import json
import os
import pathlib
import resource
import subprocess
import sys
import unittest

from support import BLOCK_HOLE_BUNDLE, UNDER_SANITIZER, native


def nested_fstrings(levels):
    text = "x"
    for _ in range(levels):
        text = "f'{" + text + "}'"
    return text


# As deep as the parser accepts, which is as deep as CPython 3.12 accepts
# (near 3000 levels, or 200 nested brackets, 150 nested f-strings, 100
# indentation levels).
DEEP = {
    "brackets": "x = " + "[" * 199 + "]" * 199,
    "nested calls": "x = " + "f(" * 199 + ")" * 199,
    "lambdas": "x = " + "lambda: " * 2983 + "0",
    "powers": "x = x" + "**x" * 2983,
    "not": "x = " + "not " * 2991 + "x",
    "unary minus": "x = " + "- " * 2991 + "x",
    "additions": "x = 1" + " + 1" * 2991,
    "conditionals": "x = " + "x if x else " * 2991 + "x",
    "f-strings": "x = " + nested_fstrings(149),
    "elif chain": "if a:\n    pass\n" + "elif a:\n    pass\n" * 2992,
    "attributes": "x = a" + ".b" * 2991,
    "call chain": "x = f" + "()" * 2991,
    "subscripts": "x = a" + "[0]" * 2991,
    "blocks": "".join("    " * i + "if a:\n" for i in range(99)) + "    " * 99 + "pass",
    "patterns": "match x:\n    case " + "[" * 199 + "y" + "]" * 199 + ":\n        pass",
}
# A marker, so that template extraction has something to record.
SOURCES = {name: source + "\nvelmora_hole(n)\n" for name, source in DEEP.items()}

# None runs on the main thread; 0 is Python's default thread stack.
STACK_SIZES = {"64 KiB": 64 * 1024, "256 KiB": 256 * 1024, "default": 0, "main thread": None}

# Runs every entry point on every source in one thread of the requested stack
# size (or on the main thread) and prints the outcomes as JSON: [source, call,
# exception type or "ok", message]. The composables for copy_to_python_ast and
# to_source are built beforehand on the main thread, so that the copy alone
# meets the small stack. On full-size stacks the recursion limit is raised, so
# that ast.unparse (pure Python) can walk the deepest trees too; to_source must
# then give what ast.unparse gives for CPython's own tree.
CHILD = r"""
import json, sys, threading
config = json.load(sys.stdin)
sys.path.insert(0, config["module_dir"])
import _velmora_native_engine as native

engine = native.engine_create()
native.register_surface_bundle(engine, config["bundle"])
sources = config["sources"]
composables = {name: native.compile_composable(source) for name, source in sources.items()}
if config["stack_size"] in (None, 0):
    sys.setrecursionlimit(100_000)
import ast
unparsed = {name: ast.unparse(ast.parse(source)) for name, source in sources.items()} \
    if config["stack_size"] in (None, 0) else {}

def to_source(name):
    text = native.to_source(composables[name])
    if name in unparsed and text != unparsed[name]:
        raise AssertionError("to_source differs from ast.unparse")

calls = {
    "parse_module": lambda name: native.parse_module(sources[name]),
    "compile_composable": lambda name: native.compile_composable(sources[name]),
    "copy_to_python_ast": lambda name: native.copy_to_python_ast(composables[name]),
    "to_source": to_source,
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

if config["stack_size"] is None:
    run_all()
else:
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
                self.assertEqual(call_count, 8)
                self.assertEqual(len(outcomes), len(SOURCES) * call_count + 3)
                for name, call, kind, message in outcomes:
                    where = f"{call} on {name!r}, {label} stack"
                    if name == "small" or (stack_size in (None, 0) and not UNDER_SANITIZER):
                        # Nothing here is too deep for an ordinary stack (but
                        # for the sanitizers' larger frames: then a clean error).
                        self.assertEqual((kind, message), ("ok", ""), where)
                    elif kind != "ok":
                        self.assertTrue(acceptable(kind, message), f"{where}: {kind}: {message}")



# Runs one entry point on the main thread after capping the address space a
# little above what the process has mapped, so that the stack the deep
# nesting needs may not fit; prints the outcome.
CAPPED_CHILD = r"""
import ast, resource, sys  # ast first: CPython's own import of it fails oddly when out of memory
sys.path.insert(0, sys.argv[1])
import _velmora_native_engine as native
call, source, slack = sys.argv[2], sys.argv[3], int(sys.argv[4])
engine = native.engine_create()
native.register_surface_bundle(engine, {bundle!r})
calls = {{
    "parse_module": lambda: native.parse_module(source),
    "register_template_package_v2_source": lambda: native.register_template_package_v2_source(engine, source),
}}
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + slack, resource.RLIM_INFINITY))
try:
    calls[call]()
    print("ok")
except (MemoryError, RecursionError) as error:
    print(type(error).__name__)
""".format(bundle=BUNDLE)


@unittest.skipIf(UNDER_SANITIZER, "the sanitizers reserve the address space themselves")
class MainThreadUnderAddressSpaceCapTest(unittest.TestCase):
    """The main thread's stack is mapped as it grows; under RLIMIT_AS the
    heap may already hold the room it would grow into. Deep nesting must then
    end in an error, not in SIGSEGV at the first touch of an unmapped page."""

    def test_deep_nesting_fails_cleanly_when_the_stack_cannot_grow(self):
        module_dir = os.path.dirname(native.__file__)
        for call in ("parse_module", "register_template_package_v2_source"):
            for shape in ("call chain", "subscripts"):
                for slack in (256 << 10, 1 << 20, 2 << 20):
                    with self.subTest(call=call, shape=shape, slack=slack):
                        proc = subprocess.run([sys.executable, "-c", CAPPED_CHILD, module_dir, call,
                                               SOURCES[shape], str(slack)],
                                              capture_output=True, text=True, timeout=120)
                        self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                        self.assertIn(proc.stdout.strip(), ("ok", "MemoryError", "RecursionError"))


# Materializes two chains of nested blocks, one too deep for the usual 8 MiB
# stack and one too deep only for 1 MiB, after lowering RLIMIT_STACK to 1 MiB
# at the point named: before the main thread's first engine call, after the
# chains were built (its stack was looked up then), or after a deep call has
# mapped as much of the stack as the limit at the start allows. The lengths
# follow from the longest chain a 1 MiB thread stack takes, as frame sizes
# differ between builds. Prints both outcomes.
LOWERED_STACK_CHILD = r"""
import resource, sys, threading
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from materialize_support import deep_outcome as outcome, longest_passing, nested_block_chain as chain
when = sys.argv[3]

def lower():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.RLIM_INFINITY))

def longest_on_1_mib_thread():
    found = []
    def search():
        found.append(longest_passing(lambda length: outcome(chain(length)) == "ok", 50))
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=search)
    thread.start()
    thread.join()
    return found[0]

longest = longest_on_1_mib_thread()
if when == "before":
    lower()
deep, medium = chain(16 * longest), chain(2 * longest)
if when == "after a deep call":
    outcome(deep)
if when != "before":
    lower()
print(outcome(deep), outcome(medium))
"""


class StackLimitLoweredWhileRunningTest(unittest.TestCase):
    """RLIMIT_STACK may change between calls: a lowered limit must end deep
    nesting in the same clean error as the limit set before the first call,
    never in SIGSEGV at a touch of the stack below the new limit."""

    def test_a_limit_lowered_later_acts_as_one_set_before_the_start(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        outcomes = {}
        for when in ("before", "after the first calls", "after a deep call"):
            with self.subTest(when=when):
                proc = subprocess.run([sys.executable, "-c", LOWERED_STACK_CHILD, os.path.dirname(native.__file__),
                                       tests_dir, when], capture_output=True, text=True, timeout=300)
                self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                outcomes[when] = proc.stdout.split()
        self.assertEqual(outcomes["before"], ["RecursionError", "RecursionError"])
        self.assertEqual(set(map(tuple, outcomes.values())), {("RecursionError", "RecursionError")})


# Materializes chains of nested blocks of growing length on the main thread,
# after loading a library that asks for an executable stack before or after the
# first engine call (the C library then changes the protection of the main
# thread's stack, which splits its mapping in two), under RLIMIT_STACK lowered
# once both are done, when asked. Prints the pieces the stack is mapped in and
# each outcome.
SPLIT_STACK_CHILD = r"""
import ctypes, json, resource, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from materialize_support import deep_outcome, nested_block_chain as chain
library, when, limit = sys.argv[3], sys.argv[4], int(sys.argv[5])

def stack_pieces():
    libc = ctypes.CDLL(None)
    libc.getauxval.restype = ctypes.c_ulong
    libc.getauxval.argtypes = [ctypes.c_ulong]
    top = libc.getauxval(31)  # AT_EXECFN: the program's name, at the stack's top
    pieces, previous_end = 0, None
    with open("/proc/self/maps") as maps:
        for line in maps:
            start, end = (int(bound, 16) for bound in line.split()[0].split("-"))
            pieces = pieces + 1 if start == previous_end else 1
            previous_end = end
            if start <= top < end:
                return pieces
    return 0

def outcome(length):
    return deep_outcome(chain(length))

if when == "before":
    ctypes.CDLL(library)
outcome(1)
if when == "after":
    ctypes.CDLL(library)
if limit:
    resource.setrlimit(resource.RLIMIT_STACK, (limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))
print(json.dumps({"pieces": stack_pieces(), "outcomes": [outcome(length) for length in json.loads(sys.argv[6])]}))
"""

SPLIT_STACK_LENGTHS = [100, 1_000, 5_000, 10_000, 20_000, 30_000]
EXEC_STACK_LIBRARY = (pathlib.Path(native.__file__).resolve().parent.parent / "test-libraries"
                      / "libvelmora_exec_stack.so")


def start_under_8_mib_stack_limit():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    soft = 8 << 20 if hard == resource.RLIM_INFINITY else min(hard, 8 << 20)
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


@unittest.skipUnless(EXEC_STACK_LIBRARY.exists(), "the library that asks for an executable stack is not built")
class SplitMainStackTest(unittest.TestCase):
    """The main thread's stack may be several adjacent mappings, which change
    after the stack limit first looked at them: nested blocks materialize up
    to a depth the stack allows, and no deeper one does."""

    def test_chains_materialize_up_to_a_depth_and_fail_cleanly_past_it(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        # Strings above a page at the stack's top leave the program's first
        # frame pages below it, so that the change of protection, which stops
        # at that frame, splits the stack for certain.
        env = dict(os.environ, VELMORA_TEST_STACK_PADDING=" " * 8192)
        for when in ("before", "after"):
            for limit in (0, 4 << 20, 1 << 20, 512 << 10):
                with self.subTest(library_loaded=when, limit=limit or "8 MiB at exec"):
                    proc = subprocess.run([sys.executable, "-c", SPLIT_STACK_CHILD, os.path.dirname(native.__file__),
                                           tests_dir, str(EXEC_STACK_LIBRARY), when, str(limit),
                                           json.dumps(SPLIT_STACK_LENGTHS)],
                                          capture_output=True, text=True, timeout=300, env=env,
                                          preexec_fn=start_under_8_mib_stack_limit)
                    if "cannot enable executable stack" in proc.stderr:
                        self.skipTest("the C library refuses a library that asks for an executable stack")
                    self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                    result = json.loads(proc.stdout)
                    self.assertGreater(result["pieces"], 1, "the stack was not split")
                    outcomes = result["outcomes"]
                    passing = outcomes.count("ok")
                    # The shortest chain fits any of these stacks, the longest none.
                    self.assertEqual(outcomes, ["ok"] * passing + ["RecursionError"] * (len(outcomes) - passing))
                    self.assertTrue(0 < passing < len(outcomes), outcomes)



# Materializes chains of nested blocks on the main thread after placing a
# mapping of the program's own beside its stack before the first engine call:
# a guard page 2 MiB below the top of a stack grown to 4 MiB first, or a
# mapping of the KiB given right under the stack's lowest page, a writable one
# filled with a pattern. Prints each outcome and whether the mapping kept its
# protection and contents.
PROGRAM_MAPPING_CHILD = r"""
import ctypes, json, mmap, resource, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from materialize_support import deep_outcome, nested_block_chain as chain
case = json.loads(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
libc.getauxval.restype = ctypes.c_ulong
libc.getauxval.argtypes = [ctypes.c_ulong]
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = resource.getpagesize()
top = libc.getauxval(31)  # AT_EXECFN: the program's name, at the stack's top
protection = {"none": 0, "read": mmap.PROT_READ, "rw": mmap.PROT_READ | mmap.PROT_WRITE}[case["protection"]]

def mappings(low, high):
    with open("/proc/self/maps") as maps:
        return [line.split()[:2] for line in maps
                if int(line.split("-")[0], 16) < high and int(line.split("-")[1].split()[0], 16) > low]

if case["placement"] == "guard page":
    ctypes.memset((top - (4 << 20)) & -page, 0, 1)
    start, size = (top - (2 << 20)) & -page, page
    assert libc.mprotect(start, size, protection) == 0, ctypes.get_errno()
else:
    [[bounds, _]] = mappings(top, top + 1)
    size = case["kib"] << 10
    start = int(bounds.split("-")[0], 16) - size
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100000  # MAP_FIXED_NOREPLACE
    assert libc.mmap(start, size, protection, flags, -1, 0) == start, ctypes.get_errno()
    if protection & mmap.PROT_WRITE:
        ctypes.memset(start, 0x5A, size)
before = mappings(start, start + size)

def outcome(length):
    return deep_outcome(chain(length))

outcomes = [outcome(length) for length in json.loads(sys.argv[4])]
intact = mappings(start, start + size) == before and (
    not protection & mmap.PROT_WRITE or ctypes.string_at(start, size) == b"\x5A" * size)
print(json.dumps({"outcomes": outcomes, "intact": intact}))
"""


class MainStackBesideProgramMappingsTest(unittest.TestCase):
    """Only the pieces of the main thread's stack that the kernel grows down
    and that may be written are its stack: a guard page the program made of it
    ends it, and a mapping the program placed right under it is no part of it.
    Deep nesting then fails cleanly and leaves those mappings as they were;
    small work still fits in the room that is left."""

    def test_deep_chains_stop_short_of_the_programs_mappings(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        # The chains run after each placement, and whether each fits in the
        # room left: 2 MiB above a guard page, what is mapped of the stack
        # above a mapping right under it.
        above_guard = {100: True, 1_000: True, 35_000: False}
        mapped_part = {100: True, 35_000: False}
        cases = [({"placement": "guard page", "protection": "none"}, above_guard),
                 ({"placement": "guard page", "protection": "read"}, above_guard),
                 ({"placement": "under the stack", "protection": "none", "kib": 64}, mapped_part),
                 ({"placement": "under the stack", "protection": "rw", "kib": 64}, mapped_part),
                 ({"placement": "under the stack", "protection": "rw", "kib": 16 << 10}, mapped_part)]
        for case, fits in cases:
            with self.subTest(**case):
                proc = subprocess.run([sys.executable, "-c", PROGRAM_MAPPING_CHILD, os.path.dirname(native.__file__),
                                       tests_dir, json.dumps(case), json.dumps(list(fits))],
                                      capture_output=True, text=True, timeout=300,
                                      preexec_fn=start_under_8_mib_stack_limit)
                self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                result = json.loads(proc.stdout)
                self.assertTrue(result["intact"], "the program's mapping was changed")
                for (length, fit), outcome in zip(fits.items(), result["outcomes"]):
                    if fit and not UNDER_SANITIZER:  # the sanitizers' frames are several times larger
                        self.assertEqual(outcome, "ok", length)
                    elif not fit:
                        self.assertIn(outcome, ("RecursionError", "MemoryError"), length)



# Installs a seccomp filter that fails the system calls named with the error
# named and lets every other through, then, on the main thread, parses a
# statement, registers a two-line template, materializes a chain of 100 nested
# blocks and one far too deep for the stack. A fresh interpreter's stack is
# mapped little deeper than its start needs: the calls must grow it. Prints
# the outcomes, or "unavailable" where no filter may be installed and
# "capped" where RLIMIT_AS may not be lifted.
FILTERED_CHILD = r"""
import errno, json, resource, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from seccomp_filter import refuse_system_calls
refused, error = json.loads(sys.argv[3]), getattr(errno, sys.argv[4])

hard_address_space = resource.getrlimit(resource.RLIMIT_AS)[1]
if hard_address_space != resource.RLIM_INFINITY:
    print(json.dumps("capped"))
    sys.exit()
resource.setrlimit(resource.RLIMIT_AS, (hard_address_space, hard_address_space))
if not refuse_system_calls(refused, error):
    print(json.dumps("unavailable"))
    sys.exit()

from materialize_support import NESTED_BLOCK, Assembly, nested_block_chain
from support import native

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as error:
        return type(error).__name__

def chain(length):
    return outcome(lambda: nested_block_chain(length).materialize(location_policy="native"))

ordinary = {"parse_module": outcome(lambda: native.parse_module("x = 1")),
            "two-line template": outcome(lambda: Assembly().template(NESTED_BLOCK)),
            "100-level chain": chain(100)}
print(json.dumps({"ordinary": ordinary, "deep": chain(35_000)}))
"""

# Label: (the system calls refused, the error they fail with).
FILTERS = {"getcpu, EPERM": (["getcpu"], "EPERM"), "getcpu, ENOSYS": (["getcpu"], "ENOSYS"),
           "getcpu, clock_gettime and uname, EPERM": (["getcpu", "clock_gettime", "uname"], "EPERM")}


class MainThreadUnderASeccompFilterTest(unittest.TestCase):
    """Sandboxes may run programs under a seccomp filter that fails the system
    calls it does not list. Where it fails those by which the main thread's
    stack is grown, ordinary work must still fit, and deep nesting still end
    in an error, never in a signal."""

    def test_ordinary_work_fits_and_deep_nesting_fails_cleanly(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        for label, (refused, error) in FILTERS.items():
            with self.subTest(label):
                proc = subprocess.run([sys.executable, "-c", FILTERED_CHILD, os.path.dirname(native.__file__),
                                       tests_dir, json.dumps(refused), error],
                                      capture_output=True, text=True, timeout=300,
                                      preexec_fn=start_under_8_mib_stack_limit)
                self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                result = json.loads(proc.stdout)
                if result == "unavailable":
                    self.skipTest("seccomp filters may not be installed here")
                if result == "capped":
                    self.skipTest("the hard RLIMIT_AS sets a cap")
                self.assertEqual(result["ordinary"],
                                 {"parse_module": "ok", "two-line template": "ok", "100-level chain": "ok"})
                self.assertIn(result["deep"], ("RecursionError", "MemoryError"))


# Hides /proc behind an empty file system in a mount namespace of the
# process's own, places a mapping of 64 KiB right under the main thread's
# stack (found while /proc could still be read), a writable one filled with a
# pattern when asked, lifts RLIMIT_AS, installs a filter that fails getcpu,
# clock_gettime and uname with EPERM (so that, /proc hidden, no system call
# is left that grows the stack), and parses a statement on the main thread.
# Prints the outcome and whether the mapping kept its contents, or why the
# shape could not be made.
HIDDEN_PROC_CHILD = r"""
import ctypes, errno, json, mmap, os, resource, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from seccomp_filter import refuse_system_calls
from support import native
size, writable = 64 << 10, sys.argv[3] == "rw"
libc = ctypes.CDLL(None, use_errno=True)
libc.getauxval.restype = ctypes.c_ulong
libc.getauxval.argtypes = [ctypes.c_ulong]
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]

def finish(result):
    print(json.dumps(result))
    sys.exit()

def unavailable(what):
    finish({"unavailable": f"{what}: {os.strerror(ctypes.get_errno())}"})

top = libc.getauxval(31)  # AT_EXECFN: the program's name, at the stack's top
with open("/proc/self/maps") as maps:
    [low] = [start for start, end in (map(lambda bound: int(bound, 16), line.split()[0].split("-")) for line in maps)
             if start <= top < end]
hard_address_space = resource.getrlimit(resource.RLIMIT_AS)[1]
if hard_address_space != resource.RLIM_INFINITY:
    finish({"unavailable": "the hard RLIMIT_AS sets a cap"})
resource.setrlimit(resource.RLIMIT_AS, (hard_address_space, hard_address_space))
try:
    os.unshare(os.CLONE_NEWNS)
except OSError as error:
    finish({"unavailable": f"no mount namespace may be made: {error}"})
ms_rec, ms_private = 0x4000, 0x40000
# The mounts are made private first, so that nothing reaches the host.
if libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0:
    unavailable("the mounts may not be made private")
if libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0:
    unavailable("/proc may not be hidden")
start = low - size
protection = mmap.PROT_READ | mmap.PROT_WRITE if writable else 0  # PROT_NONE
flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100000  # MAP_FIXED_NOREPLACE
if libc.mmap(start, size, protection, flags, -1, 0) != start:
    unavailable("nothing may be mapped right under the stack")
if writable:
    ctypes.memset(start, 0x5A, size)
if not refuse_system_calls(["getcpu", "clock_gettime", "uname"], errno.EPERM):
    unavailable("no seccomp filter may be installed")
try:
    native.parse_module("x = 1\n")
    outcome = "ok"
except Exception as error:
    outcome = type(error).__name__
finish({"outcome": outcome, "proc hidden": not os.path.exists("/proc/self/maps"),
        "intact": not writable or ctypes.string_at(start, size) == b"\x5A" * size})
"""


class MainThreadWithProcHiddenUnderASeccompFilterTest(unittest.TestCase):
    """With /proc hidden nothing tells a mapping the program placed right
    under the main thread's stack from the stack. Where a filter refuses the
    system calls that grow the stack, its pages must then not be touched
    directly: the call ends in a result or an exception, never in a signal,
    and a writable mapping there keeps its memory."""

    def test_a_mapping_under_the_stack_is_left_alone(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        for protection in ("none", "rw"):
            with self.subTest(protection=protection):
                proc = subprocess.run([sys.executable, "-c", HIDDEN_PROC_CHILD, os.path.dirname(native.__file__),
                                       tests_dir, protection], capture_output=True, text=True, timeout=120)
                self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                result = json.loads(proc.stdout)
                if "unavailable" in result:
                    self.skipTest(result["unavailable"])
                self.assertTrue(result["proc hidden"])
                self.assertIn(result["outcome"], ("ok", "MemoryError"))
                self.assertTrue(result["intact"], "the mapping under the stack was written")


# Materializes a chain of 50 nested blocks under more and more levels of C
# recursion, so that each call begins with less of the stack left, on a thread
# of the stack size given (on the main thread for 0). The calls go on past the
# first that fails, until one fails otherwise than it did (the walks and the
# conversion each stop on their own terms), or until 24 KiB of stack would be
# left below the caller, which the interpreter needs for itself. Prints the
# outcomes.
SHORT_STACK_CHILD = r"""
import ctypes, itertools, json, resource, sys, threading
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from materialize_support import nested_block_chain as chain
thread_stack = int(sys.argv[3])
assembly = chain(50)

def stack_pointer():
    # As the thread reads this file, the file shows it in that read call.
    with open("/proc/thread-self/syscall") as syscall:
        return int(syscall.read().split()[-2], 16)

def outcome():
    try:
        assembly.materialize(location_policy="native")
        return "ok"
    except (RecursionError, MemoryError, ValueError) as error:
        return f"{type(error).__name__}: {error}"

def under_c_frames(levels, low):
    # Each level is a call from C into Python, which takes C stack.
    if levels:
        return next(map(lambda levels: under_c_frames(levels, low), [levels - 1]))
    return outcome() if stack_pointer() - low > 24 << 10 else None

def sweep(low):
    outcomes = []
    for levels in itertools.count(0, 2):
        result = under_c_frames(levels, low)
        if result is None or (result != "ok" and result != next((o for o in outcomes if o != "ok"), result)):
            outcomes += [result] if result else []
            break
        outcomes.append(result)
    print(json.dumps(outcomes))

if thread_stack:
    threading.stack_size(thread_stack)
    thread = threading.Thread(target=lambda: sweep(stack_pointer() - thread_stack))
    thread.start()
    thread.join()
else:
    libc = ctypes.CDLL(None)
    libc.getauxval.restype = ctypes.c_ulong
    libc.getauxval.argtypes = [ctypes.c_ulong]
    top = libc.getauxval(31)  # AT_EXECFN: the program's name, at the stack's top
    sweep(top - resource.getrlimit(resource.RLIMIT_STACK)[0])
"""


def start_under_128_kib_stack_limit():
    resource.setrlimit(resource.RLIMIT_STACK, (128 << 10, resource.getrlimit(resource.RLIMIT_STACK)[1]))


class ShortStackAtEntryTest(unittest.TestCase):
    """A call that begins with little of the thread's stack left fails as
    Python does when its stack runs short, with RecursionError, not with the
    error of a template that nests too deeply: 50 nested blocks are not deep."""

    def test_chains_fail_with_recursion_error_when_the_stack_is_short(self):
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        for label, thread_stack, preexec in (("256 KiB thread", 256 << 10, None),
                                             ("128 KiB RLIMIT_STACK", 0, start_under_128_kib_stack_limit)):
            with self.subTest(stack=label):
                proc = subprocess.run([sys.executable, "-c", SHORT_STACK_CHILD, os.path.dirname(native.__file__),
                                       tests_dir, str(thread_stack)],
                                      capture_output=True, text=True, timeout=300, preexec_fn=preexec)
                self.assertEqual(proc.returncode, 0, f"child interpreter died: {proc.stderr[-2000:]}")
                outcomes = json.loads(proc.stdout)
                if not UNDER_SANITIZER:  # whose frames are several times larger
                    self.assertEqual(outcomes[0], "ok", "the chain does not fit the whole stack")
                failures = [outcome for outcome in outcomes if outcome != "ok"]
                self.assertTrue(failures, "the stack never ran short")
                for failure in failures:
                    self.assertRegex(failure, "^(RecursionError|MemoryError): ")


if __name__ == "__main__":
    unittest.main()
