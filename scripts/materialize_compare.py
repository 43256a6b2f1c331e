#!/usr/bin/env python3
"""Materialization against CPython over real code.

Each case takes a unit of CPython 3.12's standard library (a function, a
method, a nested function, a function holding an elif, or a run of one to five
top-level statements of a module), cuts it at random into templates (block,
expression, variadic, elif and parameter holes, nested; with references,
metadata markers and `__velmora_arg__` identifiers that the passes undo;
cut_templates.py, cut_plans.py), composes them back through the engine edge by
edge or through request batches, identifier overlays included, and in about a
third of the cases an external overlay on the root whose literal gives the
unit back (external_cuts.py: reads of a name the unit never binds, respelled;
a name it never spells; a name it binds, then bound) (compose_templates.py), materializes the assembly with
assembly_state_materialize_to_python_ast and compares ast.dump of the result
with ast.dump of the unit as CPython parsed it (positions are not compared;
with the "native" location policy the result must also compile when the unit
does). Case I of seed S is the same on every run over the same library.

Skipped, and counted:
  * units with an identifier in the marker language's namespace (starting with
    "velmora_" or holding "__velmora_"): template extraction and the lowering
    passes give such names meaning (marker calls, identifier suffixes, ref and
    marker attributes), so the unit would not stand for itself;
  * units whose source, as ast.unparse writes it, does not parse back to the
    same tree (templates are written by ast.unparse), looked for when a case
    fails;
  * files that do not parse under 3.12, and modules without statements.
No identifier is renamed by the engine's own rules in these cases: renames come
from identifier overlays and from collisions with managed imports, and the
cases make no overlay and no import that collides. Where a hole may stand is
cut_positions.py's business; the places where the language accepts a hole
that materialization cannot fill, and the known faults, are listed with their
repros in materialize_known.py (counted, not reported, while listed).

    python3.12 scripts/materialize_compare.py --seed 1 --count 4000 --jobs 4
    python3.12 scripts/materialize_compare.py --seed 7 --count 200000 --seconds 600 --partial --jobs 6
    python3.12 scripts/materialize_compare.py --replay 1:345   # shrinks one case, prints its repro
    python3.12 scripts/materialize_compare.py --known          # the known faults' repros: fixed or not
    python3.12 scripts/materialize_compare.py --no-known ...   # nothing left out or counted as known
"""

import argparse
import collections
import concurrent.futures
import os
import sys
import sysconfig
import time
import warnings

from cut_positions import DECOY, IDENTIFIER, NAMED, POSITIONAL, REFERENCE
from materialize_cases import Corpus, make_case, run_case
from materialize_known import KNOWN, LIMITATIONS, check_known
from materialize_shrink import print_repro, shrink

CHUNK = 200  # cases per task when running in several processes


def import_engine(module_dir):
    sys.path.insert(0, module_dir)
    import _velmora_native_engine
    return _velmora_native_engine


def count_case(stats, case, outcome):
    """Coverage counts of one case that was cut."""
    cutting = outcome.cutting
    stats["units: " + case.unit_kind] += 1
    stats["mode: " + case.mode] += 1
    if case.local_names:
        stats["hole names per template (requests by build path)"] += 1
    if case.external:
        stats["external: " + case.external.kind] += 1
    for limitation, count in cutting.limitations.items():
        stats["left out for limitation " + limitation] += count
    for cut in cutting.made:
        if cut.kind in (REFERENCE, DECOY, IDENTIFIER):
            stats["made: %s" % cut.kind] += 1
    filled_by = {fill: hole for hole in cutting.holes for fill in hole.fills}

    def depth(template):
        return 0 if template == 0 else depth(filled_by[template].target) + 1

    stats["deepest fill"] = max([stats["deepest fill"]] + [depth(t) for t in filled_by])
    for hole in cutting.holes:
        key = "cut %s" % hole.kind
        stats[key] += 1
        for detail in [hole.variant] + hole.flags:
            stats["%s: %s" % (key, detail)] += 1
        fills = [cutting.templates[fill] for fill in hole.fills]
        for present, detail in ((hole.target, "in a fill"), (len(fills) > 1, "several fills"),
                                (any(not source for _, source in fills), "an empty fill"),
                                (any("decoy" in source for _, source in fills), "fills with decoys")):
            if present:
                stats["%s: %s" % (key, detail)] += 1
        if hole.kind in (POSITIONAL, NAMED):
            for kind, _ in fills:
                stats["%s: %s fills" % (key, kind)] += 1
    stats["edges"] += sum(len(hole.fills) for hole in cutting.holes)
    stats["templates"] += len(cutting.templates)


def run_indexes(args, indexes, known_names, deadline):
    """Runs the cases of these indexes; returns (counts, failures, cases run)."""
    warnings.simplefilter("ignore")  # the library's own invalid escapes and the like
    sys.setrecursionlimit(20_000)
    native = import_engine(args.module_dir)
    corpus = Corpus(args.corpus)
    known = [KNOWN[name] for name in known_names]
    stats = collections.Counter()
    failures = []
    run = 0
    for index in indexes:
        if time.monotonic() > deadline:
            break
        run += 1
        case = make_case(corpus, args.seed, index, args.cuts)
        if isinstance(case, str):
            stats["skipped: " + case] += 1
            continue
        outcome = run_case(native, case, known)
        if outcome.status == "skipped":
            stats["skipped: " + outcome.signature] += 1
            continue
        if outcome.cutting is not None:
            count_case(stats, case, outcome)
        if outcome.status == "ok":
            stats["compositions equal to CPython's tree"] += 1
        elif outcome.status == "known":
            stats["known fault " + outcome.signature] += 1
        else:
            failures.append((case.label(corpus.root), outcome.signature))
    return stats, failures, run


def run_many(args, known_names):
    start = time.monotonic()
    deadline = start + args.seconds
    indexes = range(args.count)
    if args.jobs <= 1:
        stats, failures, run = run_indexes(args, indexes, known_names, deadline)
    else:
        stats, failures, run = collections.Counter(), [], 0
        chunks = [indexes[i:i + CHUNK] for i in range(0, args.count, CHUNK)]
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            for part_stats, part_failures, part_run in pool.map(
                    run_indexes, [args] * len(chunks), chunks, [known_names] * len(chunks),
                    [deadline] * len(chunks)):
                deepest = max(stats["deepest fill"], part_stats["deepest fill"])
                stats.update(part_stats)
                stats["deepest fill"] = deepest
                failures += part_failures
                run += part_run
    report(args, stats, failures, run, time.monotonic() - start)
    # A run that --seconds cut short proved less than it was asked to: it
    # passes only when the caller said that a part is enough.
    return 1 if failures or (run < args.count and not args.partial) else 0


def report(args, stats, failures, run, elapsed):
    equal = stats.pop("compositions equal to CPython's tree", 0)
    units = sum(v for k, v in stats.items() if k.startswith("units: "))
    cut_short = " (cut short by --seconds)" if run < args.count else ""
    print("materialize-compare: seed %d, %d of %d cases%s in %.1f s: %d units cut (%.0f/s), %d compositions "
          "equal to CPython's tree (%.0f/s), %d edges, %d templates" % (
              args.seed, run, args.count, cut_short, elapsed, units, units / elapsed, equal, equal / elapsed,
              stats.pop("edges", 0), stats.pop("templates", 0)))
    groups = collections.defaultdict(list)
    for key in sorted(stats):
        head, _, detail = key.partition(": ")
        groups[head].append((detail, stats[key]))
    for head, entries in groups.items():
        details = ", ".join("%s %d" % entry for entry in entries if entry[0])
        total = sum(count for detail, count in entries if not detail)
        print("  %s%s%s" % (head, " %d" % total if total else "", ": " + details if details else ""))
    for label, signature in failures[:50]:
        print("FAILED %s: %s" % (label, signature))
    if failures:
        print("%d failed; shrink one and print its repro with --replay SEED:INDEX" % len(failures))
    if cut_short and not args.partial:
        print("FAILED: only %d of %d cases ran before --seconds; --partial accepts that" % (run, args.count))


def replay(args):
    """Shrinks one case (known faults included, limitations still left out) and prints its repro."""
    sys.setrecursionlimit(20_000)
    native = import_engine(args.module_dir)
    corpus = Corpus(args.corpus)
    args.seed, index = (int(part) for part in args.replay.split(":"))
    known = [] if args.no_known else LIMITATIONS
    case = make_case(corpus, args.seed, index, args.cuts)
    if isinstance(case, str):
        print("case %s is skipped: %s" % (args.replay, case))
        return 0
    print("# case", case.label(corpus.root))
    outcome = run_case(native, case, known)
    if outcome.status in ("ok", "skipped"):
        print("# passes" if outcome.status == "ok" else "# skipped: " + outcome.signature)
        return 0
    if not args.no_shrink:
        outcome = shrink(native, case, outcome.signature, known)
    print_repro(case, outcome)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=1000, help="number of cases")
    parser.add_argument("--seconds", type=float, default=600, help="start no case after this many seconds")
    parser.add_argument("--partial", action="store_true",
                        help="pass when --seconds stops the run before --count cases (else that fails)")
    parser.add_argument("--jobs", type=int, default=1, help="processes")
    parser.add_argument("--cuts", type=int, default=8, help="most cuts a case plans")
    parser.add_argument("--module-dir", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "python"), help="directory of the engine module")
    parser.add_argument("--corpus", default=sysconfig.get_path("stdlib"), help="the standard library directory")
    parser.add_argument("--replay", metavar="SEED:INDEX", help="shrink one case and print it as a repro")
    parser.add_argument("--no-shrink", action="store_true", help="with --replay: print the case as it is")
    parser.add_argument("--no-known", action="store_true", help="leave out nothing and count nothing as known")
    parser.add_argument("--known", action="store_true", help="run the known faults' repros: fixed or not")
    args = parser.parse_args()
    if sys.version_info[:2] != (3, 12):
        parser.error("run this under CPython 3.12: its ast is the oracle")
    if args.known:
        return check_known(import_engine(args.module_dir))
    if args.replay:
        return replay(args)
    return run_many(args, [] if args.no_known else list(KNOWN))


if __name__ == "__main__":
    sys.exit(main())
