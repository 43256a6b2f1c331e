"""Materializing whole assemblies as they grow: time per occurrence of
assembly_state_materialize_to_python_ast for assemblies of 100, 1,000 and
10,000 occurrences, as a chain (each template fills the block hole of the one
before it, at module level) and as a star (every template fills the root's one
block hole). Each template also holds a literal ref to lower.

Beside it, in the same run, CPython doing the same splicing by hand on its own
`ast`: each template's `ast.parse` tree deep-copied per occurrence and spliced
(holes replaced, refs lowered) by a NodeTransformer, then
`ast.fix_missing_locations`. Our time is split into the native materialization
(timed through a call whose unknown location policy is refused only after
the tree is finished, before any Python object is made), the conversion of the
finished tree into Python `ast` objects, and, under the default policy
"fix_missing", Python's own `ast.fix_missing_locations` over the result.

    PYTHONPATH=build/python python3.12 bench/materialize_assembly.py [--rounds R]
"""

import argparse
import ast
import copy
import time

import _velmora_native_engine as native

BLOCK_HOLE = "velmora.surface.block.hole"
BLOCK_PRODUCTION = "velmora.surface.block.production"
BUNDLE = {
    "schema_version": 1,
    "bundle_key": "bench.materialize",
    "bundle_signature": "bench-signature",
    "surfaces": [{"surface_key": key, "version": 1, "summary": ""} for key in (BLOCK_HOLE, BLOCK_PRODUCTION)],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [{"target_surface_key": BLOCK_HOLE, "production_surface_key": BLOCK_PRODUCTION,
                             "predicate": {"target_expectations": [], "production_expectations": []},
                             "result_policy": {"policy_key": "accept", "summary": ""}}],
}
BLOCK = "velmora.operation.splice_body_at_marker"
SIZES = (100, 1000, 10000)

STEP = '''\
def step(value, scale=2):
    total = value + velmora_ref('config.offset')
    return [item * scale for item in range(total) if item % 3]
'''
LEVEL = STEP + "velmora_hole(next)\n"
ROOT = "velmora_hole(next)\n"


class Shape:
    def __init__(self, name, hole_templates):
        self.name = name
        self.hole_templates = hole_templates  # which occurrences have a hole, by position

    def build(self, size):
        """A fresh engine and state: occurrence 0 the root, then size - 1 templates."""
        engine = native.engine_create()
        native.register_surface_bundle(engine, BUNDLE)
        templates = {source: native.register_template_package_v2_source(engine, source)
                     for source in (ROOT, LEVEL, STEP)}
        state = native.assembly_state_create(engine)
        root = native.assembly_state_append_occurrence(engine, state, templates[ROOT], [])
        previous = root
        for i in range(1, size):
            chained = self.name == "chain"
            source = LEVEL if chained and i < size - 1 else STEP
            occurrence = native.assembly_state_append_occurrence(engine, state, templates[source], [f"o{i}"], root)
            target = previous if chained else root
            hole = native.assembly_state_record_handle(engine, state, target, 0)
            native.assembly_state_append_edge(engine, state, hole, occurrence, BLOCK, 0)
            previous = occurrence
        return engine, state


class HandSplice(ast.NodeTransformer):
    """A block hole statement becomes `body`; velmora_ref('a.b') becomes a.b."""

    def __init__(self, body):
        self.body = body

    def visit_Expr(self, node):
        value = node.value
        if isinstance(value, ast.Call) and isinstance(value.func, ast.Name) and value.func.id == "velmora_hole":
            return self.body
        return self.generic_visit(node)

    def visit_Call(self, node):
        node = self.generic_visit(node)
        if isinstance(node.func, ast.Name) and node.func.id == "velmora_ref" and len(node.args) == 1:
            names = node.args[0].value.split(".")
            chain = ast.Name(names[0], ast.Load())
            for name in names[1:]:
                chain = ast.Attribute(chain, name, ast.Load())
            return chain
        return node


def cpython_by_hand(shape, size, fix=True):
    trees = {source: ast.parse(source) for source in (ROOT, LEVEL, STEP)}
    if shape.name == "chain":
        body = HandSplice([]).visit(copy.deepcopy(trees[STEP])).body
        for _ in range(size - 2):
            body = HandSplice(body).visit(copy.deepcopy(trees[LEVEL])).body
    else:
        body = []
        for _ in range(size - 1):
            body.extend(HandSplice([]).visit(copy.deepcopy(trees[STEP])).body)
    module = HandSplice(body).visit(copy.deepcopy(trees[ROOT]))
    return ast.fix_missing_locations(module) if fix else module


def best_seconds(function, rounds):
    best = None
    for _ in range(rounds):
        start = time.perf_counter_ns()
        result = function()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1e9, result


def native_only(engine, state):
    try:
        native.assembly_state_materialize_to_python_ast(engine, state, {}, location_policy="none")
    except ValueError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print("microseconds per occurrence; ratios: CPython by hand / ours")
    print(f"{'shape':6} {'occurrences':>11} | {'ours':>6} {'native':>6} {'convert':>7} {'fix_missing':>11} |"
          f" {'CPython':>7} {'splice':>6} {'fix_missing':>11} | {'x default':>9} {'x native':>8}")
    for shape in (Shape("chain", None), Shape("star", None)):
        for size in SIZES:
            engine, state = shape.build(size)
            ours, module = best_seconds(lambda: native.assembly_state_materialize_to_python_ast(engine, state, {}),
                                        args.rounds)
            positioned, _ = best_seconds(lambda: native.assembly_state_materialize_to_python_ast(
                engine, state, {}, location_policy="native"), args.rounds)
            materializing, _ = best_seconds(lambda: native_only(engine, state), args.rounds)
            rounds = max(1, args.rounds // 2)
            by_hand, reference = best_seconds(lambda: cpython_by_hand(shape, size), rounds)
            splicing, _ = best_seconds(lambda: cpython_by_hand(shape, size, fix=False), rounds)
            assert ast.dump(reference) == ast.dump(module), "the two roads differ"
            per = 1e6 / size
            print(f"{shape.name:6} {size:>11} | {ours * per:>6.1f} {materializing * per:>6.2f}"
                  f" {(positioned - materializing) * per:>7.1f} {(ours - positioned) * per:>11.1f} |"
                  f" {by_hand * per:>7.1f} {splicing * per:>6.1f} {(by_hand - splicing) * per:>11.1f} |"
                  f" {by_hand / ours:>9.1f} {splicing / positioned:>8.1f}")
    print("ours = the default call (native + convert + fix_missing); x native = CPython's splicing without")
    print("fix_missing_locations against our call with location_policy='native' (no Python pass on either side).")


if __name__ == "__main__":
    main()
