"""Memory the process keeps after threads have parsed and materialized, and
after a large parsed module is dropped, against CPython's `ast.parse` doing
the same parses. Every measurement runs in a fresh process.

    threads  N threads start together; each parses a source of about
             --source-bytes with parse_module, drops the module, materializes
             a chain of --chain occurrences (bench/assembly_shapes.py; one
             assembly state built before the threads start, shared by all)
             and drops the result. The RSS is taken, after gc.collect(),
             before the threads start, while they all wait idle once their
             work is done ("live"), and after they have ended ("ended").
             CPython's threads run ast.parse on the same source instead.
    large    one thread parses a source of about --large-bytes (as a
             NativeModule through compile_composable; CPython: ast.parse)
             and drops it; the RSS after the drop against before the parse.

    PYTHONPATH=build/python python3.12 bench/thread_memory.py [--threads 1 8 32] [--source-bytes N]
                                                              [--chain N] [--large-bytes N]
"""

import argparse
import ast
import gc
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

MIB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")

UNIT = '''\
class Record{i}(Base, metaclass=Meta):
    """Holds item {i}."""
    limit: int = {i} * 2 + 0x1F

    def __init__(self, name, *values, scale=1.5, **options):
        self.name = f"{{name}}-{i}:{{scale:.2f}}"
        self.values = [value * scale for value in values if value is not None]
        self.options = {{key: option for key, option in options.items() if key != "skip"}}

    async def fetch(self, client, retries=3):
        for attempt in range(retries):
            try:
                async with client.session() as session:
                    return await session.get(self.name, timeout=attempt + 1)
            except (TimeoutError, OSError) as error:
                last = error
        raise RuntimeError("gave up") from last

    def total(self):
        return sum(self.values) if self.values else -(self.limit // 3) ** 2


def check_{i}(item, *, strict=False):
    match item:
        case {{"kind": "record", "id": int(ident)}} if ident > {i}:
            return ident
        case [first, *rest]:
            return first, len(rest)
        case _:
            return None if not strict else lambda x: x[1:-1]

'''


def source_of(size):
    """A source of about `size` bytes: classes and functions of many kinds."""
    parts, total, i = [], 0, 0
    while total < size:
        part = UNIT.format(i=i)
        parts.append(part)
        total += len(part)
        i += 1
    return "".join(parts)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def settled_rss():
    gc.collect()
    return rss_bytes()


def run_threads(count, work):
    """Runs `work` on `count` threads started together; returns the RSS while
    they wait idle after it and after they end."""
    done = threading.Barrier(count + 1)
    finish = threading.Event()
    failures = []

    def body():
        try:
            work()
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)
        done.wait()
        finish.wait()

    threads = [threading.Thread(target=body) for _ in range(count)]
    for thread in threads:
        thread.start()
    done.wait()
    live = settled_rss()
    finish.set()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return live, settled_rss()


def threads_child(side, count, source_bytes, chain):
    source = source_of(source_bytes)
    if side == "ours":
        import _velmora_native_engine as native
        from assembly_shapes import SHAPES

        engine, state = SHAPES["chain"].build(chain)

        def work():
            module = native.parse_module(source)
            del module
            tree = native.assembly_state_materialize_to_python_ast(engine, state, {}, location_policy="native")
            del tree
    else:
        def work():
            module = ast.parse(source)
            del module
    before = settled_rss()
    start = time.perf_counter()
    live, ended = run_threads(count, work)
    return {"live": live - before, "ended": ended - before, "seconds": time.perf_counter() - start}


def large_child(side, large_bytes):
    source = source_of(large_bytes)
    before = settled_rss()
    if side == "ours":
        import _velmora_native_engine as native

        module = native.compile_composable(source)
    else:
        module = ast.parse(source)
    held = settled_rss()
    del module
    return {"held": held - before, "dropped": settled_rss() - before}


def run_child(*args):
    output = subprocess.run([sys.executable, os.path.abspath(__file__), *map(str, args)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8, 32])
    parser.add_argument("--source-bytes", type=int, default=1_200_000)
    parser.add_argument("--chain", type=int, default=10_000)
    parser.add_argument("--large-bytes", type=int, default=20_000_000)
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, side, *rest = args.child
        if kind == "threads":
            result = threads_child(side, int(rest[0]), args.source_bytes, args.chain)
        else:
            result = large_child(side, args.large_bytes)
        print(json.dumps(result))
        return

    def forwarded():
        return ("--source-bytes", args.source_bytes, "--chain", args.chain, "--large-bytes", args.large_bytes)

    print("RSS in MiB above the RSS before the threads start (after gc.collect()); each row a fresh process.")
    print(f"ours: parse_module of {args.source_bytes / 1e6:.1f} MB, then a chain of {args.chain} occurrences "
          f"materialized; CPython: ast.parse of the same source")
    print(f"{'threads':>7} | {'ours live':>9} {'ended':>7} {'s':>6} | {'CPython live':>12} {'ended':>7} {'s':>6}")
    for count in args.threads:
        ours = run_child(*forwarded(), "--child", "threads", "ours", count)
        theirs = run_child(*forwarded(), "--child", "threads", "cpython", count)
        print(f"{count:>7} | {ours['live'] / MIB:>+9.1f} {ours['ended'] / MIB:>+7.1f} {ours['seconds']:>6.2f} |"
              f" {theirs['live'] / MIB:>+12.1f} {theirs['ended'] / MIB:>+7.1f} {theirs['seconds']:>6.2f}")
    ours = run_child(*forwarded(), "--child", "large", "ours")
    theirs = run_child(*forwarded(), "--child", "large", "cpython")
    print(f"one module of {args.large_bytes / 1e6:.0f} MB (ours: compile_composable; CPython: ast.parse):")
    print(f"  ours    held {ours['held'] / MIB:+.1f} MiB, after dropping it {ours['dropped'] / MIB:+.1f} MiB")
    print(f"  CPython held {theirs['held'] / MIB:+.1f} MiB, after dropping it {theirs['dropped'] / MIB:+.1f} MiB")


if __name__ == "__main__":
    main()
