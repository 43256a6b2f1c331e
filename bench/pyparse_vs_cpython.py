#!/usr/bin/env python3
"""Parse throughput of pyparse against CPython 3.12's ast.parse.

Both parse the same files (default: the standard library of the running
interpreter) in the same run; each side reports its best of --repeat rounds.
Files either side cannot parse are left out of both.

The benchmark also parses one source of --single-mb MB (default 100) made
of the same files joined end to end, against the same bytes as separate files.

    python3.12 bench/pyparse_vs_cpython.py [--bench PATH] [--repeat N] [--single-mb M] [FILE...]
"""
import argparse
import ast
import glob
import json
import os
import subprocess
import sys
import sysconfig
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BENCH = os.path.join(ROOT, "build", "bench", "pyparse_throughput")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*")
    ap.add_argument("--bench", default=os.environ.get("PYPARSE_BENCH", DEFAULT_BENCH))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--single-mb", type=float, default=100.0)
    args = ap.parse_args()
    warnings.simplefilter("ignore")

    files = args.files or sorted(
        glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"), recursive=True))
    sources = []
    for name in files:
        with open(name, "rb") as f:
            data = f.read()
        try:
            data.decode("utf-8")
            ast.parse(data)
        except Exception:
            continue  # not UTF-8 text, or refused by CPython
        sources.append((name, data))

    proc = subprocess.run([args.bench, "--json", "--repeat", str(max(args.repeat, 3)),
                           "--single-mb", str(args.single_mb)],
                          input="".join(n + "\n" for n, _ in sources).encode(),
                          capture_output=True, check=True)
    ours = json.loads(proc.stdout)

    total = sum(len(d) for _, d in sources)
    best = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        for _, data in sources:
            ast.parse(data)
        best = min(best, time.perf_counter() - t0)
    cpython_mbps = total / best / 1e6

    print(f"files: {len(sources)} ({total / 1e6:.1f} MB); pyparse parsed {ours['files']}, "
          f"refused {ours['failed']}")
    print(f"CPython {sys.version.split()[0]} ast.parse: {cpython_mbps:8.1f} MB/s")
    print(f"pyparse parse_python_module: {ours['mb_per_s']:8.1f} MB/s")
    print(f"ratio: {ours['mb_per_s'] / cpython_mbps:.1f}x")
    print(f"tree memory: {ours['arena_bytes_per_source_byte']:.2f} arena bytes per source byte "
          f"({ours['arena_reserved_per_source_byte']:.2f} reserved)")
    if ours["single_bytes"]:
        print(f"one source of {ours['single_bytes'] / 1e6:.1f} MB: {ours['single_mb_per_s']:8.1f} MB/s; "
              f"the same bytes as separate files: {ours['pieces_mb_per_s']:8.1f} MB/s "
              f"({ours['single_mb_per_s'] / ours['pieces_mb_per_s']:.2f}x)")


if __name__ == "__main__":
    main()
