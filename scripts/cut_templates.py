"""Real code cut into templates, and the holes that compose it back.

A unit of code (statements CPython parsed) is cut by a plan: a list of cuts,
each naming nodes of the unit by identity. Applying a plan to a copy of the
unit gives templates (the root, holding what no cut took out, and one fill
template per piece cut out) and holes (a marker in some template, the fill
templates that go into it in splice order, and their edge orders). A cut whose
nodes an earlier cut moved into a fill still works where they now are, so cuts
nest: a fill holds holes that other fills fill. A cut whose nodes are no longer
where it needs them (an earlier cut replaced them, or split its run) is dropped.

Cuts, and the marker each leaves:
  block       a run of statements (possibly none) -> `velmora_hole(h)` statement,
              or `with velmora_hole(h) as velmora_fallback:` filled, or left
              unfilled around the run itself (around a hole of its own when
              the run is empty); one or more block fills
  expression  one expression -> `velmora_hole(h)`; a fill of one expression statement
  positional  a run of call arguments or list/tuple elements -> `*velmora_hole(h)`;
              fills `velmora_funcargs(...)` or one expression
  named       a run of call keywords -> `**velmora_hole(h)`, fills
              `velmora_funcargs(k=...)` or a dict display; a run of dict display
              entries -> `{**velmora_hole(h)}`, fills dict displays or
              `velmora_funcargs({...}, ...)`. Funcargs and dict fills may hold a
              hole of their own for part of their items
  clause      a run of elif clauses -> `elif velmora_elif(h): pass` keeping the
              last clause's else part; one `def velmora_elif(): if test: body` per clause
  parameters  a run of positional parameters (and the `*`, keyword-only tail and
              `**` parameters) -> `h__velmora_param_hole__`; `def velmora_params(...): pass` fills

Besides holes, a plan may put in what the output must not show: metadata
markers that marker lowering takes out again, references that literal-ref
lowering turns back into the names they wrap, and decoys before a fill's
production (see cut_plans.random_decoys).

Where a hole may stand is cut_positions' business: an expression hole only at
a load of one expression that can stand alone as an expression statement (no
starred expression, slice, f-string part, or value of an expression statement,
which is a block hole); a keyword `_` never in `velmora_funcargs`.
"""

import ast
import copy

from cut_positions import (ARG_SUFFIX, BLOCK, CLAUSE, DECOY, ELIF, EXPRESSION, FALLBACK, FUNCARGS, HOLE, IDENTIFIER,
                           NAMED, PARAM_HOLE_SUFFIX, PARAMETERS, PARAMS, PASS, POSITIONAL, PYIMPORT, REF, REFERENCE,
                           dotted_chain, expression_hole_site, identifier_slot, is_elif_placeholder, kind_of,
                           limitation_at, lowered, ref_segment, walked)


# ---------------------------------------------------------------------------
# The templates of one application, with every node's place.

class Template:
    def __init__(self, kind, module):
        self.kind = kind
        self.module = module


class Hole:
    def __init__(self, number, kind, variant, cut=None):
        self.number = number
        self.cut = cut          # the cut that made it
        self.kind = kind
        self.variant = variant  # how the cut made it, for the coverage counts
        self.flags = []         # more of the same
        self.marker = None      # the node whose place is the hole's place
        self.names = []         # Name or arg nodes that spell the hole's name
        self.fills = []         # template indexes, in splice order
        self.orders = []        # edge order of each fill
        self.name = None        # given by `finish`
        self.target = None      # template index, given by `finish`


class Forest:
    """The templates of one plan application and the parent of every node.
    Parents are kept by id; `locate` checks each against the tree, so the
    entry of a node that an edit took out never answers for another."""

    def __init__(self, body):
        self.templates = []
        self.holes = []
        self.parent = {}       # id(node) -> (owner, field, in a list)
        self.list_owner = {}   # id(list) -> (owner, field)
        self.modules = {}      # id(module) -> template index
        self.cutting = None    # the cut being made
        self.add_template("root", body)
        self.index(self.templates[0].module)

    def add_template(self, kind, body, decoys=()):
        module = ast.Module(body=self.decoy_statements(decoys) + body, type_ignores=[])
        self.modules[id(module)] = len(self.templates)
        self.templates.append(Template(kind, module))
        self.attach(module, "body")
        return len(self.templates) - 1

    def index(self, node, moved=frozenset()):
        """Records the parents in a subtree; nodes in `moved` (ids) keep their own."""
        for field, value in ast.iter_fields(node):
            self.attach(node, field)
            for item in value if isinstance(value, list) else (value,):
                if isinstance(item, ast.AST) and id(item) not in moved:
                    self.index(item, moved)

    def attach(self, owner, field):
        """Records the parents of the direct children of owner.field after an edit."""
        value = getattr(owner, field)
        if isinstance(value, list):
            self.list_owner[id(value)] = (owner, field)
            for item in value:
                if isinstance(item, ast.AST):
                    self.parent[id(item)] = (owner, field, True)
        elif isinstance(value, ast.AST):
            self.parent[id(value)] = (owner, field, False)

    def new(self, node, moved=()):
        """A node a cut made, over the existing nodes `moved`."""
        self.index(node, frozenset(id(item) for item in moved))
        return node

    def locate(self, node):
        """(template index, steps) of a node still in a template, else None."""
        steps = []
        while id(node) not in self.modules:
            entry = self.parent.get(id(node))
            if entry is None:
                return None
            owner, field, in_list = entry
            value = getattr(owner, field, None)
            if in_list:
                index = next((i for i, item in enumerate(value or ()) if item is node), None)
                if index is None:
                    return None
                steps.append((owner, field, index))
            elif value is node:
                steps.append((owner, field, None))
            else:
                return None
            node = owner
        steps.reverse()
        return self.modules[id(node)], steps

    def live_list(self, items):
        """(owner, field) of a list that is still part of a template, else None."""
        entry = self.list_owner.get(id(items))
        if entry is None or getattr(entry[0], entry[1], None) is not items:
            return None
        if id(entry[0]) not in self.modules and self.locate(entry[0]) is None:
            return None
        return entry

    def new_hole(self, kind, variant):
        hole = Hole(len(self.holes), kind, variant, self.cutting)
        self.holes.append(hole)
        return hole

    def decoy_statements(self, decoys):
        """Statements no output may show (see `random_decoys`)."""
        statements = []
        for decoy in decoys:
            if decoy[0] == "pyimport":
                statement = ast.Expr(value=ast.Call(func=ast.Name(id=PYIMPORT, ctx=ast.Load()), args=[], keywords=[
                    ast.keyword(arg="module", value=ast.Name(id=decoy[1], ctx=ast.Load()))]))
            elif decoy[0] == "metadata":
                statement = ast.Expr(value=ast.Call(func=ast.Name(id=decoy[1], ctx=ast.Load()),
                                                    args=[ast.Name(id=decoy[2], ctx=ast.Load())], keywords=[]))
            elif decoy[0] == "copy":
                statement = copy.deepcopy(decoy[1])
            else:  # "hole": a block hole whose fills are copies
                hole = self.new_hole(BLOCK, DECOY)
                statement = ast.Expr(value=self.hole_call(hole))
                hole.marker = statement
                for fill in decoy[1]:
                    hole.fills.append(self.add_template("block", [copy.deepcopy(s) for s in fill]))
                    hole.orders.append(0)
            statements.append(self.new(statement))
        return statements

    def hole_call(self, hole, callee=HOLE):
        spelled = ast.Name(id="_", ctx=ast.Load())
        hole.names.append(spelled)
        return ast.Call(func=ast.Name(id=callee, ctx=ast.Load()), args=[spelled], keywords=[])


class Application:
    """One plan applied to a fresh copy of its unit."""

    def __init__(self, unit, avoided):
        self.memo = {}
        self.forest = Forest(copy.deepcopy(unit, self.memo))
        self.avoided = avoided      # limitations cuts stay clear of
        self.limitations = {}       # limitation -> cuts left out for it
        self.tail_moved = set()     # functions whose *, keyword-only or ** parameters a cut moved

    def mapped(self, node):
        return None if node is None else self.memo.get(id(node))

    def mapped_run(self, run, before):
        """The copies of a run and its insertion point, or None when one is gone."""
        copies = [self.mapped(node) for node in run]
        after = self.mapped(before)
        if None in copies or (before is not None and after is None):
            return None
        return copies, after

    def statement_run(self, items, run, before):
        """(list, its (owner, field), run, start) of the copies of a statement
        list still in a template and of a run (or insertion point) still
        together in it, else None."""
        copied = self.mapped(items)
        owner = copied is not None and self.forest.live_list(copied)
        found = self.mapped_run(run, before)
        if not owner or found is None:
            return None
        start = run_position(copied, found[0], found[1])
        return None if start is None else (copied, owner, found[0], start)

    def limited(self, kind, steps):
        """Whether a hole of this kind where the steps lead meets a limitation
        that cuts stay clear of (the cut is then left out, and counted)."""
        limitation = limitation_at(kind, steps)
        if limitation in self.avoided:
            self.limitations[limitation] = self.limitations.get(limitation, 0) + 1
            return True
        return False

    def apply(self, cut):
        self.forest.cutting = cut
        return cut.apply(self)

    def blocked(self):
        """(cut, limitation) of a made cut one of whose holes a later cut moved
        where a limitation lies that cuts stay clear of, or None."""
        for hole in self.forest.holes:
            limitation = limitation_at(hole.kind, self.forest.locate(hole.marker)[1])
            if limitation in self.avoided:
                return hole.cut, limitation
        return None


def run_position(items, run, before):
    """Index of the run (or of the insertion point) in items, or None when the
    run's nodes are no longer together there."""
    if run:
        start = next((i for i, item in enumerate(items) if item is run[0]), None)
        if start is None or len(items) < start + len(run):
            return None
        return start if all(a is b for a, b in zip(items[start:], run)) else None
    if before is None:
        return len(items)
    return next((i for i, item in enumerate(items) if item is before), None)


class Piece:
    """Items [start, stop) of a run that go into one fill, with the fill's edge
    order and form; `nest`, when set, is (start, stop, pieces): items of this
    piece that a hole of the fill's own takes, filled by those pieces.
    Parameter cuts use `kwonly`, the range of the moved keyword-only tail.
    `decoys` go before the fill's production (`random_decoys`)."""

    def __init__(self, start, stop, order, form="", nest=None):
        self.start, self.stop, self.order, self.form, self.nest = start, stop, order, form, nest
        self.kwonly = (0, 0)
        self.decoys = []


# ---------------------------------------------------------------------------
# Cuts. Each names nodes of the original unit; `apply` finds their copies and
# returns whether the cut was made.

def fallback_with(call, body):
    return ast.With(items=[ast.withitem(context_expr=call, optional_vars=ast.Name(id=FALLBACK, ctx=ast.Store()))],
                    body=body)


class BlockCut:
    kind = BLOCK

    def __init__(self, items, run, before, pieces, variant, junk=()):
        self.items, self.run, self.before, self.pieces, self.variant = items, run, before, pieces, variant
        self.junk = junk  # decoys for the default body of a filled `with velmora_hole(h) as velmora_fallback:`

    def apply(self, app):
        forest = app.forest
        place = app.statement_run(self.items, self.run, self.before)
        if place is None:
            return False
        items, owner, run, start = place
        hole = forest.new_hole(BLOCK, self.variant)
        if not run:
            hole.flags.append("no statements cut" if items else "into an empty statement list")
        call = forest.hole_call(hole)
        filled = None if self.variant == "unfilled" else hole
        if self.variant == "unfilled" and not run:
            # The default body is a hole whose fills stand for nothing: the
            # block leaves nothing behind, not even a `pass`.
            filled = forest.new_hole(BLOCK, "statement")
            filled.flags.append("the default body of an unfilled hole")
            marker = fallback_with(call, [ast.Expr(value=forest.hole_call(filled))])
            filled.marker = marker.body[0]
        elif self.variant == "unfilled":
            marker = fallback_with(call, run)
        elif self.variant == "fallback":
            marker = fallback_with(call, forest.decoy_statements(self.junk) or [ast.Pass()])
        else:
            marker = ast.Expr(value=call)
        hole.marker = forest.new(marker, moved=run)
        items[start:start + len(run)] = [marker]
        forest.attach(*owner)
        if filled is not None:
            for piece in self.pieces:
                filled.fills.append(forest.add_template("block", run[piece.start:piece.stop], piece.decoys))
                filled.orders.append(piece.order)
        return True


class ExpressionCut:
    kind = EXPRESSION

    def __init__(self, node, decoys=()):
        self.node, self.decoys = node, decoys

    def apply(self, app):
        forest = app.forest
        node = app.mapped(self.node)
        place = node is not None and forest.locate(node)
        if not place or not expression_hole_site(place[1], node):
            return False
        steps = place[1]
        if app.limited(EXPRESSION, steps):
            return False
        owner, field, index = steps[-1]
        hole = forest.new_hole(EXPRESSION, kind_of(owner) + "." + field)
        call = forest.new(forest.hole_call(hole))
        hole.marker = call
        if index is None:
            setattr(owner, field, call)
        else:
            getattr(owner, field)[index] = call
        forest.attach(owner, field)
        statement = forest.new(ast.Expr(value=node), moved=(node,))
        hole.fills.append(forest.add_template("expression", [statement], self.decoys))
        hole.orders.append(0)
        return True


class ArgumentsCut:
    """A run of a call's arguments or keywords, or of a display's elements or
    entries, replaced by one variadic hole."""

    def __init__(self, container, field, run, before, pieces):
        self.container, self.field, self.run, self.before, self.pieces = container, field, run, before, pieces
        self.kind = NAMED if field in ("keywords", "values") else POSITIONAL

    def apply(self, app):
        forest = app.forest
        container = app.mapped(self.container)
        place = container is not None and forest.locate(container)
        found = app.mapped_run(self.run, self.before)
        if not place or found is None or not walked(place[1]):
            return False
        if app.limited(self.kind, place[1] + [(container, self.field, 0)]):
            return False
        run, before = found
        items = getattr(container, self.field)
        start = run_position(items, run, before)
        if start is None:
            return False
        keys = container.keys[start:start + len(run)] if self.field == "values" else None
        if not all(piece_fits(self.field, run, piece) for piece in self.pieces):
            return False
        hole = forest.new_hole(self.kind, describe_container(container, self.field))
        items[start:start + len(run)] = [variadic_marker(forest, hole, self.field)]
        forest.attach(container, self.field)
        if keys is not None:
            container.keys[start:start + len(run)] = [None]
            forest.attach(container, "keys")
        fill_variadic(forest, hole, self.field, run, keys, self.pieces)
        return True


def describe_container(container, field):
    if isinstance(container, ast.Call):
        return "call " + field
    return kind_of(container).lower() + " display"


def variadic_marker(forest, hole, field, form=""):
    """The marker of a variadic hole among the items of `field` (in a fill of
    `form`, for a hole in a fill), and the hole's kind from it."""
    call = forest.hole_call(hole)
    if field == "keywords" and form != "dict":
        marker = ast.keyword(arg=None, value=call)
    elif field in ("keywords", "values") and form != "funcargs":
        marker = call  # a `**` entry of a dict display
    else:
        marker = ast.Starred(value=call, ctx=ast.Load())
    hole.kind = POSITIONAL if isinstance(marker, ast.Starred) else NAMED
    hole.marker = forest.new(marker)
    return marker


def piece_fits(field, run, piece):
    """Whether a piece can be written in its form, and its nested pieces in theirs."""
    items = run[piece.start:piece.stop]
    if piece.form == "expression" and (len(items) != 1 or isinstance(items[0], ast.Starred)):
        return False
    if field == "keywords":
        if piece.form == "dict" and any(item.arg is None for item in items):
            return False  # a dict display fill of keywords cannot unpack
        if piece.form == "funcargs" and any(item.arg == "_" for item in items):
            return False  # velmora_funcargs reserves the keyword `_`
    if piece.nest:
        start, stop, pieces = piece.nest
        return all(piece_fits(field, items[start:stop], inner) for inner in pieces)
    return True


def fill_variadic(forest, hole, field, run, keys, pieces):
    """One fill template per piece; a piece's own hole takes part of its items,
    and its pieces become fills of that hole."""
    for piece in pieces:
        items = run[piece.start:piece.stop]
        piece_keys = keys[piece.start:piece.stop] if keys is not None else None
        marker = nested = None
        if piece.nest:
            start, stop, inner = piece.nest
            nested = forest.new_hole(hole.kind, "in its fill's own items")
            marker = variadic_marker(forest, nested, field, piece.form)
            nested_items, items = items[start:stop], items[:start] + [marker] + items[stop:]
            if piece_keys is not None:
                nested_keys, piece_keys = piece_keys[start:stop], piece_keys[:start] + [None] + piece_keys[stop:]
        payload = variadic_payload(field, items, piece_keys, piece.form, marker)
        statement = forest.new(ast.Expr(value=payload), moved=[item for item in items if item is not marker])
        hole.fills.append(forest.add_template(piece.form, [statement], piece.decoys))
        hole.orders.append(piece.order)
        if nested:
            fill_variadic(forest, nested, field, nested_items, nested_keys if keys is not None else None, inner)


def funcargs_call(args, keywords):
    return ast.Call(func=ast.Name(id=FUNCARGS, ctx=ast.Load()), args=args, keywords=keywords)


def variadic_payload(field, items, keys, form, marker):
    """The expression of one fill: a velmora_funcargs call, a dict display or one
    expression; `marker`, when set, is among the items."""
    if form == "expression":
        return items[0]
    if field == "keywords":
        if form == "dict":
            return ast.Dict(keys=[None if item is marker else ast.Constant(value=item.arg) for item in items],
                            values=[item if item is marker else item.value for item in items])
        return funcargs_call([], items)
    if field == "values":
        if form == "dict":
            return ast.Dict(keys=list(keys), values=items)
        return funcargs_call([item if item is marker else ast.Dict(keys=[key], values=[item])
                              for key, item in zip(keys, items)], [])
    return funcargs_call(items, [])


class ClauseCut:
    kind = CLAUSE

    def __init__(self, clauses, orders, decoys, inner):
        self.clauses, self.orders = clauses, orders
        self.decoys = decoys  # per clause: before its production
        self.inner = inner    # per clause: metadata markers in the production's body, which drops them

    def apply(self, app):
        forest = app.forest
        clauses = [app.mapped(node) for node in self.clauses]
        place = clauses[0] is not None and forest.locate(clauses[0])
        if not place or None in clauses:
            return False
        owner, field, index = place[1][-1]
        if not (isinstance(owner, ast.If) and field == "orelse" and index == 0):
            return False
        for clause, following in zip(clauses, clauses[1:]):
            if len(clause.orelse) != 1 or clause.orelse[0] is not following:
                return False
        last = clauses[-1]
        hole = forest.new_hole(CLAUSE, "%d clause%s" % (len(clauses), "s" * (len(clauses) > 1)))
        if last.orelse:
            hole.flags.append("keeps an else part")
        placeholder = ast.If(test=forest.hole_call(hole, ELIF), body=[ast.Pass()], orelse=last.orelse)
        hole.marker = forest.new(placeholder, moved=last.orelse)
        owner.orelse[0] = placeholder
        forest.attach(owner, "orelse")
        for clause, decoys, inner in zip(clauses, self.decoys, self.inner):
            clause.orelse = []
            forest.attach(clause, "orelse")
            production = ast.FunctionDef(name=ELIF, args=no_arguments(), body=forest.decoy_statements(inner) + [clause],
                                         decorator_list=[], returns=None, type_params=[])
            production = forest.new(production, moved=production.body)
            hole.fills.append(forest.add_template("elif", [production], decoys))
        hole.orders.extend(self.orders)
        return True


def no_arguments():
    return ast.arguments(posonlyargs=[], args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None,
                         defaults=[])


class ParametersCut:
    """A run of a def's parameters replaced by a parameter hole. A hole among
    positional parameters may also send the `*` parameter, a tail of the
    keyword-only ones and the `**` parameter into its productions: `vararg` and
    `kwarg` name the production (1-based, 0 for none), a piece's `kwonly` its
    range of `kwonly`."""
    kind = PARAMETERS

    def __init__(self, function, field, run, before, kwonly, vararg, kwarg, pieces, posonly_form):
        self.function, self.field, self.run, self.before = function, field, run, before
        self.kwonly, self.vararg, self.kwarg = kwonly, vararg, kwarg
        self.pieces, self.posonly_form = pieces, posonly_form

    def apply(self, app):
        forest = app.forest
        function = app.mapped(self.function)
        found = app.mapped_run(self.run, self.before)
        moved_kwonly = [app.mapped(node) for node in self.kwonly]
        if function is None or found is None or None in moved_kwonly or not forest.locate(function):
            return False
        steps = forest.locate(function)[1] + [(function, "args", None), (function.args, self.field, 0)]
        if app.limited(PARAMETERS, steps):
            return False
        run, before = found
        arguments = function.args
        start = run_position(getattr(arguments, self.field), run, before)
        tail = bool(moved_kwonly or self.vararg or self.kwarg)
        if start is None or (tail and id(function) in app.tail_moved):
            return False
        kwonly = list(zip(arguments.kwonlyargs, arguments.kw_defaults))
        if moved_kwonly and any(a is not b for a, b in zip(arguments.kwonlyargs[-len(moved_kwonly):],
                                                             moved_kwonly)):
            return False
        if (self.vararg and arguments.vararg is None) or (self.kwarg and arguments.kwarg is None):
            return False
        if tail:
            app.tail_moved.add(id(function))
        hole = forest.new_hole(PARAMETERS, ("lambda " if isinstance(function, ast.Lambda) else "") + self.field)
        hole.flags += [flag for flag, present in (
            ("* moved", self.vararg), ("** moved", self.kwarg), ("keyword-only tail moved", moved_kwonly),
            ("positional-only fills", self.posonly_form), ("no parameters cut", not run)) if present]
        marker = ast.arg(arg="_", annotation=None)
        hole.names.append(marker)
        hole.marker = marker
        positional = parameters_with_defaults(arguments)
        posonly = len(arguments.posonlyargs)
        moved = kwonly[len(kwonly) - len(moved_kwonly):]
        if self.field == "kwonlyargs":
            taken = kwonly[start:start + len(run)]
            kwonly[start:start + len(run)] = [(marker, None)]
        else:
            at = start + (posonly if self.field == "args" else 0)
            taken = positional[at:at + len(run)]
            needs_default = any(default is not None for _, default in positional[:at])
            positional[at:at + len(run)] = [(marker, ast.Constant(value=None) if needs_default else None)]
            if needs_default:
                hole.flags.append("hole has a default")
            if self.field == "posonlyargs":
                posonly += 1 - len(run)
            kwonly = kwonly[:len(kwonly) - len(moved)]
        function.args = build_arguments(positional, posonly, None if self.vararg else arguments.vararg, kwonly,
                                        None if self.kwarg else arguments.kwarg)
        forest.new(function.args)
        forest.attach(function, "args")
        for number, piece in enumerate(self.pieces, 1):
            pairs = taken[piece.start:piece.stop]
            if self.field == "kwonlyargs":
                production = build_arguments([], 0, None, pairs, None)
            else:
                production = build_arguments(pairs, len(pairs) if self.posonly_form else 0,
                                             arguments.vararg if self.vararg == number else None,
                                             moved[piece.kwonly[0]:piece.kwonly[1]],
                                             arguments.kwarg if self.kwarg == number else None)
            definition = ast.FunctionDef(name=PARAMS, args=production, body=[ast.Pass()], decorator_list=[],
                                         returns=None, type_params=[])
            hole.fills.append(forest.add_template("params", [forest.new(definition)], piece.decoys))
            hole.orders.append(piece.order)
        return True


def parameters_with_defaults(arguments):
    """(parameter, default or None) of the positional parameters, in order."""
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    return list(zip(positional, defaults))


def build_arguments(positional, posonly, vararg, kwonly, kwarg):
    defaults = [default for _, default in positional]
    first = next((i for i, default in enumerate(defaults) if default is not None), len(defaults))
    assert None not in defaults[first:], "a parameter without default after one with a default"
    return ast.arguments(posonlyargs=[arg for arg, _ in positional[:posonly]],
                         args=[arg for arg, _ in positional[posonly:]], vararg=vararg,
                         kwonlyargs=[arg for arg, _ in kwonly], kw_defaults=[default for _, default in kwonly],
                         kwarg=kwarg, defaults=defaults[first:])


class DecoyInsertion:
    """A metadata marker statement (`velmora_import(d)` or `velmora_export(d)`)
    put into a statement list; marker lowering takes it out again. Made after
    every cut, so that it splits no run a cut takes."""
    kind = DECOY

    def __init__(self, items, before, callee, name):
        self.items, self.before, self.callee, self.name = items, before, callee, name

    def apply(self, app):
        forest = app.forest
        place = app.statement_run(self.items, [], self.before)
        if place is None:
            return False
        items, owner, _, start = place
        items[start:start] = forest.decoy_statements([("metadata", self.callee, self.name)])
        forest.attach(*owner)
        return True


class RefWrap:
    """A name or attribute chain written as the marker call that literal-ref
    lowering turns back into it: `velmora_ref("a.b")`, `x.velmora_ref("b.c")`,
    `velmora_pass(a)`, under the sentinel attribute `_` or `velmora_v` in a
    store or delete position. Made after every cut, where it then stands."""
    kind = REFERENCE

    def __init__(self, node, form, split, sentinel):
        self.node, self.form, self.split, self.sentinel = node, form, split, sentinel

    def apply(self, app):
        forest = app.forest
        node = app.mapped(self.node)
        place = node is not None and forest.locate(node)
        if not place or not lowered(place[1]):
            return False
        owner, field, index = place[1][-1]
        if (kind_of(owner), field) in (("NamedExpr", "target"), ("AnnAssign", "target")):
            return False  # the first must be a name; the second would lose `simple`
        if self.form == "name" and app.limited(REFERENCE, place[1]):
            return False
        chain = dotted_chain(node)
        if self.form == "receiver":
            if not isinstance(node, ast.Attribute):
                return False
            receiver, names = node, []
            while len(names) < self.split and isinstance(receiver, ast.Attribute):
                names.insert(0, receiver.attr)
                receiver = receiver.value
            if len(names) < self.split or not all(ref_segment(name) for name in names):
                return False
            call = ast.Call(func=ast.Attribute(value=receiver, attr=REF, ctx=ast.Load()),
                            args=[ast.Constant(value=".".join(names))], keywords=[])
            moved = [receiver]
        elif self.form == "name":
            if not chain or isinstance(owner, ast.Expr):
                return False  # a `velmora_ref(...)` statement is refused by the language
            call, moved = ast.Call(func=ast.Name(id=REF, ctx=ast.Load()),
                                   args=[ast.Constant(value=".".join(chain))], keywords=[]), []
        else:
            if not isinstance(node, ast.Name) or isinstance(owner, ast.Expr):
                return False  # a `velmora_pass(x)` statement is taken out, not unwrapped
            call, moved = ast.Call(func=ast.Name(id=PASS, ctx=ast.Load()),
                                   args=[ast.Name(id=node.id, ctx=ast.Load())], keywords=[]), []
        replacement = call
        if not isinstance(node.ctx, ast.Load):
            replacement = ast.Attribute(value=call, attr=self.sentinel, ctx=node.ctx)
        if index is None:
            setattr(owner, field, replacement)
        else:
            getattr(owner, field)[index] = replacement
        forest.new(replacement, moved=moved)
        forest.attach(owner, field)
        return True


class IdentifierMark:
    """Identifiers of the unit spelled with the suffix "__velmora_arg__": each
    template holding one gets an identifier overlay binding its stem to itself,
    and the rename pass takes the suffix off again. Made after every cut and
    reference, where the identifiers then stand."""
    kind = IDENTIFIER

    def __init__(self, name, nodes):
        self.name, self.nodes = name, nodes

    def apply(self, app):
        made = False
        for node in self.nodes:
            copied = app.mapped(node)
            place = copied is not None and app.forest.locate(copied)
            field = place and identifier_slot(copied, place[1])
            if field and getattr(copied, field) == self.name:
                setattr(copied, field, self.name + ARG_SUFFIX)
                made = True
        return made


def suffixed_stems(module):
    """The stems of the identifiers of a template that carry "__velmora_arg__"."""
    stems = set()
    for node in ast.walk(module):
        for field in ("id", "arg", "name"):
            value = getattr(node, field, None)
            if isinstance(value, str) and value.endswith(ARG_SUFFIX) and isinstance(node, (
                    ast.Name, ast.arg, ast.keyword, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                stems.add(value[:-len(ARG_SUFFIX)])
    return sorted(stems)


# ---------------------------------------------------------------------------
# Applying a plan.

class Cutting:
    """A plan applied: the templates (kind, source) and the holes, each with its
    name, the template holding it and its fills; `identifiers`, the template and
    stem of each identifier overlay to make."""

    def __init__(self, templates, holes, made, limitations, identifiers=()):
        self.templates = templates
        self.holes = holes
        self.made = made               # the cuts of the plan that were made
        self.limitations = limitations  # limitation -> cuts left out for it
        self.identifiers = list(identifiers)


class TemplateNotRoundTripping(Exception):
    """A template whose source, written by ast.unparse, parses to another tree."""


def apply_plan(unit, plan, avoided, local_names=False, verify=False):
    """Applies a plan to a copy of the unit. Hole names are h0, h1, ... over the
    whole cutting, or per template with `local_names`. With `verify`, a template
    whose source does not parse back to it raises TemplateNotRoundTripping."""
    plan = list(plan)
    taken_back = {}
    while True:
        app = Application(unit, avoided)
        made = [cut for cut in plan if app.apply(cut)]
        blocked = app.blocked()
        if blocked is None:
            break
        plan.remove(blocked[0])
        taken_back[blocked[1]] = taken_back.get(blocked[1], 0) + 1
    limitations = dict(app.limitations)
    for limitation, count in taken_back.items():
        limitations[limitation] = limitations.get(limitation, 0) + count
    forest = app.forest
    counts = {}
    for hole in forest.holes:
        hole.target, steps = forest.locate(hole.marker)
        if any(isinstance(owner, ast.If) and field == "orelse" and is_elif_placeholder(owner)
               for owner, field, _ in steps):
            hole.flags.append("in the else part of an elif placeholder")
        number = counts[hole.target] = counts.get(hole.target, -1) + 1
        hole.name = "h%d" % (number if local_names else hole.number)
        for spelled in hole.names:
            if isinstance(spelled, ast.arg):
                spelled.arg = hole.name + PARAM_HOLE_SUFFIX
            else:
                spelled.id = hole.name
    templates = []
    identifiers = []
    for index, template in enumerate(forest.templates):
        source = ast.unparse(ast.fix_missing_locations(template.module))
        if verify and ast.dump(ast.parse(source)) != ast.dump(template.module):
            raise TemplateNotRoundTripping(source)
        templates.append((template.kind, source))
        identifiers += [(index, stem) for stem in suffixed_stems(template.module)]
    return Cutting(templates, forest.holes, made, limitations, identifiers)
