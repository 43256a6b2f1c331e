"""Random plans: where a unit of code is cut, and how.

`random_plan` chooses cuts over a unit at random (a kind among those the unit
has sites for, with elif clauses favoured as few units have them), then, at
random, references, metadata markers and identifier markers to put in after
the cuts.
"""

import ast

from cut_positions import (BLOCK, CLAUSE, CUT_KINDS, EXPORT, EXPRESSION, IMPORT, NAMED, NOT_WALKED, PARAMETERS,
                           POSITIONAL, SUITES, expression_hole_site, kind_of)
from cut_templates import (ArgumentsCut, BlockCut, ClauseCut, DecoyInsertion, ExpressionCut, IdentifierMark,
                           ParametersCut, Piece, RefWrap)


class Sites:
    """Where a unit can be cut, by kind."""

    def __init__(self, body):
        self.lists = [body]      # statement lists, and empty ones that may take a hole
        self.expressions = []
        self.calls = []          # (container, field) of argument runs and display elements
        self.clauses = []        # ifs that are the first statement of an if's else part
        self.functions = []      # defs and lambdas
        self.statements = []     # every statement, for copies in decoys
        self.references = []     # names and attribute chains
        self.identifiers = {}    # identifier -> nodes spelling it (names, parameters, defs, classes, keywords)
        for statement in body:
            self.visit(statement, True)

    def visit(self, node, walked_here):
        name = kind_of(node)
        if isinstance(node, ast.stmt):
            self.statements.append(node)
        if isinstance(node, (ast.Name, ast.Attribute)):
            self.references.append(node)
        for field in ("id", "arg", "name"):
            value = getattr(node, field, None)
            if isinstance(value, str) and isinstance(node, (ast.Name, ast.arg, ast.keyword, ast.FunctionDef,
                                                            ast.AsyncFunctionDef, ast.ClassDef)):
                self.identifiers.setdefault(value, []).append(node)
        if walked_here:
            if isinstance(node, ast.Call):
                self.calls += [(node, "args"), (node, "keywords")]
            elif isinstance(node, (ast.List, ast.Tuple, ast.Set)) and isinstance(
                    getattr(node, "ctx", ast.Load()), ast.Load):
                self.calls.append((node, "elts"))
            elif isinstance(node, ast.Dict):
                self.calls.append((node, "values"))
            elif isinstance(node, ast.Lambda):
                self.functions.append(node)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            self.functions.append(node)
        if isinstance(node, ast.If) and node.orelse and isinstance(node.orelse[0], ast.If):
            self.clauses.append(node.orelse[0])
        for field, value in ast.iter_fields(node):
            child_walked = walked_here and (name, field) not in NOT_WALKED
            if isinstance(value, list):
                if field in SUITES.get(name, ()) and (value or may_open(node, field)):
                    self.lists.append(value)
                for index, item in enumerate(value):
                    if isinstance(item, ast.AST):
                        self.note_expression(node, field, index, item, child_walked)
                        self.visit(item, child_walked)
            elif isinstance(value, ast.AST):
                self.note_expression(node, field, None, value, child_walked)
                self.visit(value, child_walked)

    def note_expression(self, owner, field, index, node, walked_here):
        if walked_here and expression_hole_site([(owner, field, index)], node):
            self.expressions.append(node)


def may_open(statement, field):
    """Whether an empty statement list of this statement may hold a hole."""
    if isinstance(statement, (ast.For, ast.AsyncFor, ast.While, ast.If)):
        return field == "orelse"
    if isinstance(statement, (ast.Try, ast.TryStar)):
        return field == "finalbody" or (field == "orelse" and bool(statement.handlers))
    return False


def random_orders(rng, count):
    """Edge orders, nondecreasing in splice order, ties included."""
    if rng.random() < 0.3:
        return [0] * count
    order = rng.randint(-3, 3)
    orders = []
    for _ in range(count):
        orders.append(order)
        order += rng.choice((0, 1, 1, 2, 7))
    return orders


def random_pieces(rng, length, most=4):
    """Pieces over 0..length, consecutive, with their orders; some may be empty."""
    count = 1 if rng.random() < 0.55 else rng.randint(2, most)
    bounds = [0] + sorted(rng.randint(0, length) for _ in range(count - 1)) + [length]
    spans = [(bounds[i], bounds[i + 1]) for i in range(count)]
    if rng.random() < 0.15:
        at = rng.randint(0, len(spans))
        point = spans[at - 1][1] if at else 0
        spans.insert(at, (point, point))
    return [Piece(start, stop, order) for (start, stop), order in zip(spans, random_orders(rng, len(spans)))]


def random_run(rng, items, longest=6, empty=0.15):
    """(run, before) of a random run of items, possibly empty ("before": the
    item an empty run stands before, None at the end)."""
    if not items or rng.random() < empty:
        at = rng.randint(0, len(items))
        return [], items[at] if at < len(items) else None
    start = rng.randrange(len(items))
    stop = rng.randint(start + 1, min(len(items), start + longest))
    return items[start:stop], None


def random_decoys(rng, sites, production=False, share=0.3, managed_import=False):
    """Statements for the top of a fill that no output may show: metadata
    markers, with `managed_import` a managed import (in a default block that
    a fill replaces: a fill that only a part of lands in its hole may hold
    none, which would be lost), and before an elif or parameter production
    also copies of the unit's statements and block holes filled with such
    copies. An expression fill stays one expression statement, as metadata
    markers do not count."""
    if rng.random() > share:
        return []
    decoys = []
    if managed_import and rng.random() < 0.3:
        decoys.append(("pyimport", "decoy%d" % rng.randrange(10)))
    for _ in range(rng.randint(0, 2)):
        decoys.append(("metadata", rng.choice((IMPORT, EXPORT)), "decoy%d" % rng.randrange(10)))
    while production and rng.random() < 0.5:
        if rng.random() < 0.5:
            decoys.append(("copy", rng.choice(sites.statements)))
        else:
            decoys.append(("hole", [[rng.choice(sites.statements) for _ in range(rng.randint(0, 2))]
                                    for _ in range(rng.randint(1, 2))]))
    return decoys


def metadata_decoys(rng):
    return [("metadata", rng.choice((IMPORT, EXPORT)), "decoy%d" % rng.randrange(10))
            for _ in range(rng.choice((0, 0, 1, 2)))]


def plan_block(rng, sites):
    items = rng.choice(sites.lists)
    run, before = random_run(rng, items)
    roll = rng.random()
    variant = "unfilled" if roll < 0.08 else "fallback" if roll < 0.16 else "statement"
    junk = random_decoys(rng, sites, production=True, share=0.5, managed_import=True) if variant == "fallback" else ()
    pieces = random_pieces(rng, len(run))
    for piece in pieces:
        if rng.random() < 0.2:
            piece.decoys = metadata_decoys(rng)
    return BlockCut(items, run, before, pieces, variant, junk)


def plan_ref(rng, sites):
    node = rng.choice(sites.references)
    forms = ["name"] + (["receiver"] if isinstance(node, ast.Attribute) else ["pass"])
    depth, chain = 0, node
    while isinstance(chain, ast.Attribute):
        depth, chain = depth + 1, chain.value
    return RefWrap(node, rng.choice(forms), rng.randint(1, max(depth, 1)), rng.choice(("_", "velmora_v")))


def plan_decoy(rng, sites):
    items = rng.choice(sites.lists)
    _, before = random_run(rng, items, empty=1)
    return DecoyInsertion(items, before, rng.choice((IMPORT, EXPORT)), "decoy%d" % rng.randrange(10))


def plan_arguments(rng, sites, kind):
    candidates = [(node, field) for node, field in sites.calls
                  if (field in ("keywords", "values")) == (kind == NAMED)]
    if not candidates:
        return None
    container, field = rng.choice(candidates)
    run, before = random_run(rng, getattr(container, field))
    return ArgumentsCut(container, field, run, before, variadic_pieces(rng, sites, field, len(run), "", 0))


def variadic_pieces(rng, sites, field, length, outer_form, depth):
    pieces = random_pieces(rng, length)
    for piece in pieces:
        piece.decoys = random_decoys(rng, sites)
        if field == "keywords" and outer_form == "dict":
            forms = ["dict"]  # a hole among a dict display's entries takes dict displays
        elif field in ("keywords", "values"):
            forms = ["funcargs", "dict"]
        else:
            forms = ["funcargs", "expression"] if piece.stop - piece.start == 1 else ["funcargs"]
        piece.form = rng.choice(forms)
        if piece.form != "expression" and depth < 2 and rng.random() < 0.2:
            size = piece.stop - piece.start
            start = rng.randint(0, size)
            stop = rng.randint(start, size)
            piece.nest = (start, stop, variadic_pieces(rng, sites, field, stop - start, piece.form, depth + 1))
    return pieces


def plan_clause(rng, sites):
    clauses = [rng.choice(sites.clauses)]
    while rng.random() < 0.5 and len(clauses[-1].orelse) == 1 and isinstance(clauses[-1].orelse[0], ast.If):
        clauses.append(clauses[-1].orelse[0])
    return ClauseCut(clauses, random_orders(rng, len(clauses)),
                     [random_decoys(rng, sites, production=True) for _ in clauses],
                     [metadata_decoys(rng) for _ in clauses])


def plan_parameters(rng, sites, tails):
    with_tails = [f for f in sites.functions if f.args.vararg or f.args.kwarg or f.args.kwonlyargs]
    function = rng.choice(with_tails if with_tails and rng.random() < 0.5 else sites.functions)
    arguments = function.args
    fields = [name for name in ("posonlyargs", "args") if getattr(arguments, name)] or ["args"]
    if arguments.kwonlyargs:
        fields.append("kwonlyargs")
    field = rng.choice(fields)
    run, before = random_run(rng, getattr(arguments, field), longest=4, empty=0.2)
    pieces = random_pieces(rng, len(run), most=3)
    for piece in pieces:
        piece.decoys = random_decoys(rng, sites, production=True)
    kwonly, vararg, kwarg = [], 0, 0
    if field != "kwonlyargs" and id(function) not in tails and rng.random() < 0.5:
        tails.add(id(function))
        if arguments.kwonlyargs and rng.random() < 0.6:
            kwonly = arguments.kwonlyargs[rng.randrange(len(arguments.kwonlyargs)):]
        bounds = [0] + sorted(rng.randint(0, len(kwonly)) for _ in range(len(pieces) - 1)) + [len(kwonly)]
        for i, piece in enumerate(pieces):
            piece.kwonly = (bounds[i], bounds[i + 1])
        if arguments.vararg is not None and rng.random() < 0.6:
            vararg = rng.randint(1, len(pieces))
        if arguments.kwarg is not None and rng.random() < 0.6:
            kwarg = rng.randint(1, len(pieces))
    return ParametersCut(function, field, run, before, kwonly, vararg, kwarg, pieces, rng.random() < 0.25)


def random_plan(rng, body, most_cuts=8):
    """A random list of cuts over a unit."""
    sites = Sites(body)
    makers = {BLOCK: lambda: plan_block(rng, sites)}
    if sites.expressions:
        makers[EXPRESSION] = lambda: ExpressionCut(rng.choice(sites.expressions), random_decoys(rng, sites))
    if sites.calls:
        makers[POSITIONAL] = lambda: plan_arguments(rng, sites, POSITIONAL)
        makers[NAMED] = lambda: plan_arguments(rng, sites, NAMED)
    if sites.clauses:
        makers[CLAUSE] = lambda: plan_clause(rng, sites)
    if sites.functions:
        tails = set()
        makers[PARAMETERS] = lambda: plan_parameters(rng, sites, tails)
    kinds = [kind for kind in CUT_KINDS if kind in makers]
    kinds += [CLAUSE] * 2 if CLAUSE in makers else []  # few units have elif clauses: cut them when there are
    plan = []
    for _ in range(rng.randint(1, most_cuts)):
        cut = makers[rng.choice(kinds)]()
        if cut is not None:
            plan.append(cut)
    if sites.references and rng.random() < 0.3:
        plan += [plan_ref(rng, sites) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.3:
        plan += [plan_decoy(rng, sites) for _ in range(rng.randint(1, 3))]
    if sites.identifiers and rng.random() < 0.3:
        plan += [plan_identifier(rng, sites) for _ in range(rng.randint(1, 3))]
    return plan


def plan_identifier(rng, sites):
    """Some of the places where one identifier stands."""
    name = rng.choice(sorted(sites.identifiers))
    nodes = sites.identifiers[name]
    return IdentifierMark(name, [node for node in nodes if rng.random() < 0.7] or nodes[:1])


def units_of(tree):
    """Functions of a module: top level, methods, nested, and those (of any of
    the three) that hold an elif."""
    units = {"function": [], "method": [], "nested function": [], "function with an elif": []}
    for owner in ast.walk(tree):
        for field in ("body", "orelse", "finalbody"):
            statements = getattr(owner, field, None)
            for statement in statements if isinstance(statements, list) else ():
                if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    kind = ("function" if owner is tree else "method" if isinstance(owner, ast.ClassDef)
                            else "nested function")
                    units[kind].append(statement)
                    if any(isinstance(node, ast.If) and node.orelse and isinstance(node.orelse[0], ast.If)
                           for node in ast.walk(statement)):
                        units["function with an elif"].append(statement)
    return units
