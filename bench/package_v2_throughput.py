"""Template package v2 throughput: `register_template_package_v2_source` and
`extract_template_package_v2_snapshot` over the realistic template set of
template_corpus.py, next to CPython's `ast.parse` over the same sources in the
same run, with the ratios.

Templates the package compiler refuses (the corpus puts velmora_ref calls in
the bodies of defaulted holes, which the ref scan reports as missing marker
rows) are left out of every measurement, so all three run over one set.

    PYTHONPATH=build/python python3.12 bench/package_v2_throughput.py [--templates N] [--rounds R]
"""

import argparse
import ast
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _velmora_native_engine as native  # noqa: E402
from extract_throughput import BUNDLE, print_ratios  # noqa: E402
from template_corpus import template_sources  # noqa: E402


def new_engine():
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    return engine


def best_of(rounds, prepare, run):
    """Least time of `run(prepare())` over `rounds` rounds; `prepare` is not timed."""
    best = None
    for _ in range(rounds):
        state = prepare()
        start = time.perf_counter_ns()
        run(state)
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9


def compiled_subset(engine, sources):
    kept = []
    for source in sources:
        try:
            native.extract_template_package_v2_snapshot(engine, source)
        except ValueError:
            continue
        kept.append(source)
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--templates", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    engine = new_engine()
    generated = template_sources(args.templates)
    sources = compiled_subset(engine, generated)
    total_bytes = sum(len(s.encode("utf-8")) for s in sources)
    markers = sum(len(native.extract_template_package_v2_snapshot(engine, s)["markers"]) for s in sources)
    register = native.register_template_package_v2_source
    extract = native.extract_template_package_v2_snapshot

    def run_register(fresh_engine):
        for source in sources:
            register(fresh_engine, source)

    def run_extract(_):
        for source in sources:
            extract(engine, source)

    def run_extract_inventory(_):
        for source in sources:
            native.extract_template_snapshot(engine, source)

    def run_ast_parse(_):
        for source in sources:
            ast.parse(source)

    results = [
        ("register_template_package_v2_source", best_of(args.rounds, new_engine, run_register)),
        ("extract_template_package_v2_snapshot", best_of(args.rounds, lambda: None, run_extract)),
        ("extract_template_snapshot", best_of(args.rounds, lambda: None, run_extract_inventory)),
        ("ast.parse (CPython)", best_of(args.rounds, lambda: None, run_ast_parse)),
    ]
    print(f"python {sys.version.split()[0]}, {len(sources)} of {len(generated)} templates compile, "
          f"{total_bytes / 1e6:.3f} MB, {markers} marker rows, best of {args.rounds} rounds")
    print_ratios(results, len(sources), total_bytes)


if __name__ == "__main__":
    main()
