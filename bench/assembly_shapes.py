"""Assembly shapes shared by the materialization benchmarks, each built two
ways: by the engine (an assembly state, materialized into one `ast.Module`)
and by CPython splicing its own `ast` by hand (each template parsed once,
`copy.deepcopy` per use, a NodeTransformer replacing the hole and lowering
literal refs). Both roads give the same module.

    chain  occurrence i fills the block hole of occurrence i - 1, at module
           level, every edge appended by hand (append_occurrence + append_edge)
    star   the root's one block hole filled by every other occurrence, edges
           appended by hand
    batch  the star through ONE request batch, its leaves drawn in turn from
           eight small templates
    calls  a chain of `setup()` / block hole / `teardown()`, edges appended by
           hand
    values a chain of half as many levels, each filling the block hole of the
           one before and its own expression hole by a value occurrence of
           its own (an expression production spliced into each level)
    shared the chain of `values` whose expression holes one value occurrence
           fills (copied for every use but its last)
    first  a chain whose block hole is each level's first statement, before a
           class holding a managed import, edges appended by hand: every
           splice lands at the front of what the splices below it made
    middle the same with the hole between two such classes
    last   the same with the hole after the class
    imports  a chain whose levels each hold a managed import of `json` at
           module level, read it and, after their hole, bind `json` of their
           own: every level's import lands in the module's one scope
    nested the same with each level's import and hole in a def's body:
           each level's def holds the levels below it
"""

import ast
import copy

import _velmora_native_engine as native

BLOCK_HOLE = "velmora.surface.block.hole"
BLOCK_PRODUCTION = "velmora.surface.block.production"
EXPRESSION_HOLE = "velmora.surface.expression.hole"
EXPRESSION_PRODUCTION = "velmora.surface.expression.production"
BUNDLE = {
    "schema_version": 1,
    "bundle_key": "bench.materialize",
    "bundle_signature": "bench-signature",
    "surfaces": [{"surface_key": key, "version": 1, "summary": ""}
                 for key in (BLOCK_HOLE, BLOCK_PRODUCTION, EXPRESSION_HOLE, EXPRESSION_PRODUCTION)],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [{"target_surface_key": hole, "production_surface_key": production,
                             "predicate": {"target_expectations": [], "production_expectations": []},
                             "result_policy": {"policy_key": "accept", "summary": ""}}
                            for hole, production in ((BLOCK_HOLE, BLOCK_PRODUCTION),
                                                     (EXPRESSION_HOLE, EXPRESSION_PRODUCTION))],
}
BLOCK = "velmora.operation.splice_body_at_marker"
EXPRESSION = "velmora.operation.replace_expression"

ROOT = "velmora_hole(next)\n"
STEP = '''\
def step(value, scale=2):
    total = value + velmora_ref('config.offset')
    return [item * scale for item in range(total) if item % 3]
'''
LEVEL = STEP + "velmora_hole(next)\n"
# The small templates a batch star draws its leaves from, in turn.
LEAVES = (
    "count = velmora_ref('config.start')\n",
    "def ready():\n    return True\n",
    "log('loaded', level=2)\n",
    "if ready():\n    start()\n",
    "total += step\n",
    "values.append(item)\n",
    "assert count, 'empty'\n",
    "del cache[key]\n",
)


CALL_LEVEL = "setup()\nvelmora_hole(next)\nteardown()\n"
CALL_END = "setup()\nteardown()\n"

VALUE_LEVEL = "total = velmora_hole(value)\nvelmora_hole(next)\n"
VALUE_END = "total = velmora_hole(value)\n"
VALUE = "step(item, 2) + velmora_ref('config.offset')\n"

# A class whose body holds a managed import: the class scope's hygiene reads
# the module's start, where a chain whose hole comes first stacks its splices.
MANAGED_CLASS = ("class Settings:\n"
                 "    velmora_pyimport(module=json)\n"
                 "    text = json.dumps(velmora_ref('config.name'))\n")


class Shape:
    """One shape: its templates, how the engine assembles it, and CPython's road.

    `level` is the template of every occurrence between the root and the end
    of a chain, `leaves` the templates the other occurrences of a star are
    drawn from, in turn; `value`, where given, fills the expression hole
    `value` of every occurrence but the root, from an occurrence of its own
    per level or, `shared`, from one occurrence for all."""

    def __init__(self, name, chained, leaves, level=None, batch=False, value=None, shared=False):
        self.name = name
        self.chained = chained
        self.leaves = leaves
        self.level = level
        self.batch = batch
        self.value = value
        self.shared = shared

    def sources(self):
        return tuple(dict.fromkeys((ROOT, *((self.level,) if self.level else ()), *self.leaves,
                                    *((self.value,) if self.value else ()))))

    def levels(self, size):
        """The occurrences placed by block holes: the others of `size` are values."""
        return size // 2 if self.value and not self.shared else size

    def setup(self):
        """An engine with the shape's templates registered, nothing assembled."""
        engine = native.engine_create()
        native.register_surface_bundle(engine, BUNDLE)
        templates = {source: native.register_template_package_v2_source(engine, source)
                     for source in self.sources()}
        return engine, templates

    def leaf(self, i):
        return self.leaves[i % len(self.leaves)]

    def requests(self, templates, size):
        """A batch star's requests: size - 1 leaves into the root's hole."""
        return [{"resource_kind": "composable", "source_template": templates[self.leaf(i)],
                 "source_instance_name": f"leaf{i}", "operation_order": 0, "name": "next",
                 "build_match": None, "owner_match": None, "allow_equivalent_demand_sites": False}
                for i in range(size - 1)]

    def assemble(self, engine, templates, size, requests=None):
        """A state of `size` occurrences, occurrence 0 the root; a batch star
        applies `requests` (from requests()) as one batch."""
        state = native.assembly_state_create(engine)
        root = native.assembly_state_append_occurrence(engine, state, templates[ROOT], [])
        if self.batch:
            native.assembly_state_apply_request_batch(engine, state, requests)
            return state
        records = {}

        def hole(occurrence, source, name):
            if source not in records:
                snapshot = native.template_package_v2_snapshot(engine, templates[source])
                records[source] = [record["resource_name"] for record in snapshot["records"]]
            return native.assembly_state_record_handle(engine, state, occurrence, records[source].index(name))

        previous, previous_source, value = root, ROOT, None
        levels = self.levels(size)
        for i in range(1, levels):
            source = self.level if self.chained and i < levels - 1 else self.leaf(i - 1)
            occurrence = native.assembly_state_append_occurrence(engine, state, templates[source], [f"o{i}"], root)
            target, target_source = (previous, previous_source) if self.chained else (root, ROOT)
            native.assembly_state_append_edge(engine, state, hole(target, target_source, "next"), occurrence, BLOCK, 0)
            if self.value:
                if value is None or not self.shared:
                    value = native.assembly_state_append_occurrence(engine, state, templates[self.value], [f"v{i}"],
                                                                    root)
                native.assembly_state_append_edge(engine, state, hole(occurrence, source, "value"), value,
                                                  EXPRESSION, 0)
            previous, previous_source = occurrence, source
        return state

    def build(self, size):
        engine, templates = self.setup()
        requests = self.requests(templates, size) if self.batch else None
        return engine, self.assemble(engine, templates, size, requests)

    def parsed(self):
        """CPython's setup: each template parsed once."""
        return {source: ast.parse(source) for source in self.sources()}

    def by_hand(self, trees, size, fix=True):
        """The same module built by CPython from its own trees."""
        if self.chained:
            value = HandSplice([]).visit(copy.deepcopy(trees[self.value])).body[0].value if self.value else None
            body = HandSplice([], value).visit(copy.deepcopy(trees[self.leaf(0)])).body
            for _ in range(self.levels(size) - 2):
                body = HandSplice(body, value).visit(copy.deepcopy(trees[self.level])).body
        else:
            body = []
            for i in range(size - 1):
                body.extend(HandSplice([]).visit(copy.deepcopy(trees[self.leaf(i)])).body)
        module = HandSplice(body).visit(copy.deepcopy(trees[ROOT]))
        return ast.fix_missing_locations(module) if fix else module


# A level that holds a managed import beside its hole, and binds the name
# itself after it: its import and its own binding meet in the scope it lands
# in, the module's, or a def's.
MANAGED_LEVEL = "velmora_pyimport(module=json)\ntext = json.dumps(1)\nvelmora_hole(next)\njson = text\n"
MANAGED_END = "velmora_pyimport(module=json)\ntext = json.dumps(1)\njson = text\n"
NESTED_LEVEL = ("def level():\n    velmora_pyimport(module=json)\n    text = json.dumps(1)\n"
                "    velmora_hole(next)\n    json = text\n    return json\n")
NESTED_END = "def level():\n    velmora_pyimport(module=json)\n    return json.dumps(1)\n"


SHAPES = {shape.name: shape for shape in (
    Shape("chain", True, (STEP,), LEVEL),
    Shape("star", False, (STEP,)),
    Shape("batch", False, LEAVES, batch=True),
    Shape("calls", True, (CALL_END,), CALL_LEVEL),
    Shape("values", True, (VALUE_END,), VALUE_LEVEL, value=VALUE),
    Shape("shared", True, (VALUE_END,), VALUE_LEVEL, value=VALUE, shared=True),
    Shape("first", True, (MANAGED_CLASS,), "velmora_hole(next)\n" + MANAGED_CLASS),
    Shape("middle", True, (MANAGED_CLASS,), MANAGED_CLASS + "velmora_hole(next)\n" + MANAGED_CLASS),
    Shape("last", True, (MANAGED_CLASS,), MANAGED_CLASS + "velmora_hole(next)\n"),
    Shape("imports", True, (MANAGED_END,), MANAGED_LEVEL),
    Shape("nested", True, (NESTED_END,), NESTED_LEVEL),
)}


class HandSplice(ast.NodeTransformer):
    """A block hole statement becomes `body`, an expression hole a copy of
    `value`; velmora_ref('a.b') becomes a.b, velmora_pyimport(module=m)
    `import m`."""

    def __init__(self, body, value=None):
        self.body = body
        self.value = value

    def visit_Expr(self, node):
        value = node.value
        if isinstance(value, ast.Call) and isinstance(value.func, ast.Name):
            if value.func.id == "velmora_hole":
                return self.body
            if value.func.id == "velmora_pyimport":
                return ast.Import([ast.alias(ast.unparse(value.keywords[0].value))])
        return self.generic_visit(node)

    def visit_Call(self, node):
        node = self.generic_visit(node)
        if isinstance(node.func, ast.Name) and node.func.id == "velmora_hole" and self.value is not None:
            return copy.deepcopy(self.value)
        if isinstance(node.func, ast.Name) and node.func.id == "velmora_ref" and len(node.args) == 1:
            names = node.args[0].value.split(".")
            chain = ast.Name(names[0], ast.Load())
            for name in names[1:]:
                chain = ast.Attribute(chain, name, ast.Load())
            return chain
        return node
