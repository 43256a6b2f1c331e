"""Many identifier overlays on one occurrence: time per overlay of
assembly_state_materialize_to_python_ast as the overlays and the template grow
together (a template of N functions, each a demanded name used twice, and one
identifier overlay per function renaming it).

Beside it, in the same run, CPython doing the same renames over its own `ast`:
a NodeTransformer that looks every Name and def name up in a dict of the N
renames, over a deep copy of the template's `ast.parse` tree (the copy is
timed apart: our time includes copying the template's tree). Our time is the
native materialization alone (timed through a call whose unknown location
policy is refused only after the tree is finished, before any Python object
is made); the output of the default call is checked against CPython's.

    PYTHONPATH=build/python python3.12 bench/materialize_overlays.py [--rounds R] [--sizes N ...]
"""

import argparse
import ast
import copy

import _velmora_native_engine as native
from materialize_assembly import best_seconds, native_only

BUNDLE = {"schema_version": 1, "bundle_key": "bench.overlays", "bundle_signature": "bench-signature",
          "surfaces": [], "operations": [], "patterns": [], "compatibility_rules": []}
SIZES = (1000, 2000, 4000, 8000)


def template_source(size):
    return "".join(f"def f{i}__velmora_arg__(a):\n    return f{i}__velmora_arg__(a) + 1\n" for i in range(size))


def build(size):
    """A fresh engine and state: one occurrence of the template, one identifier
    overlay per function (the demand at the def), f{i} renamed g{i}."""
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    template = native.register_template_package_v2_source(engine, template_source(size))
    state = native.assembly_state_create(engine)
    occurrence = native.assembly_state_append_occurrence(engine, state, template, [])
    for i in range(size):
        record = native.assembly_state_record_handle(engine, state, occurrence, 2 * i)
        native.assembly_state_append_overlay(engine, state, record, "identifier", f"g{i}")
    return engine, state


class Rename(ast.NodeTransformer):
    def __init__(self, renames):
        self.renames = renames

    def visit_Name(self, node):
        node.id = self.renames.get(node.id, node.id)
        return node

    def visit_FunctionDef(self, node):
        node.name = self.renames.get(node.name, node.name)
        return self.generic_visit(node)


def renames_of(size):
    renames = {}
    for i in range(size):
        renames[f"f{i}"] = renames[f"f{i}__velmora_arg__"] = f"g{i}"
    return renames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    args = parser.parse_args()
    print("microseconds per overlay (N functions, N overlays); ratio: CPython rename / ours")
    print(f"{'overlays':>8} | {'ours':>8} | {'CPython':>8} {'copy':>8} | {'ratio':>6}")
    first = None
    for size in args.sizes:
        engine, state = build(size)
        module = native.assembly_state_materialize_to_python_ast(engine, state, {})
        tree = ast.parse(template_source(size))
        rename = Rename(renames_of(size))
        assert ast.dump(module) == ast.dump(rename.visit(copy.deepcopy(tree))), "the renames differ"
        ours, _ = best_seconds(lambda: native_only(engine, state), args.rounds)
        copies = iter([copy.deepcopy(tree) for _ in range(args.rounds)])
        theirs, _ = best_seconds(lambda: rename.visit(next(copies)), args.rounds)
        copying, _ = best_seconds(lambda: copy.deepcopy(tree), args.rounds)
        per = 1e6 / size
        first = first or (size, ours * per)
        print(f"{size:>8} | {ours * per:>8.2f} | {theirs * per:>8.2f} {copying * per:>8.2f} | {theirs / ours:>6.2f}")
    size, per_overlay = first
    print(f"per-overlay time at {args.sizes[-1]} against {size}: {ours * 1e6 / args.sizes[-1] / per_overlay:.2f}x")


if __name__ == "__main__":
    main()
