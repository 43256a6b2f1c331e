"""Compositions of several templates for the hygiene fuzz (hygiene_fuzz.py
`--compositions N --splices N`).

A composition is a root template with block holes (`velmora_hole(h)`
statements, and default blocks `with velmora_hole(h) as velmora_fallback:`
left unfilled or filled) at module level, in def and class bodies and inside
blocks, each filled by one or several children, which may have holes of
their own filled by grandchildren. The code is made of the fuzz's
constructs; a child may hold `velmora_pyimport(module=json, as_=NAME)`
(opening its block, as registration asks) beside its own bindings, `del`s,
`for` targets and reads of NAME, the root may hold it too.

What a composition must do is what the code it stands for does: the root,
with each hole replaced by what fills it, as written (an unfilled default
block by its body), and each marker replaced by the import it stands for,
where it stands. Hygiene decides each scope of that code as one code,
whichever template a line came from, so the judge (hygiene_judge.py) reads
that code, with a verdict for each scope that holds a managed import. The
composition and that code run side by side as the fuzz runs a template and
its own code, later code called where the code stops or waits; they must
give the same reads and end, NAME must be the json module at the end
wherever a module-level managed import ran, or the composition be refused
where the judge finds a refusal at the line it names: a refusal names
"line N of template `template:<key>`" (the assembly places templates of
more than one key), mapped back to the lines of the code it stands for.

A splice case fills an expression, parameter, call-argument or elif hole
with a child that holds a managed import at its top level: the child's
import has no place there, so the composition must be refused, naming the
child's import line in the child's template.
"""

import ast
import collections
import random
import re

from hygiene_compare import refusal_kind, refusal_place
from hygiene_cuts import template_key
from hygiene_fuzz import (MARKER, Generator, declared_outcome, fault_kind, indent, missed_outcome, reduce_statements,
                          refusal_outcome, run_difference, template_of, without_prelude)
from hygiene_judge import READ_KINDS, declaring_holders, is_marker, judges, own_code, statements_of

BLOCK = "velmora.operation.splice_body_at_marker"
HOLE = re.compile(r"velmora_hole\((\w+)\)")
DEFAULT = re.compile(r"with velmora_hole\((\w+)\) as velmora_fallback:")
CONTEXTS = {"module": 4, "def": 2, "class": 1}  # where a hole stands, by weight


class Piece:
    """One template of a composition: its code (the root's without the
    prelude) and, for each of its block holes, the pieces that fill it, in
    their order."""

    def __init__(self, tree, root=False, context="module"):
        self.tree, self.root = tree, root
        self.context = context  # the scope its code lands in: "module", "def" or "class"
        self.fills = {}  # hole -> [Piece]

    def source(self, name):
        code = ast.unparse(self.tree) + "\n"
        return template_of(name, code) if self.root else code

    def pieces(self):
        yield self
        for children in self.fills.values():
            for child in children:
                yield from child.pieces()


def stands_for(piece, name):
    """The code the composition of `piece` stands for, markers kept (the
    judge and the fuzz read them as their imports): [(line, (template key,
    line in that template))]."""
    source = piece.source(name)
    key = template_key(source)
    lines = source.splitlines()
    found = []
    index = 0
    while index < len(lines):
        line = lines[index]
        text = line.lstrip()
        margin = line[:len(line) - len(text)]
        hole = HOLE.fullmatch(text) or DEFAULT.fullmatch(text)
        if hole is None:
            found.append((line, (key, index + 1)))
            index += 1
            continue
        end = index + 1
        if text.startswith("with "):  # its body: the lines indented below it
            while end < len(lines) and (not lines[end].strip() or lines[end].startswith(margin + " ")):
                end += 1
        children = piece.fills.get(hole.group(1))
        if children:
            for child in children:
                found += [(margin + inner if inner else inner, origin) for inner, origin in stands_for(child, name)]
        elif end > index + 1:  # an unfilled default block: its body as plain statements
            found += [(margin + lines[at][len(margin) + 4:], (key, at + 1)) for at in range(index + 1, end)]
        else:
            found.append((line, (key, index + 1)))  # an unfilled hole stays its marker call
        index = end
    return found


def own_code_marked(template, name):
    """The code the composition stands for, with each marker replaced by its
    import; one at the module's level also notes that it ran."""
    lines = own_code(template).splitlines(keepends=True)
    managed = f"import json as {name}"
    for statement in statements_of(ast.parse(template).body):
        if is_marker(statement):
            at = statement.lineno - 1
            lines[at] = lines[at].replace(managed, managed + "; globals().setdefault('_ran', []).append(1)", 1)
    return "".join(lines)


def assemble(Assembly, root, name):
    assembly = Assembly()

    def place(piece, occurrence):
        for hole, children in piece.fills.items():
            for order, child in enumerate(children):
                place(child, assembly.fill(BLOCK, occurrence, hole, child.source(name), order))

    place(root, assembly.place(root.source(name)))
    return assembly


def check_composition(Assembly, name, root):
    """(outcome, detail) as the fuzz's `check` gives them, for a composition."""
    lines = stands_for(root, name)
    template = "".join(line + "\n" for line, _ in lines)
    try:
        compiled = compile(own_code_marked(template, name), "<composed>", "exec")
    except SyntaxError:
        return "skip", None
    keys = {template_key(piece.source(name)) for piece in root.pieces()}
    try:
        composed = ast.unparse(assemble(Assembly, root, name).materialize())
    except ValueError as error:
        return refusal_outcome(error, lambda message: needless_refusal(template, name, message, lines, len(keys) > 1))
    # Where the code ends with the name bound, by the managed import or by
    # its own binding (which moves), a module-level managed import that ran
    # keeps the name (where the code deleted it, either may have gone).
    shown = without_prelude(composed)
    differs = run_difference(compiled, composed, name, lambda own: own.get("_ran") and name in own,
                             f"the composition:\n{shown}")
    if differs:
        return differs
    missed = sorted({found for judge in judges(template, name) for found in judge.needing_refusal()})
    classes = [line for line, kind, _ in missed if kind == "class-binds"]
    if classes:  # whatever the run showed: a class's names are its attributes
        kind = "a class body that binds the name beside its managed import composed"
        return "runs otherwise", (kind, f"{kind} (line {classes[0]}, {place(lines, classes[0])})\n{shown}")
    declared = declared_outcome(ast.parse(template), name, shown, lambda line: f"line {line} ({place(lines, line)})")
    if declared:
        return declared
    return missed_outcome(missed, shown, lambda line: f"line {line} ({place(lines, line)})")


def place(lines, line):
    key, at = lines[line - 1][1]
    return f"line {at} of {key}"


def needless_refusal(template, name, message, lines, several):
    """Why no judge of the code the composition stands for finds the refusal
    `message` at the line it names (mapped back to that code), or None."""
    at, key = refusal_place(message)
    if several and at is not None and key is None:
        return "the refusal names no template, though the assembly places several"
    kind = refusal_kind(message)
    if kind not in (*READ_KINDS, "del-managed", "class-binds", "declaration"):
        return None if kind != "other" else "a refusal of no known kind"
    candidates = [number for number, (_, origin) in enumerate(lines, 1) if origin[1] == at and key in (None, origin[0])]
    if not candidates:
        return f"no line {at} of {key or 'a template'} stands in the code the composition stands for"
    if kind == "declaration":
        return None if set(declaring_holders(ast.parse(template), name)) & set(candidates) else \
            "no def or class that holds the managed import declares the name there"
    whys = []
    for judge in judges(template, name):
        for line in candidates:
            justified, why = judge.justifies(kind, line)
            if justified:
                return None
            whys.append(f"{why} (line {line} of the code)")
    return "; ".join(dict.fromkeys(whys))


# ---------------------------------------------------------------- making compositions


def is_hole(statement):
    """A block hole's statement: `velmora_hole(h)`, or a default block."""
    if isinstance(statement, ast.Expr):
        return HOLE.fullmatch(ast.unparse(statement)) is not None
    return isinstance(statement, ast.With) and len(statement.items) == 1 and \
        DEFAULT.fullmatch(f"with {ast.unparse(statement.items[0])}:") is not None


def hole_name(statement):
    return HOLE.search(ast.unparse(statement if isinstance(statement, ast.Expr) else statement.items[0])).group(1)


def hole_sites(tree, context="module"):
    """Where a block hole may stand in a template whose code lands in
    `context`: (statement list, first index, context: "module", "def" or
    "class", whether the list is the scope's own, weight), after a marker
    that opens the list and after `global` declarations, never inside a
    default block. A scope that declares names `global` or `nonlocal` weighs
    little: a managed import there is refused whatever the rest does."""
    sites = []

    def visit(block, context, top, weight):
        first = 1 if block and is_marker(block[0]) else 0
        for index, statement in enumerate(block):
            if isinstance(statement, (ast.Global, ast.Nonlocal)):
                first = max(first, index + 1)
        sites.append((block, first, context, top, weight))
        for statement in block:
            if is_hole(statement):
                continue
            inner, inner_top, inner_weight = context, False, weight
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                inner = "class" if isinstance(statement, ast.ClassDef) else "def"
                inner_top, inner_weight = True, CONTEXTS[inner]
                if any(isinstance(inner_statement, (ast.Global, ast.Nonlocal))
                       for inner_statement in statements_of(statement.body)):
                    inner_weight *= 0.15
            for field in ("body", "orelse", "finalbody"):
                nested = getattr(statement, field, None)
                if isinstance(nested, list) and nested and isinstance(nested[0], ast.stmt):
                    visit(nested, inner, inner_top and field == "body", inner_weight)
            for handler in [*getattr(statement, "handlers", []), *getattr(statement, "cases", [])]:
                visit(handler.body, inner, False, inner_weight)

    visit(tree.body, context, True, CONTEXTS[context])
    return sites


class Composer:
    """Random compositions of one name, from the fuzz's generator (whose
    fresh names run on through all the templates of a composition)."""

    def __init__(self, rng, name):
        self.rng, self.name = rng, name
        self.generator = Generator(rng, name)
        self.hits = set()
        self.holes = 0

    def composition(self):
        rng, n = self.rng, self.name
        code = self.generator.module_code((1, 3), 2)  # smaller than a single template: children add to it
        # Scopes for holes to stand in: a def the epilogue calls, a class body.
        if rng.random() < 0.4:
            code += f"def _e_held():\n    pass\n    r.append(_call({n}))\n    return _call({n})\n"
        if rng.random() < 0.2:
            code += f"class _K_held:\n    pass\n    r.append(_call({n}))\n"
        if rng.random() < 0.7:
            code = self.generator.place_marker(code)
            self.hits.add("the root holds the managed import")
        root = Piece(ast.parse(code), root=True)
        self.add_holes(root, 0, rng.randint(1, 3))
        return root

    def add_holes(self, piece, depth, count):
        rng = self.rng
        sites = hole_sites(piece.tree, piece.context)
        weights = [weight for *_, weight in sites]
        for _ in range(count):
            block, first, context, top, _ = rng.choices(sites, weights)[0]
            hole = f"h{self.holes}"
            self.holes += 1
            self.hits.add(f"hole in a {context} body" if context != "module" else "hole at module level")
            if not top:
                self.hits.add("hole inside a block")
            default = rng.random() < 0.25
            if default:
                body = self.code(context, 1)
                statement = ast.parse(f"with velmora_hole({hole}) as velmora_fallback:\n{indent(body)}").body[0]
            else:
                statement = ast.parse(f"velmora_hole({hole})").body[0]
            block.insert(rng.randint(first, len(block)), statement)
            if default and rng.random() < 0.5:
                self.hits.add("default block left unfilled")
                continue  # its body stands there
            if default:
                self.hits.add("default block filled")
            count = rng.choices([1, 2, 3], [6, 3, 1])[0]
            if count > 1:
                self.hits.add("several children in one hole")
            if depth:
                self.hits.add("grandchildren")
            piece.fills[hole] = [self.child(context, depth + 1) for _ in range(count)]

    def code(self, context, depth):
        """Statements for a template's top level that lands in `context`."""
        generator = self.generator
        saved = generator.in_class, generator.in_def
        generator.in_class, generator.in_def = int(context == "class"), int(context == "def")
        code = generator.block(depth, False)
        generator.in_class, generator.in_def = saved
        return code

    def child(self, context, depth):
        rng = self.rng
        code = self.code(context, rng.choice([1, 2]))
        shape = rng.random()
        if shape < 0.25:
            # Its own code changes what the name holds after a managed import
            # before it (the root's, a sibling's), then its own managed
            # import opens a block.
            self.hits.add("a child's del, for target or binding before its managed import")
            inner = MARKER.format(self.name) + "\n" + self.code(context, 1)
            code = f"{self.between()}\nif {self.generator.condition()}:\n{indent(inner)}\n{code}"
        elif shape < 0.75:
            code = self.generator.place_marker(code)
        if "velmora_pyimport" in code:
            self.hits.add("a child holds the managed import")
        piece = Piece(ast.parse(code), context=context)
        if depth < 3 and rng.random() < 0.3:
            self.add_holes(piece, depth, rng.randint(1, 2))
        return piece

    def between(self):
        """Code that changes what the name holds: a `del`, a `for` target, an
        own binding, a def of the name, a binding made from what it holds."""
        n = self.name
        return self.rng.choice([
            f"try:\n    del {n}\nexcept NameError:\n    pass",
            f"for {n} in (lambda s: 'own',):\n    pass",
            f"{n} = lambda s: 'own'",
            f"def {n}(s):\n    return 'def'",
            f"try:\n    {n} = _wrap({n})\nexcept NameError:\n    pass",
        ])


# ---------------------------------------------------------------- shrinking and showing


def shrink_composition(Assembly, name, root, kind):
    """The composition cut down while it keeps its `kind` of fault: a child
    left out (with its hole, where nothing else fills it and it has no
    default), then statements of any template as the fuzz cuts them."""

    def keeps():
        try:
            outcome, detail = check_composition(Assembly, name, root)
        except Exception:  # a cut the engine takes otherwise: not the fault being shrunk
            return False
        return outcome != "skip" and fault_kind(outcome, detail) == kind

    cut = True
    while cut:
        cut = False
        for piece in list(root.pieces()):
            for hole in list(piece.fills):
                children = piece.fills[hole]
                for index in reversed(range(len(children))):
                    kept = children.pop(index)
                    undo = None if children else drop_hole(piece, hole)
                    if keeps():
                        cut = True
                        continue
                    if undo:
                        undo()
                    children.insert(index, kept)
                    piece.fills[hole] = children
        for piece in list(root.pieces()):
            cut |= reduce_statements(piece.tree, keeps, is_hole)
    return root


def drop_hole(piece, hole):
    """Takes out the fills of `hole`, and its statement unless it is a
    default block (whose body then stands); a function that puts the
    statement back."""
    del piece.fills[hole]
    for node in ast.walk(piece.tree):
        for field in ("body", "orelse", "finalbody"):
            block = getattr(node, field, None)
            for index, statement in enumerate(block if isinstance(block, list) else []):
                if isinstance(statement, ast.Expr) and is_hole(statement) and hole_name(statement) == hole:
                    emptied = len(block) == 1
                    block[index:index + 1] = [ast.Pass()] if emptied else []
                    return lambda: block.__setitem__(slice(index, index + emptied), [statement])
    return None


def shown(root, name):
    """The templates of a composition, each with its key and where it stands."""
    parts = []

    def visit(piece, label):
        parts.append(f"{label} ({template_key(piece.source(name))}):\n{indent(ast.unparse(piece.tree))}")
        for hole, children in piece.fills.items():
            for order, child in enumerate(children):
                visit(child, f"{label} / `{hole}` #{order + 1}")

    visit(root, "root")
    code = "".join(line + "\n" for line, _ in stands_for(root, name))
    return ("\n".join(parts) + "\nthe code it stands for (markers as written, without the prelude):\n"
            + indent(without_prelude(code)))


# ---------------------------------------------------------------- splices where no statement stands


EXPRESSION = "velmora.operation.replace_expression"
PARAMETERS = "velmora.operation.splice_parameters"
CALL_ARGUMENTS = "velmora.operation.splice_call_arguments"
CLAUSE = "velmora.operation.append_clause"

# (hole kind, operation, the root's code with hole `v`, a production reading the name)
SPLICES = [
    ("expression", EXPRESSION, "def _e_splice():\n    return velmora_hole(v)\n", "_call({})\n"),
    ("call arguments", CALL_ARGUMENTS, "def _e_splice():\n    return _call(*velmora_hole(v))\n",
     "velmora_funcargs({})\n"),
    ("parameters", PARAMETERS, "def _e_splice(v__velmora_param_hole__):\n    return 0\n",
     "def velmora_params(p={}):\n    pass\n"),
    ("elif", CLAUSE, "if _size(r) > 9:\n    pass\nelif velmora_elif(v):\n    pass\n",
     "def velmora_elif():\n    if _call({}):\n        r.append(1)\n"),
]


def splice_case(rng):
    """(hole kind, operation, root template, child template, the child's marker lines)."""
    kind, operation, root, production = rng.choice(SPLICES)
    name = rng.choice(["len", "codec"])
    root = ("" if rng.random() < 0.5 else MARKER.format(name) + "\n") + root
    # A docstring would be a second expression of an expression production.
    child = ['"""A production."""'] if kind in ("parameters", "elif") and rng.random() < 0.4 else []
    if rng.random() < 0.3:
        child.append("velmora_pyimport(module=os)")
    child.append(MARKER.format(name))
    lines = [number for number, line in enumerate(child, 1) if line.startswith("velmora_pyimport")]
    return kind, operation, template_of(name, root), "\n".join(child) + "\n" + production.format(name), lines


def check_splice(Assembly, case):
    """"refused" (naming the child's import line and template), "refused
    otherwise", "composed" (the child's import lost) or "fault"; the detail."""
    kind, operation, root, child, lines = case
    try:
        assembly = Assembly()
        assembly.fill(operation, assembly.place(root), "v", child)
        composed = assembly.source()
    except ValueError as error:
        message = str(error)
        key = template_key(child)
        if "native schema error" in message and any(f"line {line} of template `{key}`" in message for line in lines):
            return "refused", message
        return "refused otherwise", f"{message} (the child's import is at line {lines[0]} of template `{key}`)"
    except Exception as error:
        return "fault", f"{type(error).__name__}: {error}"
    return "composed", f"the composition:\n{without_prelude(composed)}"


# ---------------------------------------------------------------- the run


def checked_composition(Assembly, case):
    _, name, root, _ = case
    try:
        return check_composition(Assembly, name, root)
    except Exception as error:
        return "fault", f"{type(error).__name__}: {error}"


def run_all(args, Assembly, checked, report):
    """Checks `args.compositions` compositions and `args.splices` splice
    cases, prints faults (shrunk) and summaries; the number of faults."""
    import functools  # noqa: PLC0415

    rng = random.Random(f"compositions {args.seed}")
    cases = []
    for index in range(args.compositions):
        name = rng.choice(["len", "codec"])
        composer = Composer(rng, name)
        root = composer.composition()
        cases.append((index, name, root, composer.hits | composer.generator.hits))

    def shrunk(name, root, kind):
        shrunk = shrink_composition(Assembly, name, root, kind)
        text = check_composition(Assembly, name, shrunk)[1]
        return (f"shrunk (the root is the prelude and its code; a first marker stands before the prelude):\n"
                f"{shown(shrunk, name)}\n{text if isinstance(text, str) else text[1]}")

    faults = 0
    if args.compositions:
        results = checked(functools.partial(checked_composition, Assembly), cases, args.jobs)
        faults = report("hygiene compositions", "composition", "compositions", cases, results, args.shrink, shrunk,
                        lambda name, root: shown(root, name))
    splices = [splice_case(rng) for _ in range(args.splices)]
    outcomes = collections.Counter()
    for case, (outcome, detail) in zip(splices, checked(functools.partial(check_splice, Assembly), splices, args.jobs)):
        outcomes[(case[0], outcome)] += 1
        if outcome != "refused" and sum(count for (_, seen), count in outcomes.items() if seen == outcome) <= 2:
            print(f"splice into a {case[0]} hole: {outcome}\nroot:\n{indent(without_prelude(case[2]))}\n"
                  f"child ({template_key(case[3])}):\n{indent(case[3])}{detail}\n")
    if args.splices:
        wrong = sum(count for (_, outcome), count in outcomes.items() if outcome != "refused")
        print(f"hygiene splices: {args.splices} cases, {args.splices - wrong} refused naming the child's import, "
              f"{wrong} faults (" + ", ".join(f"{count} {kind}: {outcome}" for (kind, outcome), count in
                                              sorted(outcomes.items()) if outcome != "refused") + ")", flush=True)
        faults += wrong
    return faults
