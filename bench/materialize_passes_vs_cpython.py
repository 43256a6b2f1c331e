#!/usr/bin/env python3
"""The materialization passes against the same rename written over CPython's ast.

Both sides work on the same files (default: the standard library of the
running interpreter), already parsed, and report their best of --repeat
rounds. CPython has no such passes of its own: the reference is the identifier
rename ("self" to "this" in names, parameters and keywords) as a Python loop
over ast.walk, the least any pass over CPython's tree costs.

Hygiene (marker lowering over the files that the engine opens with a managed
import of a name the module binds) is set beside CPython's own scope analysis
of the very same files, `symtable`, in two figures:
- hygiene alone, on trees the engine parsed beforehand, against CPython's
  scope analysis alone;
- the engine's parse of those texts plus hygiene, against
  `symtable.symtable`, which parses the text and then analyses its scopes.
The standard library runs CPython's scope analysis only behind its own parse.
Its parse alone is taken as `symtable.symtable` of the text behind a first
line that its scope analysis refuses at once (`[(yield) for _ in ()]`): the
whole text is parsed, the analysis stops at its first statement. The scope
analysis alone is the difference of the two. CPython gets each file's own
text; the engine's carries the one more line of the managed import. Both
sides count, for these figures, each file's best round, summed; the engine's
rounds and CPython's take turns.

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


# Refused by CPython's scope analysis as soon as it meets it; the parser takes it.
STOPS_SCOPE_ANALYSIS = "[(yield) for _ in ()]\n"


def scope_tables(text):
    # A few test files of the standard library parse but are refused after the parse.
    try:
        symtable.symtable(text, "<bench>", "exec")
    except SyntaxError:
        pass


def cpython_parse(text):
    # A file name that names no file: the error does not read the file for its line.
    try:
        symtable.symtable(STOPS_SCOPE_ANALYSIS + text, "<bench>", "exec")
    except SyntaxError:
        return
    raise AssertionError("CPython's scope analysis took a text it must refuse")


def time_each(sources, runs, best):
    """One round of `runs` over `sources`, taking turns on each file: each
    file's best time of each run so far, in `best` (a list a run)."""
    for i, text in enumerate(sources):
        for times, run in zip(best, runs):
            t0 = time.perf_counter()
            run(text)
            times[i] = min(times[i], time.perf_counter() - t0)


def engine_run(bench, names, repeat):
    """A run of the engine's benchmark over `names`: its best of `repeat`
    rounds (the first of which meets fresh memory)."""
    proc = subprocess.run([bench, "--json", "--repeat", str(repeat)], input="".join(n + "\n" for n in names).encode(),
                          capture_output=True, check=True)
    return json.loads(proc.stdout)


def keep_best(ours, run):
    """Each figure of `ours` its best of the two runs, each file's its best."""
    for key, value in run.items():
        if key.endswith("_each"):
            ours[key] = [min(a, b) for a, b in zip(ours[key], value)]
        elif isinstance(value, float):
            ours[key] = min(ours[key], value)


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
            text = data.decode("utf-8")
            trees.append(ast.parse(data))
        except Exception:
            continue  # not UTF-8 text, or refused by CPython
        names.append(name)
        sources.append(text)

    # The engine's rounds and CPython's take turns, so that what loads the
    # machine for minutes weighs on both alike.
    rounds = max(args.repeat, 3)
    ours = engine_run(args.bench, names, rounds)
    hygiene_sources = [sources[i] for i in ours["hygiene_paths"]]
    cpython = [[float("inf")] * len(hygiene_sources) for _ in range(2)]  # symtable.symtable, its parse alone
    time_each(hygiene_sources, [scope_tables, cpython_parse], cpython)
    for _ in range(rounds - 1):
        keep_best(ours, engine_run(args.bench, names, rounds))
        time_each(hygiene_sources, [scope_tables, cpython_parse], cpython)
    hygiene, engine_parse = sum(ours["hygiene_each"]), sum(ours["hygiene_parse_each"])
    best_symtable, best_parse = sum(cpython[0]), sum(cpython[1])
    best_analysis = best_symtable - best_parse

    best_rename = float("inf")
    for _ in range(args.repeat):
        copies = [copy.deepcopy(t) for t in trees]
        t0 = time.perf_counter()
        renamed = sum(rename(t, "self", "this") for t in copies)
        best_rename = min(best_rename, time.perf_counter() - t0)

    passes = ours["rename"] + ours["external"] + ours["markers"] + ours["literal_refs"]
    print(f"files: {len(names)}; slots renamed: ours {ours['renamed']}, CPython loop {renamed}")
    print(f"CPython {sys.version.split()[0]} rename over ast.walk: {best_rename * 1e3:9.1f} ms")
    print(f"rename_identifier_in_statements:            {ours['rename'] * 1e3:9.1f} ms "
          f"({best_rename / ours['rename']:.1f}x faster)")
    print(f"rename + external + markers + literal refs: {passes * 1e3:9.1f} ms "
          f"({best_rename / passes:.1f}x faster than the one CPython pass)")
    print(f"tree copies (Module::clone):                {ours['clone'] * 1e3:9.1f} ms")
    print(f"marker lowering, no managed import:         {ours['markers'] * 1e3:9.1f} ms")
    print(f"hygiene over the same {len(hygiene_sources)} files on both sides:")
    print(f"  CPython symtable.symtable (its parse, then its scope analysis): {best_symtable * 1e3:9.1f} ms")
    print(f"  CPython's parse alone:                                          {best_parse * 1e3:9.1f} ms")
    print(f"  CPython's scope analysis alone (the difference):                {best_analysis * 1e3:9.1f} ms")
    print(f"  engine's parse (with the line table of each text):              {engine_parse * 1e3:9.1f} ms")
    print(f"  hygiene alone (marker lowering with hygiene, trees parsed):     {hygiene * 1e3:9.1f} ms "
          f"({best_symtable / hygiene:.1f}x faster than symtable.symtable, "
          f"{best_analysis / hygiene:.1f}x faster than its scope analysis alone)")
    print(f"  engine's parse + hygiene:                                       {(engine_parse + hygiene) * 1e3:9.1f} ms "
          f"({best_symtable / (engine_parse + hygiene):.1f}x faster than symtable.symtable)")


if __name__ == "__main__":
    main()
