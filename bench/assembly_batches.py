"""Request batches as a state grows: time per request when batches take an
assembly state to 100, 1,000, 10,000 and 50,000 occurrences, for a chain (each
placed template fills the expression hole of the one placed before it) and a
star (one root with one named hole per request). The requests use no selector and no
equivalent-site option. For scale, the same run times CPython building the
request dicts and a dict lookup loop.

    PYTHONPATH=build/python python3.12 bench/assembly_batches.py [--batch K] [--rounds R]

Named requests once the state holds identifier bindings (`--bindings`): one
batch of N identifier requests (`v{i}` bound to `w{i}`) against N demanded
names of one occurrence, N = 1,000 to 20,000; and one batch of 8,000
composable requests, each into its own named expression hole, without and
after one identifier overlay on the same root. Each measurement runs in a
fresh process; `--baseline DIR` measures the build whose module is in DIR as
well, case by case in the same run, beside this one.

    PYTHONPATH=build/python python3.12 bench/assembly_batches.py --bindings [--baseline OTHER/build/python]
"""

import argparse
import os
import subprocess
import sys
import time

import _velmora_native_engine as native

EXPR_HOLE = "velmora.surface.expression.hole"
EXPR_PRODUCTION = "velmora.surface.expression.production"
LIVE = [{"field_name": "state", "expected_value": "live"}]
BUNDLE = {
    "schema_version": 1,
    "bundle_key": "bench.assembly",
    "bundle_signature": "bench-signature",
    "surfaces": [{"surface_key": key, "version": 1, "summary": ""} for key in (EXPR_HOLE, EXPR_PRODUCTION)],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [{"target_surface_key": EXPR_HOLE, "production_surface_key": EXPR_PRODUCTION,
                             "predicate": {"target_expectations": LIVE, "production_expectations": LIVE},
                             "result_policy": {"policy_key": "accept", "summary": ""}}],
}
SIZES = (100, 1000, 10000, 50000)


def template_snapshot(records):
    """records: (inventory_kind, resource_name, surface_key) triples."""
    return {
        "schema": "velmora.structural-inventory.v1",
        "templates": [{"record_count": len(records), "template_key": "template:bench", "source_summary": "",
                       "template_id": 0}],
        "locators": [{"locator_id": i, "ast_path": f"body[{i}]/value", "authored_summary": "",
                      "materialization_anchor": "", "parent_locator_id": None, "role_key": kind}
                     for i, (kind, _, _) in enumerate(records)],
        "records": [{"record_id": [0, i], "template_record_id": i, "code_owner": [], "inventory_kind": kind,
                     "locator_id": i, "resource_name": name, "semantic_summary": "", "surface_key": surface}
                    for i, (kind, name, surface) in enumerate(records)],
    }


def composable(template, name, instance):
    return {"resource_kind": "composable", "source_template": template, "source_instance_name": instance,
            "operation_order": 0, "name": name, "build_match": None, "owner_match": None,
            "allow_equivalent_demand_sites": False}


class Shape:
    """One assembly shape: a fresh state with its root, and the request of step i."""

    def __init__(self, name, root_records, child_records, request_name):
        self.name = name
        self.root_records = root_records
        self.child_records = child_records
        self.request_name = request_name

    def fresh(self, size):
        engine = native.engine_create()
        native.register_surface_bundle(engine, BUNDLE)
        root = native.register_template_snapshot(engine, template_snapshot(self.root_records(size)))
        child = native.register_template_snapshot(engine, template_snapshot(self.child_records))
        state = native.assembly_state_create(engine)
        native.assembly_state_append_occurrence(engine, state, root, [])
        return engine, state, child

    def requests(self, child, first, count):
        return [composable(child, self.request_name(i), "c") for i in range(first, first + count)]


CHAIN = Shape("chain", lambda size: [("hole.expr", "slot", EXPR_HOLE)],
              [("production.expression", "", EXPR_PRODUCTION), ("hole.expr", "slot", EXPR_HOLE)],
              lambda i: None)
STAR = Shape("star", lambda size: [("hole.expr", f"h{i}", EXPR_HOLE) for i in range(size)],
             [("production.expression", "", EXPR_PRODUCTION)], lambda i: f"h{i}")


def per_request_seconds(shape, size, batch, rounds):
    """Best time per request of the batch that takes a state from size - batch to size occurrences."""
    best = None
    for _ in range(rounds):
        engine, state, child = shape.fresh(size)
        placed = 1
        while placed < size - batch:
            step = min(1000, size - batch - placed)
            native.assembly_state_apply_request_batch(engine, state, shape.requests(child, placed - 1, step))
            placed += step
        requests = shape.requests(child, placed - 1, batch)
        start = time.perf_counter_ns()
        result = native.assembly_state_apply_request_batch(engine, state, requests)
        elapsed = time.perf_counter_ns() - start
        assert len(result["events"]) == batch
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9 / batch


def cpython_scale(shape, batch, rounds):
    """CPython in the same run: building one request dict, and one dict lookup."""
    engine, _, child = shape.fresh(1)
    best_build = best_lookup = None
    table = {f"h{i}": i for i in range(10000)}
    keys = list(table) * 10
    for _ in range(rounds):
        start = time.perf_counter_ns()
        shape.requests(child, 0, batch)
        build = (time.perf_counter_ns() - start) / batch
        start = time.perf_counter_ns()
        for key in keys:
            table[key]
        lookup = (time.perf_counter_ns() - start) / len(keys)
        best_build = build if best_build is None else min(best_build, build)
        best_lookup = lookup if best_lookup is None else min(best_lookup, lookup)
    return best_build / 1e9, best_lookup / 1e9


def list_copy_seconds(length, rounds, copies=100):
    """CPython copying a list as long as an event's source_build_path."""
    path = ["c"] * length
    best = None
    for _ in range(rounds):
        start = time.perf_counter_ns()
        kept = [path[:] for _ in range(copies)]
        elapsed = time.perf_counter_ns() - start
        del kept
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9 / copies


# The star with one demanded name beside its holes.
DEMANDING_STAR = Shape("star+d", lambda size: STAR.root_records(size) + [("identifier.demand", "d", "")],
                       STAR.child_records, STAR.request_name)


def identifier(value, name):
    return {"resource_kind": "identifier", "identifier": value, "name": name, "build_match": None,
            "owner_match": None, "allow_equivalent_demand_sites": False}


DEMAND_COUNTS = (1000, 2000, 4000, 8000, 20000)
HOLE_COUNT = 8000


def timed_batch(engine, state, requests):
    start = time.perf_counter_ns()
    result = native.assembly_state_apply_request_batch(engine, state, requests)
    elapsed = time.perf_counter_ns() - start
    assert len(result["events"]) == len(requests)
    return elapsed


def identifier_batch_seconds(count, rounds):
    """Per request: one batch binding each of `count` demanded names of one occurrence."""
    best = None
    for _ in range(rounds):
        engine = native.engine_create()
        native.register_surface_bundle(engine, BUNDLE)
        root = native.register_template_snapshot(
            engine, template_snapshot([("identifier.demand", f"v{i}", "") for i in range(count)]))
        state = native.assembly_state_create(engine)
        native.assembly_state_append_occurrence(engine, state, root, [])
        elapsed = timed_batch(engine, state, [identifier(f"w{i}", f"v{i}") for i in range(count)])
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9 / count


def hole_batch_seconds(count, overlay, rounds):
    """Per request: one batch filling each of `count` named expression holes of the root once, after one
    identifier overlay on the root's demanded name when `overlay` is set."""
    best = None
    for _ in range(rounds):
        engine, state, child = DEMANDING_STAR.fresh(count)
        if overlay:
            native.assembly_state_apply_request_batch(engine, state, [identifier("bound_d", "d")])
        elapsed = timed_batch(engine, state, DEMANDING_STAR.requests(child, 0, count))
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9 / count


def measure(case, rounds):
    kind, _, count = case.partition(":")
    if kind == "identifier":
        return identifier_batch_seconds(int(count), rounds)
    return hole_batch_seconds(int(count), kind == "overlay", rounds)


def measure_in_fresh_process(case, rounds, python_dir):
    env = dict(os.environ, PYTHONPATH=python_dir)
    output = subprocess.run([sys.executable, __file__, "--measure", case, "--rounds", str(rounds)], env=env,
                            check=True, capture_output=True, text=True).stdout
    return float(output)


def bindings_report(args):
    builds = [("this build", os.path.dirname(native.__file__))]
    if args.baseline:
        builds.append(("baseline", os.path.abspath(args.baseline)))
    for label, directory in builds:
        print(f"{label}: {directory}")
    build, lookup = cpython_scale(STAR, args.batch, args.rounds)
    print(f"CPython, same run: building one request dict {build * 1e6:.2f} us, one dict lookup {lookup * 1e9:.1f} ns")

    def row(title, case, rounds):
        times = [measure_in_fresh_process(case, rounds, directory) for _, directory in builds]
        cells = "".join(f" {seconds * 1e6:>14.2f}" for seconds in times)
        print(f"{title:44}{cells}", flush=True)
        return times

    header = "".join(f" {label + ' us/req':>14}" for label, _ in builds)
    print(f"{'one batch of N identifier requests':44}{header}")
    demand = {}
    for count in DEMAND_COUNTS:
        # The largest batches of a quadratic search take minutes: one round.
        demand[count] = row(f"  N = {count}", f"identifier:{count}", args.rounds if count <= 8000 else 1)
    print(f"{f'{HOLE_COUNT} composable requests into named holes':44}{header}")
    plain = row("  without a binding", f"plain:{HOLE_COUNT}", args.rounds)
    bound = row("  after one identifier overlay", f"overlay:{HOLE_COUNT}", args.rounds)
    for i, (label, _) in enumerate(builds):
        print(f"{label}: per request at N = 8,000 / N = 1,000: {demand[8000][i] / demand[1000][i]:.2f}; "
              f"N = 20,000 / N = 1,000: {demand[20000][i] / demand[1000][i]:.2f}; "
              f"after an overlay / without: {bound[i] / plain[i]:.2f}; "
              f"N = 8,000 per request x request dict: {demand[8000][i] / build:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=100, help="requests in the timed batch")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bindings", action="store_true", help="named requests under identifier bindings")
    parser.add_argument("--baseline", help="the python directory of another build, measured beside this one")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(measure(args.measure, args.rounds))
        return
    if args.bindings:
        bindings_report(args)
        return

    build, lookup = cpython_scale(STAR, args.batch, args.rounds)
    print(f"CPython, same run: building one request dict {build * 1e6:.2f} us, one dict lookup {lookup * 1e9:.1f} ns")
    print(f"{'shape':6} {'occurrences':>11} {'us/request':>10} {'x request dict':>14} {'x dict lookup':>13}"
          f" {'path length':>11} {'CPython path copy us':>20}")
    for shape in (CHAIN, STAR):
        for size in SIZES:
            seconds = per_request_seconds(shape, size, args.batch, args.rounds)
            # The event of a request lists the new occurrence's build path.
            length = size if shape is CHAIN else 1
            copy = list_copy_seconds(length, args.rounds)
            print(f"{shape.name:6} {size:>11} {seconds * 1e6:>10.2f} {seconds / build:>14.1f} {seconds / lookup:>13.0f}"
                  f" {length:>11} {copy * 1e6:>20.2f}")

if __name__ == "__main__":
    main()
