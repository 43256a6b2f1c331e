"""External overlays in the cases of materialize_compare.py: a declaration
`velmora_bind_external(E)` put first in the root template of a cutting, and
an external overlay on the root occurrence, whose literal gives back the
unit's own code:

  reads   every load of a name N the unit reads and never binds (so Python
          resolves each to the module) nor reads in a `match` pattern is
          spelled E in the templates, and the literal is `N`: substituted,
          in whichever template the read came from, the composition is the
          unit again;
  never   E is a name the unit never spells: the declaration goes;
  rebinds (a run of module statements) E is a name the unit binds at its
          own level, the literal `None`: bound, the declaration becomes
          `E = None` where it stands, first in the unit.

The choice is drawn from a random stream of its own, so that a case's unit,
plan and composition stay what they were without it."""

import ast
import random
import symtable

DECLARATION = "velmora_bind_external({})\n"
MARKER_PREFIX = "velmora_"


def bindings(unit):
    """Every name the unit binds or declares, in any scope, as CPython's
    symtable reads it; "*" where a star import may bind any; None where the
    unit on its own is no module symtable reads (a `nonlocal` of a def
    around it)."""
    module = ast.Module(body=unit, type_ignores=[])
    found = set()
    try:
        pending = [symtable.symtable(ast.unparse(module), "<unit>", "exec")]
    except SyntaxError:
        return None
    while pending:
        table = pending.pop()
        pending += table.get_children()
        for symbol in table.get_symbols():
            if (symbol.is_assigned() or symbol.is_imported() or symbol.is_parameter() or symbol.is_declared_global()
                    or symbol.is_nonlocal()):
                found.add(symbol.get_name())
    if any(isinstance(node, ast.ImportFrom) and any(alias.name == "*" for alias in node.names)
           for node in ast.walk(module)):
        found.add("*")
    return found


def spelled(unit):
    return {node.id for node in ast.walk(ast.Module(body=unit, type_ignores=[])) if isinstance(node, ast.Name)} | {
        node.attr for node in ast.walk(ast.Module(body=unit, type_ignores=[])) if isinstance(node, ast.Attribute)}


def top_level_bindings(unit):
    found = set()
    for statement in unit:
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            found.add(statement.name)
        elif isinstance(statement, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
            targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
            found.update(node.id for target in targets for node in ast.walk(target)
                         if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store))
    return found


def plain(name):
    """A name no rule of the engine or of Python spells otherwise: no marker
    namespace, no private name a class would mangle."""
    return not (name.startswith(MARKER_PREFIX) or "__velmora_" in name or (
        name.startswith("__") and not name.endswith("__")))


class ExternalCut:
    def __init__(self, kind, name, spelled_as, literal):
        self.kind, self.name, self.spelled_as, self.literal = kind, name, spelled_as, literal

    def apply(self, cutting):
        """Respells the reads and puts the declaration first in the root template."""
        templates = []
        for index, (kind, source) in enumerate(cutting.templates):
            if self.kind == "reads":
                source = respelled(source, self.name, self.spelled_as)
            if index == 0:
                source = DECLARATION.format(self.spelled_as) + source
            templates.append((kind, source))
        cutting.templates = templates

    def expected(self, unit):
        if self.kind != "rebinds":
            return unit
        return [ast.Assign(targets=[ast.Name(self.name, ast.Store())], value=ast.Constant(None)), *unit]

    def describe(self):
        return f"external {self.kind} `{self.spelled_as}` = {self.literal}"


def respelled(source, name, spelled_as):
    """`source` with each load of `name` spelled `spelled_as`, but a marker call's arguments."""

    class Respell(ast.NodeTransformer):
        def visit_Call(self, node):
            callee = node.func.id if isinstance(node.func, ast.Name) else getattr(node.func, "attr", "")
            if callee.startswith(MARKER_PREFIX):
                node.func = self.visit(node.func)
                return node
            return self.generic_visit(node)

        def visit_Name(self, node):
            if node.id == name and isinstance(node.ctx, ast.Load):
                node.id = spelled_as
            return node

    try:
        tree = ast.parse(source)
    except SyntaxError:
        return source  # a payload that only stands inside a call (a slice), left as it is
    return ast.unparse(Respell().visit(tree)) + ("\n" if source.endswith("\n") else "")


def choose_external(unit, unit_kind, seed, index):
    """An ExternalCut for about a third of the cases, or None."""
    rng = random.Random("%d:%d:external" % (seed, index))
    if rng.random() >= 0.35:
        return None
    names = spelled(unit)
    bound = bindings(unit)
    if bound is None:
        return None
    fresh = next("external_%d" % n for n in range(len(names) + 1) if "external_%d" % n not in names)
    kind = rng.choice(["reads", "reads", "never", "rebinds"])
    if kind == "reads" and "*" not in bound:
        module = ast.Module(body=unit, type_ignores=[])
        # A pattern reads a dotted name, where no literal may stand: the external is then bound.
        in_patterns = {node.id for case in ast.walk(module) if isinstance(case, ast.match_case)
                       for node in ast.walk(case.pattern) if isinstance(node, ast.Name)}
        read = sorted(node.id for node in ast.walk(module)
                      if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id not in bound
                      and node.id not in in_patterns and plain(node.id))
        if read:
            name = rng.choice(read)
            return ExternalCut("reads", name, fresh, name)
    first = unit[0] if unit else None
    starts_module = isinstance(first, ast.ImportFrom) and first.module == "__future__"
    if kind == "rebinds" and unit_kind == "statements" and not starts_module:
        own = sorted(name for name in top_level_bindings(unit) if plain(name))
        if own:
            name = rng.choice(own)
            return ExternalCut("rebinds", name, name, "None")
    if "*" in bound:
        return None  # a star import may bind any name: every external is bound
    return ExternalCut("never", fresh, fresh, "'external'")
