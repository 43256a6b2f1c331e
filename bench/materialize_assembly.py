"""Materializing whole assemblies as they grow: time per occurrence of
assembly_state_materialize_to_python_ast for assemblies of 100 to 50,000
occurrences, in the shapes of bench/assembly_shapes.py: a chain (each template
fills the block hole of the one before it, at module level), a star (every
template fills the root's one block hole) and the star built through one
request batch from eight small templates, whose batch is timed as well; with
--shapes, also chains of `setup()`/`teardown()` calls, chains whose levels
each take an expression production into a hole, from a value occurrence of
their own or from one they share (copied for all its uses but the last), and
chains of classes that hold a managed import with the hole before the class
(`first`, each splice landing at the front of the splices below it), between
two of them (`middle`) or after it (`last`). A chain whose cost per
occurrence grows with its length does work per splice that grows with its
depth:

    bench/materialize_assembly.py --shapes first middle last --sizes 1000 2000 4000 8000 16000

Beside it, in the same run, CPython doing the same splicing by hand on its own
`ast`: each template's `ast.parse` tree deep-copied per occurrence and spliced
(holes replaced, refs lowered) by a NodeTransformer, then
`ast.fix_missing_locations`. Our time under location policy "native" is split
into the native materialization (timed through a call whose unknown location
policy is refused only after the tree is finished, before any Python object is
made) and the conversion of the finished tree into Python `ast` objects; the
default policy "fix_missing" adds Python's own `ast.fix_missing_locations` over
the result, as CPython's road does.

Per-occurrence times that grow with the size while the work per occurrence
stays the same are the memory hierarchy at work: the objects of a large result
live in fresh pages (their first touch faults), beyond the caches. The fault
columns count the minor page faults per occurrence of our call (policy
"native") and of CPython's splicing, and CPython's own columns show how its
road fares on the same sizes. With --clock process the times are the
process's CPU time (user and system), which a loaded machine disturbs less
than the wall clock. The first line gives what one such fault costs on this
machine (a first write to each page of a fresh anonymous mapping): in a
virtual machine it can be tens of times what it is on bare metal. With
--keep-memory the run is repeated in a child whose C allocator keeps what is
freed (Python objects from malloc, no trimming, no mappings of their own), so
that a call reuses the memory of the call before it and the faults of the
result's fresh pages drop out of the times; what still faults is the memory
the engine itself hands back after each call, whose large blocks ask the
kernel for huge pages (one fault for each 2 MiB).

    PYTHONPATH=build/python python3.12 bench/materialize_assembly.py [--rounds R] [--sizes N ...] [--shapes S ...]
                                                                     [--clock wall|process] [--keep-memory]
"""

import argparse
import ast
import mmap
import os
import resource
import subprocess
import sys
import time

import _velmora_native_engine as native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from assembly_shapes import SHAPES  # noqa: E402

SIZES = (100, 1000, 10000, 50000)


CLOCKS = {"wall": time.perf_counter_ns, "process": time.process_time_ns}
clock = CLOCKS["wall"]


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def page_fault_microseconds(pages=16384):
    """What a first write to a fresh page costs here, best of three mappings."""
    best = None
    for _ in range(3):
        with mmap.mmap(-1, pages * mmap.PAGESIZE) as region:
            start = time.perf_counter_ns()
            for offset in range(0, pages * mmap.PAGESIZE, mmap.PAGESIZE):
                region[offset] = 1
            elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / pages / 1e3


# The C allocator keeps every freed byte for reuse: Python objects come from
# malloc, nothing is given back, nothing gets a mapping of its own.
KEEP_MEMORY = {"PYTHONMALLOC": "malloc", "MALLOC_MMAP_THRESHOLD_": str(1 << 30),
               "MALLOC_TRIM_THRESHOLD_": str(1 << 34), "MALLOC_TOP_PAD_": "0"}


def best_run(function, rounds):
    """The best time of `rounds` calls, the minor page faults of that call, and its result."""
    best = faults = result = None
    for _ in range(rounds):
        result = None  # the previous result is freed outside the timed call
        start_faults = minor_faults()
        start = clock()
        result = function()
        elapsed = clock() - start
        if best is None or elapsed < best:
            best, faults = elapsed, minor_faults() - start_faults
    return best / 1e9, faults, result


def print_per_unit(unit, label, rows, sizes, per_unit, digits=2):
    """A table of microseconds per `unit`, a line per row (`label` its
    column), a column per size, and the last against the first;
    `per_unit(row, size)` measures one cell."""
    width = max(9, len(label), *(len(str(row)) for row in rows))
    print(f"microseconds per {unit}")
    print(f"{label:>{width}} | " + " ".join(f"{size:>8}" for size in sizes) + " | last/first")
    for row in rows:
        cells = [per_unit(row, size) for size in sizes]
        print(f"{row:>{width}} | " + " ".join(f"{value:>8.{digits}f}" for value in cells) +
              f" | {cells[-1] / cells[0]:>9.2f}x", flush=True)


def best_seconds(function, rounds):
    """The best time of `rounds` calls and the result."""
    seconds, _, result = best_run(function, rounds)
    return seconds, result


# The refusal of the unknown policy "none", which comes once the native tree
# is finished: any other error means the materialization itself failed.
POLICY_REFUSAL = "unknown location_policy \"none\"; expected 'native' or 'fix_missing'"


def native_only(engine, state):
    try:
        native.assembly_state_materialize_to_python_ast(engine, state, {}, location_policy="none")
    except ValueError as error:
        if str(error) != POLICY_REFUSAL:
            raise
    else:
        raise AssertionError('location policy "none" was not refused: the native time is not what it says')


def batch_seconds(shape, size, rounds):
    """The best time of the one batch that assembles the star, and a state it built."""
    best = None
    for _ in range(rounds):
        engine, templates = shape.setup()
        requests = shape.requests(templates, size)
        start = clock()
        state = shape.assemble(engine, templates, size, requests)
        elapsed = clock() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9, (engine, state)


def main():
    global clock
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--shapes", nargs="+", default=["chain", "star", "batch"], choices=sorted(SHAPES))
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall")
    parser.add_argument("--keep-memory", action="store_true",
                        help="run in a child whose allocator keeps freed memory for reuse")
    args = parser.parse_args()
    if args.keep_memory and os.environ.get("PYTHONMALLOC") != "malloc":
        argv = [arg for arg in sys.argv if arg != "--keep-memory"]
        sys.exit(subprocess.run([sys.executable, *argv], env={**os.environ, **KEEP_MEMORY}).returncode)
    clock = CLOCKS[args.clock]
    print(f"a first write to a fresh page costs {page_fault_microseconds():.2f} us here"
          + (" (allocator keeping freed memory)" if os.environ.get("PYTHONMALLOC") == "malloc" else ""))
    print(f"microseconds per occurrence ({args.clock} clock); ratios: CPython by hand / ours; faults: minor page"
          " faults per occurrence")
    print(f"{'shape':6} {'occurrences':>11} | {'batch':>6} | {'native':>6} {'convert':>7} {'ours':>6} {'faults':>6} |"
          f" {'CPython':>7} {'faults':>6} {'x':>5} | {'default':>7} {'CPython':>7} {'x':>5}")
    for name in args.shapes:
        shape = SHAPES[name]
        for size in args.sizes:
            batch = None
            if shape.batch:
                batch, (engine, state) = batch_seconds(shape, size, args.rounds)
            else:
                engine, state = shape.build(size)
            ours, module = best_seconds(
                lambda: native.assembly_state_materialize_to_python_ast(engine, state, {}), args.rounds)
            positioned, our_faults, _ = best_run(lambda: native.assembly_state_materialize_to_python_ast(
                engine, state, {}, location_policy="native"), args.rounds)
            materializing, _ = best_seconds(lambda: native_only(engine, state), args.rounds)
            rounds = max(1, args.rounds // 2)
            trees = shape.parsed()
            by_hand, reference = best_seconds(lambda: shape.by_hand(trees, size), rounds)
            assert ast.dump(reference) == ast.dump(module), "the two roads differ"
            del module, reference
            splicing, their_faults, _ = best_run(lambda: shape.by_hand(trees, size, fix=False), rounds)
            per = 1e6 / size
            batch_text = f"{batch * per:>6.2f}" if batch is not None else f"{'':>6}"
            print(f"{name:6} {size:>11} | {batch_text} | {materializing * per:>6.2f}"
                  f" {(positioned - materializing) * per:>7.2f} {positioned * per:>6.2f} {our_faults / size:>6.2f} |"
                  f" {splicing * per:>7.1f} {their_faults / size:>6.2f} {splicing / positioned:>5.1f} |"
                  f" {ours * per:>7.1f} {by_hand * per:>7.1f} {by_hand / ours:>5.1f}")
    print("batch = the one request batch that assembles the star; ours = native + convert, location policy 'native';")
    print("CPython = its splicing without fix_missing_locations; default = our default call (policy 'fix_missing',")
    print("so fix_missing_locations included) against CPython's splicing with it.")


if __name__ == "__main__":
    main()
