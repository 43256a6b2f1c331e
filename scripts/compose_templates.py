"""Cut templates composed back through the engine, and the same composition
written out as a Python program that repeats it.

Each template is placed as one occurrence; a fill's occurrence is a child of
the occurrence holding its hole, with the build path of that occurrence
followed by the fill's instance name ("t" and the template index). Templates
of equal sources may share one registration, and in the edges mode fills of
equal sources without holes may share one occurrence, the source of several
edges. A composition chooses, at random, how the edges get there:
  edges    occurrences placed in a random parent-first order (some without
           their parent, the root then named when materializing), then the
           edges appended in a random order;
  batches  the edges as composable requests of request batches, in a random
           order in which each hole's occurrence exists before its request;
  mixed    the same order, each edge by hand or in the current batch.
Edges of one hole with equal orders keep their splice order in the edge list,
which is what orders them; every other order is free. A request finds its hole
by name alone (hole names unique in the cutting) or by name and a build-path
selector (names unique per template). Each template holding identifiers
marked "__velmora_arg__" gets, for each stem, an identifier overlay binding it
to itself: by hand, or as an identifier request that finds the first demand by
name, build path and owner. A cutting with an external (external_cuts.py)
gets an external overlay on the root occurrence, last. Some compositions are
materialized a second time, which must give the same tree.
"""

import ast
import os
import sys

from cut_positions import BLOCK, CLAUSE, EXPRESSION, NAMED, PARAMETERS, POSITIONAL

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

OPERATION_KEYS = {
    BLOCK: "velmora.operation.splice_body_at_marker",
    EXPRESSION: "velmora.operation.replace_expression",
    POSITIONAL: "velmora.operation.splice_call_arguments",
    NAMED: "velmora.operation.splice_call_arguments",
    CLAUSE: "velmora.operation.append_clause",
    PARAMETERS: "velmora.operation.splice_parameters",
}
INVENTORY_KINDS = {
    BLOCK: "hole.block", EXPRESSION: "hole.expr", POSITIONAL: "hole.positional_variadic",
    NAMED: "hole.named_variadic", CLAUSE: "hole.elif", PARAMETERS: "hole.params",
}
MODES = ("edges", "batches", "mixed")


def surface_bundle():
    """The bundle of the materialization tests: every hole surface with its productions."""
    from materialize_support import bundle
    return bundle()


class Edge:
    def __init__(self, hole, position):
        self.hole = hole
        self.position = position            # the fill's place in the hole's splice order
        self.fill = hole.fills[position]
        self.order = hole.orders[position]


class Overlay:
    """An identifier overlay binding a stem to itself in a template's occurrence,
    on the first demand for it there."""

    def __init__(self, template, stem):
        self.template, self.stem = template, stem


def linear_order(rng, items, needs, key=id):
    """A random order of items in which each comes after everything `needs`
    (item -> list of items) names; `key` tells items apart."""
    done, order, pending = set(), [], list(items)
    while pending:
        ready = [i for i, item in enumerate(pending) if all(key(n) in done for n in needs(item))]
        item = pending.pop(rng.choice(ready))
        done.add(key(item))
        order.append(item)
    return order


class Composition:
    """How one cutting is put back: the mode, the order of placements and edges,
    and how requests find their holes."""

    def __init__(self, cutting, rng, mode, local_names, external=None):
        self.cutting = cutting
        self.external = external  # (name, literal) of the root's external overlay
        self.mode = mode
        self.local_names = local_names
        self.edges = [Edge(hole, k) for hole in cutting.holes for k in range(len(hole.fills))]
        self.overlays = [Overlay(template, stem) for template, stem in cutting.identifiers]
        self.filled_by = {edge.fill: edge for edge in self.edges}
        self.parent = {edge.fill: edge.hole.target for edge in self.edges}
        self.policy = rng.choice(("fix_missing", "native"))
        self.share_templates = rng.random() < 0.5
        targets = {hole.target for hole in cutting.holes}
        self.twin = {}  # fill without holes -> an equal one whose occurrence it shares (edges mode)
        if mode == "edges" and rng.random() < 0.5:
            first = {}
            for template, (_, source) in enumerate(cutting.templates):
                if template and template not in targets:
                    self.twin[template] = first.setdefault(source, template)
        self.name_root = rng.random() < 0.5
        self.again = rng.random() < 0.25  # materialize a second time: the first must have changed nothing
        same_order = {}
        for edge in self.edges:
            same_order.setdefault((id(edge.hole), edge.order), []).append(edge)

        def tie_needs(item):
            if isinstance(item, Overlay):
                return []
            group = same_order[(id(item.hole), item.order)]
            index = group.index(item)
            return group[index - 1:index] if index else []

        def occurrence_needs(item):
            """The request that places the occurrence an edge or overlay targets."""
            template = item.template if isinstance(item, Overlay) else item.hole.target
            return [self.filled_by[template]] if template else []

        if mode == "edges":
            templates = list(range(len(cutting.templates)))
            self.placements = linear_order(rng, templates, lambda t: [] if t == 0 else [self.parent[t]] + (
                [self.twin[t]] if self.twin.get(t, t) != t else []), key=int)
            self.orphans = {t for t in templates if t and rng.random() < 0.2}
            self.sequence = linear_order(rng, self.edges + self.overlays, tie_needs)
            self.by_hand = set(id(item) for item in self.sequence)
        else:
            self.placements, self.orphans = [0], set()
            self.sequence = linear_order(rng, self.edges + self.overlays,
                                         lambda item: tie_needs(item) + occurrence_needs(item))
            share = 0.0 if mode == "batches" else 0.5
            self.by_hand = set(id(item) for item in self.sequence if rng.random() < share)
        self.batch_breaks = set(i for i in range(len(self.sequence)) if rng.random() < 0.15)
        self.selectors = {id(edge): rng.choice(("exact", "wildcard") if local_names else
                                               ("none", "exact", "wildcard")) for edge in self.edges}

    def path_of(self, template):
        path = []
        while template:
            path.append("t%d" % template)
            template = self.parent[template]
        return path[::-1]

    def selector(self, edge):
        path = self.path_of(edge.hole.target)
        kind = self.selectors[id(edge)]
        if kind == "none":
            return None
        if kind == "wildcard" and path:
            return ["*", path[-1]]
        return path


class MaterializedTwiceDiffers(Exception):
    """A second materialization of the same state gave another tree: the first
    changed something it only reads."""


class BatchEventMismatch(Exception):
    """A request batch reported an event other than the one its request asks for."""


class Composer:
    """Runs a composition against the engine and writes the program that repeats it."""

    def __init__(self, native, composition):
        self.native = native
        self.composition = composition
        self.cutting = composition.cutting
        self.handles = []       # per template index, shared by equal sources when the composition says so
        self.occurrences = {}   # template -> occurrence handle
        self.records = {}       # template -> {(inventory kind, name): record index}
        self.program = []

    def say(self, line):
        self.program.append(line)

    def run(self):
        native, comp = self.native, self.composition
        self.engine = native.engine_create()
        native.register_surface_bundle(self.engine, surface_bundle())
        self.state = native.assembly_state_create(self.engine)
        self.say("import ast, sys")
        self.say("sys.path.insert(0, 'tests')")
        self.say("import _velmora_native_engine as native")
        self.say("from materialize_support import bundle")
        self.say("engine = native.engine_create()")
        self.say("native.register_surface_bundle(engine, bundle())")
        self.say("state = native.assembly_state_create(engine)")
        self.say("T = {}")
        registered = {}
        for index, (_, source) in enumerate(self.cutting.templates):
            if comp.share_templates and source in registered:
                self.handles.append(self.handles[registered[source]])
                self.say("T[%d] = T[%d]" % (index, registered[source]))
                continue
            registered[source] = index
            self.handles.append(native.register_template_package_v2_source(self.engine, source))
            self.say("T[%d] = native.register_template_package_v2_source(engine, %r)" % (index, source))
        self.say("O = {}")
        for template in comp.placements:
            self.place(template, None if template in comp.orphans or not template else comp.parent[template])
        pending = []
        for position, item in enumerate(comp.sequence):
            if id(item) in comp.by_hand or position in comp.batch_breaks:
                self.flush(pending)
            if id(item) not in comp.by_hand:
                pending.append(item)
            elif isinstance(item, Overlay):
                self.append_overlay(item)
            else:
                if item.fill not in self.occurrences:
                    self.place(item.fill, item.hole.target)
                self.append_edge(item)
        self.flush(pending)
        root = self.occurrences[0]
        root_index = root.index
        if root_index == self.first_root() and not comp.name_root:
            root_index = None
        literals = self.append_external() if comp.external else {}
        self.say("tree = native.assembly_state_materialize_to_python_ast(engine, state, %r, %r, %r)"
                 % (literals, root_index, comp.policy))
        self.say("print(ast.unparse(tree))")
        tree = native.assembly_state_materialize_to_python_ast(self.engine, self.state, literals, root_index,
                                                               comp.policy)
        if comp.again:
            again = native.assembly_state_materialize_to_python_ast(self.engine, self.state, literals, root_index,
                                                                    comp.policy)
            if ast.dump(again) != ast.dump(tree):
                raise MaterializedTwiceDiffers(ast.unparse(again))
        return tree

    def first_root(self):
        """The occurrence materialization takes when no root is named."""
        comp = self.composition
        parentless = [self.occurrences[t].index for t in self.occurrences if t == 0 or t in comp.orphans]
        return min(parentless)

    def place(self, template, parent):
        twin = self.composition.twin.get(template, template)
        if twin != template:
            self.occurrences[template] = self.occurrences[twin]
            self.say("O[%d] = O[%d]" % (template, twin))
            return
        path = self.composition.path_of(template)
        parent_handle = None if parent is None else self.occurrences[parent]
        self.occurrences[template] = self.native.assembly_state_append_occurrence(
            self.engine, self.state, self.handles[template], path, parent_handle)
        self.say("O[%d] = native.assembly_state_append_occurrence(engine, state, T[%d], %r, %s)"
                 % (template, template, path, "None" if parent is None else "O[%d]" % parent))

    def record_of(self, template, kind, name):
        """(index, owner path) of a template's first record of this kind and name."""
        if template not in self.records:
            snapshot = self.native.template_package_v2_snapshot(self.engine, self.handles[template])
            self.records[template] = {}
            for i, record in enumerate(snapshot["records"]):
                self.records[template].setdefault((record["inventory_kind"], record["resource_name"]),
                                                  (i, record["owner_path"]))
        return self.records[template][(kind, name)]

    def append_overlay(self, overlay):
        index, _ = self.record_of(overlay.template, "identifier.demand", overlay.stem)
        target = self.occurrences[overlay.template]
        record = self.native.assembly_state_record_handle(self.engine, self.state, target, index)
        self.native.assembly_state_append_overlay(self.engine, self.state, record, "identifier", overlay.stem)
        self.say("native.assembly_state_append_overlay(engine, state, native.assembly_state_record_handle("
                 "engine, state, O[%d], %d), 'identifier', %r)" % (overlay.template, index, overlay.stem))

    def append_external(self):
        """The root's external overlay; the literals to materialize with."""
        name, literal = self.composition.external
        index, _ = self.record_of(0, "external.bind", name)
        record = self.native.assembly_state_record_handle(self.engine, self.state, self.occurrences[0], index)
        overlay = self.native.assembly_state_append_overlay(self.engine, self.state, record, "external", name)
        self.say("native.assembly_state_append_overlay(engine, state, native.assembly_state_record_handle("
                 "engine, state, O[0], %d), 'external', %r)  # overlay %d" % (index, name, overlay.index))
        return {overlay.index: literal}

    def append_edge(self, edge):
        hole = edge.hole
        index, _ = self.record_of(hole.target, INVENTORY_KINDS[hole.kind], hole.name)
        target = self.occurrences[hole.target]
        record = self.native.assembly_state_record_handle(self.engine, self.state, target, index)
        key = OPERATION_KEYS[hole.kind]
        self.native.assembly_state_append_edge(self.engine, self.state, record, self.occurrences[edge.fill], key,
                                               edge.order)
        self.say("native.assembly_state_append_edge(engine, state, native.assembly_state_record_handle("
                 "engine, state, O[%d], %d), O[%d], %r, %d)  # %s" % (hole.target, index, edge.fill, key,
                                                                     edge.order, hole.name))

    def flush(self, pending):
        if not pending:
            return
        requests = [self.request(item) for item in pending]
        self.say("events = native.assembly_state_apply_request_batch(engine, state, [")
        for request in requests:
            self.say("    %s," % ", ".join("%r: %s" % (key, "T[%d]" % self.handles.index(value) if key ==
                                                        "source_template" else repr(value))
                                           for key, value in request.items()).join("{}"))
        self.say("])['events']")
        events = self.native.assembly_state_apply_request_batch(self.engine, self.state, requests)["events"]
        for number, (item, event) in enumerate(zip(pending, events)):
            self.check_event(item, event)
            if isinstance(item, Edge):
                self.say("O[%d] = events[%d]['source_occurrence_handle']" % (item.fill, number))
                self.occurrences[item.fill] = event["source_occurrence_handle"]
        pending.clear()

    def request(self, item):
        """The batch request of an edge (composable) or an overlay (identifier)."""
        if isinstance(item, Overlay):
            _, owner = self.record_of(item.template, "identifier.demand", item.stem)
            return {"resource_kind": "identifier", "identifier": item.stem, "name": item.stem,
                    "build_match": self.composition.path_of(item.template), "owner_match": owner,
                    "allow_equivalent_demand_sites": True}
        return {"resource_kind": "composable", "source_template": self.handles[item.fill],
                "source_instance_name": "t%d" % item.fill, "operation_order": item.order,
                "name": item.hole.name, "build_match": self.composition.selector(item), "owner_match": None,
                "allow_equivalent_demand_sites": False}

    def check_event(self, item, event):
        comp = self.composition
        if isinstance(item, Overlay):
            expected = ("identifier", item.stem, self.occurrences[item.template].index)
            found = (event["kind"], event["source_label"], event["target_record"][0])
        else:
            expected = (OPERATION_KEYS[item.hole.kind], item.hole.kind == EXPRESSION, comp.path_of(item.fill),
                        self.occurrences[item.hole.target].index)
            found = (event.get("operation_key"), event.get("mark_satisfied"), event.get("source_build_path"),
                     event["target_record"][0])
        if found != expected:
            raise BatchEventMismatch("expected %r, got %r" % (expected, found))


def compose(native, cutting, rng, mode, local_names, external=None):
    """Composes a cutting back; returns (materialized ast.Module or the exception
    raised, the program repeating the composition, the composition)."""
    composition = Composition(cutting, rng, mode, local_names, external)
    composer = Composer(native, composition)
    try:
        result = composer.run()
    except Exception as error:  # the engine's errors are the finding
        result = error
    return result, "\n".join(composer.program), composition
