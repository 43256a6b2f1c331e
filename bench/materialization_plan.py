"""Materialization plans as a state grows: time per occurrence of
assembly_state_materialization_plan_snapshot on states of 100, 1,000 and 10,000
occurrences of templates registered from source, for two chains:

  expr   each occurrence fills the expression hole of the one before it (one
         replace_expression edge per occurrence, every hole satisfied);
  block  each occurrence fills the block hole inside a function of the one
         before it; the function's parameter collides with the module-level
         name of the spliced template, and every template keeps that name (one
         edge, one collision and one keep_name step per occurrence), and every
         other occurrence's parameter demand is bound by an identifier overlay.

For scale, the same run times CPython building an equivalent plan dict (the
same entries and keys) from Python tuples of the rows.

    PYTHONPATH=build/python python3.12 bench/materialization_plan.py [--rounds R]
"""

import argparse
import os
import sys

import _velmora_native_engine as native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_throughput import best_of  # noqa: E402

OP = "velmora.operation."
KEYS = [OP + key for key in ("gate_no_unresolved", "keep_name", "managed_import_request", "rename_if_collides",
                             "strip_marker", "replace_expression", "splice_body_at_marker", "rewrite_identifier")]
BUNDLE = {
    "schema_version": 1,
    "bundle_key": "bench.plan",
    "bundle_signature": "bench-signature",
    "surfaces": [],
    "operations": [{"operation_key": key, "version": 1, "summary": ""} for key in KEYS],
    "patterns": [],
    "compatibility_rules": [],
}
SIZES = (100, 1000, 10000)

EXPR = "velmora_hole(slot) + 1\n"
BLOCK = """\
velmora_pyimport(module=os.path, names=(join,))
velmora_keep(total)
total = 0


def step(total__velmora_arg__):
    velmora_hole(body)
    return total__velmora_arg__
"""


def hole_of(engine, template, kind):
    snapshot = native.template_package_v2_snapshot(engine, template)
    return next(r["template_record_id"] for r in snapshot["records"] if r["inventory_kind"] == kind)


def build_state(source, hole_kind, operation_key, size, overlay_kind=None):
    """A chain of `size` occurrences of `source`, each filling the hole of the one before."""
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    template = native.register_template_package_v2_source(engine, source, "bench.py")
    hole = hole_of(engine, template, hole_kind)
    demand = hole_of(engine, template, "identifier.demand") if overlay_kind else None
    state = native.assembly_state_create(engine)
    previous = native.assembly_state_append_occurrence(engine, state, template, [])
    for i in range(1, size):
        occurrence = native.assembly_state_append_occurrence(engine, state, template, ["c"] * min(i, 8),
                                                             parent_occurrence=previous)
        target = native.assembly_state_record_handle(engine, state, previous, hole)
        native.assembly_state_append_edge(engine, state, target, occurrence, operation_key, i)
        if hole_kind == "hole.expr":
            native.assembly_state_mark_satisfied(engine, state, target)
        if overlay_kind and i % 2:
            bound = native.assembly_state_record_handle(engine, state, occurrence, demand)
            native.assembly_state_append_overlay(engine, state, bound, overlay_kind, f"name{i}")
        previous = occurrence
    return engine, state


def python_plan(plan):
    """CPython building the same plan from tuples of its rows: the baseline of the ratios."""
    rows = [(e["captures"].get("edge_id"), e["captures"]["target_state"], e["operation_key"], e["order"],
             e["overlay_id"], e["source_occurrence_id"], tuple(e["target_record_id"]),
             e["captures"].get("overlay_kind"), e["captures"].get("source_label"))
            for e in plan["operation_stream"]]
    hygiene = [(h["operation_key"], tuple(h["captures"].items()), h["record_id"] and tuple(h["record_id"]),
                h["target_scope_id"]) for h in plan["hygiene_stream"]]

    def build():
        operations = []
        for edge_id, state, key, order, overlay_id, source, target, kind, label in rows:
            if overlay_id is None:
                captures = {"edge_id": edge_id, "target_state": state}
            else:
                captures = {"overlay_id": overlay_id, "overlay_kind": kind, "source_label": label,
                            "target_state": state}
            operations.append({"captures": captures, "operation_key": key, "order": order,
                               "overlay_id": overlay_id, "source_occurrence_id": source,
                               "target_record_id": list(target)})
        entries = []
        for key, captures, record, scope in hygiene:
            entries.append({"captures": {name: list(value) if isinstance(value, list) else value
                                         for name, value in captures},
                            "operation_key": key, "record_id": record and list(record), "target_scope_id": scope})
        return {"artifact_requests": ["python_ast"], "debug_views": dict(plan["debug_views"]),
                "hygiene_stream": entries, "operation_stream": operations,
                "root_occurrence_id": plan["root_occurrence_id"]}

    assert build() == plan
    return build


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    shapes = [("expr", EXPR, "hole.expr", OP + "replace_expression", None),
              ("block", BLOCK, "hole.block", OP + "splice_body_at_marker", "identifier")]
    print(f"{'shape':6} {'occurrences':>11} {'entries':>8} {'plan us/occ':>11} {'CPython us/occ':>14}"
          f" {'vs CPython':>10}")
    for name, source, hole_kind, key, overlay_kind in shapes:
        for size in SIZES:
            engine, state = build_state(source, hole_kind, key, size, overlay_kind)
            plan = native.assembly_state_materialization_plan_snapshot(engine, state, None)
            entries = len(plan["operation_stream"]) + len(plan["hygiene_stream"])
            native_seconds = best_of(
                args.rounds, lambda: native.assembly_state_materialization_plan_snapshot(engine, state, None))
            cpython_seconds = best_of(args.rounds, python_plan(plan))
            print(f"{name:6} {size:>11} {entries:>8} {native_seconds / size * 1e6:>11.3f}"
                  f" {cpython_seconds / size * 1e6:>14.3f} {cpython_seconds / native_seconds:>9.2f}x")


if __name__ == "__main__":
    main()
