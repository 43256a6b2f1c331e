#!/usr/bin/env python3
"""parse_module and compile_composable against ast.parse on a standard-library corpus.

Runs itself under each interpreter given (default: 3.12 and 3.13 from pyenv) in
one invocation, so the figures come from the same machine state. For each:

  * ast.parse, parse_module ("native" and "fix_missing") and compile_composable
    over every corpus file both parsers accept, best of --repeat rounds;
  * the split of parse_module's time into native parsing (lock released) and
    ast construction, summed from bench_parse_convert(src, 1) per file.

    python3.12 bench/parse_module_vs_ast.py [--repeat 5] [--limit N]
"""

import argparse
import ast
import gc
import io
import os
import sys
import time
import tokenize
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))

from interpreters import add_interpreter_arguments, run_under_each  # noqa: E402


def load_corpus(corpus, limit, engine):
    sources = []
    for directory, _, names in os.walk(corpus):
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(directory, name), "rb") as handle:
                data = handle.read()
            try:
                encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
                source = data.decode(encoding)
                ast.parse(source)
                engine.parse_module(source)
            except Exception:  # noqa: BLE001 - files either side refuses are left out
                continue
            sources.append(source)
    sources.sort()
    if limit:
        sources = sources[:: max(1, len(sources) // limit)][:limit]  # spread over all sizes
    return sources


def best_of(repeat, function, sources):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        for source in sources:
            function(source)
        best = min(best, time.perf_counter() - start)
    return best


def run(args):
    sys.path.insert(0, args.module_dir)
    import _velmora_native_engine as engine

    warnings.simplefilter("ignore")
    sources = load_corpus(args.corpus, args.limit, engine)
    total_bytes = sum(len(s.encode("utf-8", "surrogatepass")) for s in sources)
    timings = {
        "ast.parse": best_of(args.repeat, ast.parse, sources),
        "parse_module native": best_of(args.repeat, engine.parse_module, sources),
        "parse_module fix_missing": best_of(
            args.repeat, lambda s: engine.parse_module(s, None, "fix_missing"), sources
        ),
        "compile_composable": best_of(args.repeat, engine.compile_composable, sources),
    }
    split = dict.fromkeys(("parse", "count", "convert", "constructor", "lists", "locations"), 0.0)
    nodes = 0
    for source in sources:
        result = engine.bench_parse_convert(source, 1)
        stats = result["emit_stats"]
        split["parse"] += result["native_parse_seconds"]
        split["count"] += result["native_ast_or_ir_count_seconds"]
        split["convert"] += result["cpython_ast_construction_seconds"]
        split["constructor"] += stats["constructor_seconds"]
        split["lists"] += stats["required_default_field_population_seconds"]
        split["locations"] += stats["location_population_seconds"]
        nodes += stats["nodes_constructed"]

    version = ".".join(map(str, sys.version_info[:3]))
    baseline = timings["ast.parse"]
    print(f"python {version}: {len(sources)} files, {total_bytes / 1e6:.1f} MB, best of {args.repeat}")
    for name, seconds in timings.items():
        print(f"  {name:26s} {seconds:8.3f} s   {baseline / seconds:6.2f}x ast.parse")
    native_ratio = baseline / timings["parse_module native"]
    compile_ratio = baseline / timings["compile_composable"]
    print(f"  targets: parse_module native {native_ratio:.2f}x (>= 1: {'met' if native_ratio >= 1 else 'MISSED'}), "
          f"compile_composable {compile_ratio:.1f}x (>= 10: {'met' if compile_ratio >= 10 else 'MISSED'})")
    print("  bench_parse_convert split (summed over files, one iteration each):")
    print(f"    native parse (lock released) {split['parse']:8.3f} s")
    print(f"    node counting                {split['count']:8.3f} s")
    print(f"    ast construction             {split['convert']:8.3f} s   ({nodes} objects)")
    print(f"      constructors {split['constructor']:.3f} s, lists {split['lists']:.3f} s, "
          f"positions {split['locations']:.3f} s (timers on)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_interpreter_arguments(parser, "run under")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--limit", type=int, default=0)
    args = parser.parse_args()
    if args.worker:
        return run(args)
    return run_under_each(__file__, args, ("repeat", "limit"))


if __name__ == "__main__":
    sys.exit(main())
