"""Fixtures of the materialization tests: a bundle whose rules pair every hole
surface with its productions, and assemblies built edge by edge or by request
batches."""

import ast
import unittest

from support import engine_with_bundle, native, schema_error

SURFACE = "velmora.surface."
BLOCK = "velmora.operation.splice_body_at_marker"
EXPRESSION = "velmora.operation.replace_expression"
PARAMETERS = "velmora.operation.splice_parameters"
CALL_ARGUMENTS = "velmora.operation.splice_call_arguments"
CLAUSE = "velmora.operation.append_clause"

PAIRS = [("block.hole", "block.production"), ("expression.hole", "expression.production"),
         ("parameter.hole", "parameter.production"), ("funcargs.hole", "funcargs.production"),
         ("funcargs.hole", "expression.production"), ("elif.target", "elif.production")]


def bundle():
    rules = [{"target_surface_key": SURFACE + hole, "production_surface_key": SURFACE + production,
              "predicate": {"target_expectations": [], "production_expectations": []},
              "result_policy": {"policy_key": "accept", "summary": ""}} for hole, production in PAIRS]
    keys = sorted({SURFACE + name for pair in PAIRS for name in pair})
    return {"schema_version": 1, "bundle_key": "tests.materialize", "bundle_signature": "tests-signature",
            "surfaces": [{"surface_key": key, "version": 1, "summary": ""} for key in keys],
            "operations": [], "patterns": [], "compatibility_rules": rules}


def composable(template, instance, name=None, build_match=None, order=0):
    return {"resource_kind": "composable", "source_template": template, "source_instance_name": instance,
            "operation_order": order, "name": name, "build_match": build_match, "owner_match": None,
            "allow_equivalent_demand_sites": False}


def identifier(value, name, build_match=None):
    return {"resource_kind": "identifier", "identifier": value, "name": name, "build_match": build_match,
            "owner_match": None, "allow_equivalent_demand_sites": False}


def external(token, name, build_match=None):
    return {"resource_kind": "external", "value_token": token, "name": name, "build_match": build_match,
            "owner_match": None, "allow_equivalent_demand_sites": False}


class Assembly:
    """One engine and one assembly state; templates are given as sources."""

    def __init__(self, engine=None):
        self.engine = engine or engine_with_bundle(bundle())
        self.state = native.assembly_state_create(self.engine)
        self._templates = {}
        self._records = {}
        self._occurrence_templates = []

    def template(self, source):
        if source not in self._templates:
            handle = native.register_template_package_v2_source(self.engine, source)
            snapshot = native.template_package_v2_snapshot(self.engine, handle)
            self._templates[source] = handle
            self._records[handle.index] = [record["resource_name"] for record in snapshot["records"]]
        return self._templates[source]

    def place(self, source, parent=None, path=()):
        template = self.template(source)
        occurrence = native.assembly_state_append_occurrence(self.engine, self.state, template, list(path), parent)
        self._occurrence_templates.append(template.index)
        return occurrence

    def key(self, source):
        """The template key of a source, as refusals name it."""
        return native.template_package_v2_snapshot(self.engine, self.template(source))["template_key"]

    def record(self, occurrence, name):
        names = self._records[self._occurrence_templates[occurrence.index]]
        return native.assembly_state_record_handle(self.engine, self.state, occurrence, names.index(name))

    def edge(self, key, target, hole, source, order=0):
        return native.assembly_state_append_edge(self.engine, self.state, self.record(target, hole), source, key, order)

    def fill(self, key, target, hole, source, order=0):
        occurrence = self.place(source, target)
        self.edge(key, target, hole, occurrence, order)
        return occurrence

    def overlay(self, kind, label, target, name):
        return native.assembly_state_append_overlay(self.engine, self.state, self.record(target, name), kind, label)

    def batch(self, requests):
        return native.assembly_state_apply_request_batch(self.engine, self.state, requests)

    def materialize(self, literals=None, **kwargs):
        return native.assembly_state_materialize_to_python_ast(self.engine, self.state, literals or {}, **kwargs)

    def source(self, literals=None, **kwargs):
        return ast.unparse(self.materialize(literals, **kwargs))


NESTED_BLOCK = "if c:\n    velmora_hole(next)\n"


def nested_block_chain(length, engine=None):
    """An assembly of `length` + 1 nested blocks, each filling the hole of the
    one before: it materializes `length` + 1 levels deep."""
    a = Assembly(engine)
    previous = a.place(NESTED_BLOCK)
    for _ in range(length):
        previous = a.fill(BLOCK, previous, "next", NESTED_BLOCK)
    return a


def deep_outcome(assembly):
    """"ok", or the name of the error a deep materialization ended in."""
    try:
        assembly.materialize(location_policy="native")
        return "ok"
    except (RecursionError, MemoryError) as error:
        return type(error).__name__


def longest_passing(passes, divisor):
    """The longest length for which `passes(length)` holds, where every longer
    one fails: doubled from 64 until one fails, then bisected until the two
    ends are within 1/`divisor` of it."""
    low, high = 0, 64
    while passes(high):
        low, high = high, high * 2
    while high - low > max(1, low // divisor):
        middle = (low + high) // 2
        low, high = (middle, high) if passes(middle) else (low, middle)
    return low


class MaterializeTestCase(unittest.TestCase):
    def assert_raises_text(self, error, text, function, *args, **kwargs):
        """`function` raises `error` whose text is `text` exactly."""
        with self.assertRaises(error) as raised:
            function(*args, **kwargs)
        self.assertEqual(str(raised.exception), text)

    def assert_schema_error(self, message, function, *args, **kwargs):
        self.assert_raises_text(ValueError, schema_error(message), function, *args, **kwargs)

    def assert_stale(self, message, function, *args, **kwargs):
        self.assert_raises_text(RuntimeError, "native stale handle: " + message, function, *args, **kwargs)


def ran(compiled):
    """`r` after compiled code runs in a fresh namespace, or the name of the error it ends in."""
    namespace = {}
    try:
        exec(compiled, namespace)
    except Exception as error:  # the outcome, compared as it is
        return type(error).__name__
    return namespace.get("r")


def stands_for(code):
    """What the code a composition stands for does: `r` after it runs, or,
    where CPython refuses to compile it, the refusal the composition must
    make in CPython's words."""
    try:
        compiled = compile(code, "<code>", "exec")
    except SyntaxError as error:
        return schema_error(error.msg)
    return ran(compiled)


def composed(materialize):
    """What a composition does: the text of its refusal, or `r` after the
    module `materialize()` returns runs (which must compile)."""
    try:
        module = materialize()
    except ValueError as error:
        return str(error)
    return ran(compile(module, "<composition>", "exec"))


def normalized(source):
    """The text ast.unparse gives for `source`."""
    return ast.unparse(ast.parse(source))
