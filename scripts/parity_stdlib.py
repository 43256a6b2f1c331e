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
import io
import multiprocessing
import os
import shutil
import subprocess
import sys
import time
import tokenize
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_python(version):
    """VELMORA_PYTHON_<major><minor> if set, else pyenv's interpreter of that version."""
    override = os.environ.get("VELMORA_PYTHON_" + version.replace(".", ""))
    if override:
        return override
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv"), "/root/.pyenv"]
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for name in sorted(os.listdir(versions), reverse=True):
            candidate = os.path.join(versions, name, "bin", "python3")
            if name.startswith(version + ".") and os.access(candidate, os.X_OK):
                return candidate
    return shutil.which("python" + version)


def stdlib_of(python):
    """The standard-library directory of an interpreter."""
    return subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"], text=True
    ).strip()


DEFAULT_MODULE_DIR = os.path.join(ROOT, "build", "python")
LOCATION_FIELDS = ("lineno", "col_offset", "end_lineno", "end_col_offset")
UNCOUNTED_BASES = (ast.expr_context, ast.boolop, ast.operator, ast.unaryop, ast.cmpop)

engine = None


def init_worker(module_dir):
    global engine
    sys.path.insert(0, module_dir)
    import _velmora_native_engine

    engine = _velmora_native_engine
    sys.setrecursionlimit(20_000)
    warnings.simplefilter("ignore")


def read_source(path):
    with open(path, "rb") as handle:
        data = handle.read()
    encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    return data.decode(encoding)


def dump(tree):
    return ast.dump(tree, include_attributes=True)


def as_running_python_parses(tree):
    """Our trees follow Python 3.12; from 3.13 on, CPython no longer leaves an
    empty string Constant in the JoinedStr of a format spec. Drops those."""
    if sys.version_info >= (3, 13):
        for node in ast.walk(tree):
            if isinstance(node, ast.FormattedValue) and isinstance(node.format_spec, ast.JoinedStr):
                spec = node.format_spec
                spec.values = [v for v in spec.values if not (isinstance(v, ast.Constant) and v.value == "")]
    return tree


def without_positions(tree):
    for node in ast.walk(tree):
        for name in LOCATION_FIELDS:
            if hasattr(node, name):
                delattr(node, name)
    return tree


def counted_classes(tree):
    return dict(
        collections.Counter(type(n).__name__ for n in ast.walk(tree) if not isinstance(n, UNCOUNTED_BASES))
    )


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
        if counts != counted_classes(copied):
            return path, "node_counts", f"{counts} != {counted_classes(copied)}"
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
    parser.add_argument("--python", action="append", help="interpreter to sweep under (repeatable)")
    parser.add_argument("--corpus", help="directory of *.py files (default: the 3.12 standard library)")
    parser.add_argument("--module-dir", default=os.environ.get("VELMORA_MODULE_DIR", DEFAULT_MODULE_DIR))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--limit", type=int, default=0, help="check only the N largest files")
    parser.add_argument("--show", type=int, default=30, help="failures to print")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return run_worker(args)
    pythons = args.python or [find_python("3.12"), find_python("3.13")]
    if not all(pythons):
        print("CPython 3.12 and 3.13 are needed (or name interpreters with --python)")
        return 2
    args.corpus = args.corpus or stdlib_of(find_python("3.12") or pythons[0])
    status = 0
    for python in pythons:
        command = [python, os.path.abspath(__file__), "--worker", "--corpus", args.corpus,
                   "--module-dir", args.module_dir, "--jobs", str(args.jobs), "--limit", str(args.limit),
                   "--show", str(args.show)]
        status |= subprocess.call(command)
    return status


if __name__ == "__main__":
    sys.exit(main())
