#!/usr/bin/env python3
"""Parity sweep of the engine's parser and ast conversion over a standard library.

For every *.py file under the corpus (by default CPython 3.12's standard library)
and under each interpreter given (by default 3.12 and 3.13 from pyenv):

  * ast.dump(parse_module(src), include_attributes=True) equals the dump of the
    running interpreter's own ast.parse(src);
  * the same for compile_composable(src).copy_to_python_ast();
  * parse_module(src, None, "fix_missing") equals ast.fix_missing_locations of
    the interpreter's tree with every position removed;
  * node_counts() equals the multiset of class names in the converted tree,
    contexts and operators left out.

Files the interpreter itself rejects are skipped (and counted). Exit status 0
when every checked file agrees.

    python3.12 scripts/parity_stdlib.py                 # both interpreters
    python3.12 scripts/parity_stdlib.py --python /path/to/python3.13
"""

import argparse
import ast
import collections
import multiprocessing
import os
import sys
import time
import warnings

from ast_compare import as_running_python_parses, counted_classes, dump, read_source, without_positions
from interpreters import add_interpreter_arguments, run_under_each

engine = None


def init_worker(module_dir):
    global engine
    sys.path.insert(0, module_dir)
    import _velmora_native_engine

    engine = _velmora_native_engine
    sys.setrecursionlimit(20_000)
    warnings.simplefilter("ignore")


def first_difference(left, right):
    i = next((k for k, (a, b) in enumerate(zip(left, right)) if a != b), min(len(left), len(right)))
    return f"at char {i}: ours ...{left[max(0, i - 60):i + 60]!r} / cpython ...{right[max(0, i - 60):i + 60]!r}"


def check_file(path):
    """Returns (path, status, detail); status is ok, skipped or a failed check's name."""
    try:
        source = read_source(path)
    except (SyntaxError, UnicodeDecodeError, LookupError) as exc:
        return path, "skipped", f"unreadable: {exc}"
    try:
        expected_tree = ast.parse(source)
        expected = dump(expected_tree)
        expected_fixed = dump(ast.fix_missing_locations(without_positions(ast.parse(source))))
    except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
        try:
            engine.parse_module(source)
            ours = "accepted"
        except Exception as ours_exc:  # noqa: BLE001 - any refusal counts
            ours = f"rejected ({type(ours_exc).__name__})"
        return path, "skipped", f"cpython rejects ({type(exc).__name__}); engine {ours}"
    try:
        ours = dump(as_running_python_parses(engine.parse_module(source)))
        if ours != expected:
            return path, "parse_module", first_difference(ours, expected)
        module = engine.compile_composable(source, path)
        copied = module.copy_to_python_ast()
        counts = module.node_counts()
        expected_counts = dict(counted_classes(copied))
        if counts != expected_counts:
            return path, "node_counts", f"{counts} != {expected_counts}"
        copied_dump = dump(as_running_python_parses(copied))
        if copied_dump != expected:
            return path, "copy_to_python_ast", first_difference(copied_dump, expected)
        fixed = dump(as_running_python_parses(engine.parse_module(source, path, "fix_missing")))
        if fixed != expected_fixed:
            return path, "fix_missing", first_difference(fixed, expected_fixed)
    except Exception as exc:  # noqa: BLE001 - reported as a failure of this file
        return path, "error", f"{type(exc).__name__}: {str(exc)[:300]}"
    return path, "ok", ""


def corpus_files(corpus, limit):
    files = []
    for directory, _, names in os.walk(corpus):
        files.extend(os.path.join(directory, n) for n in names if n.endswith(".py"))
    files.sort(key=lambda p: -os.path.getsize(p))  # big files first for even load
    return files[:limit] if limit else files


def run_worker(args):
    files = corpus_files(args.corpus, args.limit)
    started = time.perf_counter()
    statuses = collections.Counter()
    failures = []
    skipped = []
    with multiprocessing.Pool(args.jobs, initializer=init_worker, initargs=(args.module_dir,)) as pool:
        for path, status, detail in pool.imap_unordered(check_file, files, chunksize=4):
            statuses[status] += 1
            if status == "skipped":
                skipped.append((path, detail))
            elif status != "ok":
                failures.append((path, status, detail))
    elapsed = time.perf_counter() - started
    version = ".".join(map(str, sys.version_info[:3]))
    print(f"python {version}: {len(files)} files, {statuses['ok']} agree, {statuses['skipped']} skipped, "
          f"{len(failures)} differ ({elapsed:.1f} s)")
    for path, detail in sorted(skipped):
        print(f"  skipped {os.path.relpath(path, args.corpus)}: {detail}")
    for path, status, detail in sorted(failures)[: args.show]:
        print(f"  FAIL [{status}] {os.path.relpath(path, args.corpus)}: {detail}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_interpreter_arguments(parser, "sweep under")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--limit", type=int, default=0, help="check only the N largest files")
    parser.add_argument("--show", type=int, default=30, help="failures to print")
    args = parser.parse_args()
    if args.worker:
        return run_worker(args)
    return run_under_each(__file__, args, ("jobs", "limit", "show"))


if __name__ == "__main__":
    sys.exit(main())
