#!/usr/bin/env python3
"""The materialization passes against the same rename written over CPython's ast.

Both sides work on the same files (default: the standard library of the
running interpreter), already parsed, and report their best of --repeat
rounds. CPython has no such passes of its own: the reference is the identifier
rename ("self" to "this" in names, parameters and keywords) as a Python loop
over ast.walk, the least any pass over CPython's tree costs. Hygiene (marker lowering over
files that open with a managed import of a name the module binds) is set
beside CPython's own scope analysis of the same files, `symtable.symtable`.

    python3.12 bench/materialize_passes_vs_cpython.py [--bench PATH] [--repeat N] [FILE...]
"""
import argparse
import ast
import copy
import glob
import json
import os
import subprocess
import symtable
import sys
import sysconfig
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BENCH = os.path.join(ROOT, "build", "bench", "materialize_passes")


def rename(tree, old, new):
    count = 0
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and node.id == old:
            node.id = new
            count += 1
        elif isinstance(node, ast.arg) and node.arg == old:
            node.arg = new
            count += 1
        elif isinstance(node, ast.keyword) and node.arg == old:
            node.arg = new
            count += 1
    return count


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*")
    ap.add_argument("--bench", default=DEFAULT_BENCH)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    warnings.simplefilter("ignore")

    files = args.files or sorted(
        glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"), recursive=True))
    names, trees, sources = [], [], []
    for name in files:
        with open(name, "rb") as f:
            data = f.read()
        try:
            trees.append(ast.parse(data))
        except Exception:
            continue
        names.append(name)
        sources.append(data)

    proc = subprocess.run([args.bench, "--json", "--repeat", str(max(args.repeat, 3))],
                          input="".join(n + "\n" for n in names).encode(), capture_output=True, check=True)
    ours = json.loads(proc.stdout)

    best_rename = float("inf")
    for _ in range(args.repeat):
        copies = [copy.deepcopy(t) for t in trees]
        t0 = time.perf_counter()
        renamed = sum(rename(t, "self", "this") for t in copies)
        best_rename = min(best_rename, time.perf_counter() - t0)

    best_symtable = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        for name, data in zip(names, sources):
            try:
                symtable.symtable(data.decode("utf-8"), name, "exec")
            except (SyntaxError, UnicodeDecodeError):
                pass
        best_symtable = min(best_symtable, time.perf_counter() - t0)

    passes = ours["rename"] + ours["external"] + ours["markers"] + ours["literal_refs"]
    print(f"files: {len(names)}; slots renamed: ours {ours['renamed']}, CPython loop {renamed}")
    print(f"CPython {sys.version.split()[0]} rename over ast.walk: {best_rename * 1e3:9.1f} ms")
    print(f"rename_identifier_in_statements:            {ours['rename'] * 1e3:9.1f} ms "
          f"({best_rename / ours['rename']:.1f}x faster)")
    print(f"rename + external + markers + literal refs: {passes * 1e3:9.1f} ms "
          f"({best_rename / passes:.1f}x faster than the one CPython pass)")
    print(f"tree copies (Module::clone):                {ours['clone'] * 1e3:9.1f} ms")
    print(f"marker lowering, no managed import:         {ours['markers'] * 1e3:9.1f} ms")
    print(f"marker lowering with hygiene ({ours['hygiene_files']} files):    {ours['hygiene'] * 1e3:9.1f} ms "
          f"({best_symtable / ours['hygiene']:.1f}x faster than CPython's symtable of them: "
          f"{best_symtable * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
