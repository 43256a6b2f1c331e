"""Peak memory of one whole materialization, per occurrence, against CPython
building the same module by hand from its own `ast` (bench/assembly_shapes.py:
each template parsed once, `copy.deepcopy` per use, a NodeTransformer splicing
the hole). Every measurement runs in a fresh process.

    ours    the RSS after setup (engine, bundle, templates registered, a batch
            star's request list built) is the base; then the state is
            assembled (its batch result dropped) and materialized with location
            policy "native"; the peak is ru_maxrss above the base, the
            resulting module alive at the peak. "state" is what the assembly
            state alone keeps (RSS after assembling, above the base).
    CPython the RSS after parsing the templates is the base; the peak is
            ru_maxrss above it once the module is built.
    drop    after a large materialization (--drop-size occurrences of the batch
            star) is dropped and gc.collect() has run, the RSS above what it was
            before the materialization.

    PYTHONPATH=build/python python3.12 bench/materialize_memory.py [--size N] [--drop-size N]
"""

import argparse
import gc
import json
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from assembly_shapes import SHAPES  # noqa: E402

KIB = 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * KIB  # KiB on Linux


def measure_ours(shape, size):
    import _velmora_native_engine as native

    engine, templates = shape.setup()
    requests = shape.requests(templates, size) if shape.batch else None
    gc.collect()
    base = rss_bytes()
    state = shape.assemble(engine, templates, size, requests)
    del requests
    gc.collect()
    assembled = rss_bytes()
    module = native.assembly_state_materialize_to_python_ast(engine, state, {}, location_policy="native")
    peak = peak_bytes()
    del module
    gc.collect()
    return {"peak": peak - base, "state": assembled - base, "after_drop": rss_bytes() - assembled}


def measure_cpython(shape, size):
    trees = shape.parsed()
    gc.collect()
    base = rss_bytes()
    module = shape.by_hand(trees, size, fix=False)
    peak = peak_bytes()
    del module
    return {"peak": peak - base}


def child(side, shape_name, size):
    shape = SHAPES[shape_name]
    result = measure_ours(shape, size) if side == "ours" else measure_cpython(shape, size)
    print(json.dumps(result))


def run_child(side, shape, size):
    output = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, shape, str(size)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--drop-size", type=int, default=200000)
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "SHAPE", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, shape, size = args.child
        return child(side, shape, int(size))

    size = args.size
    print(f"KiB per occurrence at {size} occurrences, location policy 'native'; each number from a fresh process")
    print(f"{'shape':6} | {'ours':>6} {'state':>6} | {'CPython':>7} | {'x CPython':>9}")
    for name in ("calls", "batch", "chain", "star"):
        ours = run_child("ours", name, size)
        theirs = run_child("cpython", name, size)
        per = 1 / (size * KIB)
        print(f"{name:6} | {ours['peak'] * per:>6.2f} {ours['state'] * per:>6.2f} | {theirs['peak'] * per:>7.2f} |"
              f" {ours['peak'] / theirs['peak']:>9.2f}")
    dropped = run_child("ours", "batch", args.drop_size)
    print(f"batch star of {args.drop_size} occurrences: peak {dropped['peak'] / 2**20:.0f} MiB; "
          f"RSS after dropping it and gc.collect(): {dropped['after_drop'] / 2**20:+.1f} MiB against before")
    print("ours = peak above the RSS after setup, assembly and materialization together; state = the assembly")
    print("state alone; CPython = its by-hand splicing from parsed templates (no state to build).")


if __name__ == "__main__":
    main()
