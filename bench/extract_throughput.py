"""Template extraction throughput: templates per second and MB per second of
`extract_template_snapshot` and `compile_validate_source` over a generated set
of realistic templates, next to CPython's `ast.parse` over the same sources in
the same run.

    PYTHONPATH=build/python python3.12 bench/extract_throughput.py [--templates N] [--rounds R]
"""

import argparse
import ast
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _velmora_native_engine as native  # noqa: E402
from template_corpus import template_sources  # noqa: E402

BUNDLE = {
    "schema_version": 1,
    "bundle_key": "bench.bundle",
    "bundle_signature": "bench-signature",
    "surfaces": [],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [],
}


def best_of(rounds, run):
    best = None
    for _ in range(rounds):
        start = time.perf_counter_ns()
        run()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9


def print_ratios(results, template_count, total_bytes):
    """One line per (name, seconds), the last one the ast.parse baseline of the ratios."""
    width = max(len(name) for name, _ in results)
    print(f"{'operation':{width}} {'seconds':>9} {'templates/s':>12} {'MB/s':>8} {'vs ast.parse':>13}")
    baseline = results[-1][1]
    for name, seconds in results:
        print(f"{name:{width}} {seconds:9.4f} {template_count / seconds:12.0f} {total_bytes / 1e6 / seconds:8.2f} "
              f"{baseline / seconds:12.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--templates", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    sources = template_sources(args.templates)
    total_bytes = sum(len(s.encode("utf-8")) for s in sources)
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    extract = native.extract_template_snapshot
    records = sum(len(extract(engine, s)["records"]) for s in sources)

    def run_extract():
        for source in sources:
            extract(engine, source)

    def run_validate():
        # Templates carrying decorator shells are emitted-style sources, which
        # validation rejects after its full walk; a rejection is a finished run.
        for source in sources:
            try:
                native.compile_validate_source(source)
            except ValueError:
                pass

    def run_ast_parse():
        for source in sources:
            ast.parse(source)

    results = [
        ("extract_template_snapshot", best_of(args.rounds, run_extract)),
        ("compile_validate_source", best_of(args.rounds, run_validate)),
        ("ast.parse (CPython)", best_of(args.rounds, run_ast_parse)),
    ]
    print(f"python {sys.version.split()[0]}, {len(sources)} templates, {total_bytes / 1e6:.3f} MB, "
          f"{records} inventory records, best of {args.rounds} rounds")
    print_ratios(results, len(sources), total_bytes)


if __name__ == "__main__":
    main()
