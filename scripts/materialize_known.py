"""Known limitations and faults of materialization over real code.

A limitation is a place where the template language accepts a hole (or a
reference) that materialization, by design, cannot fill: while it is
listed, the cuts stay clear of it and count how often they did. A fault is a
wrong result of the engine: a case failing with a signature that a listed
fault's pattern matches is counted as that fault instead of failing the run.
Each entry carries its minimal repro (templates, holes, expected source);
`python3.12 scripts/materialize_compare.py --known` runs them all and says
which still fail. Remove an entry once its repro passes.
"""

import ast
import random
import re

import cut_positions as positions
import cut_templates as cuts
from compose_templates import compose


class Known:
    def __init__(self, name, summary, signature=None, limitation=None, repro=None):
        self.name = name
        self.summary = summary
        self.signature = signature    # regex over a failure's signature
        self.limitation = limitation  # a cut_positions limitation the cuts stay clear of
        self.repro = repro            # (templates, holes, expected) of a failure


LIMITATIONS = [
    Known("L1", "an expression hole outside the fields replace_expression_at_path enters (Return/Delete/"
          "Assign/Expr, then BinOp, Call func/args, Attribute value, List/Tuple elts): an operand of a unary "
          "or boolean operation or comparison, a subscript, a keyword value, an if or loop test...",
          limitation=positions.EXPRESSION_FIELDS,
          repro=([("root", "x = -velmora_hole(h0)"), ("expression", "y")],
                 [("h0", positions.EXPRESSION, 0, [(1, 0)])], "x = -y")),
    Known("L2", "a variadic hole in a call or display the call-argument splice cannot reach (a call inside "
          "an operator, a condition, a decorator...)", limitation=positions.CALL_FIELDS,
          repro=([("root", "x = 1 + f(*velmora_hole(h0))"), ("funcargs", "velmora_funcargs(a)")],
                 [("h0", positions.POSITIONAL, 0, [(1, 0)])], "x = 1 + f(a)")),
    Known("L3", "a starred hole in a set display (the sequence splice takes lists and tuples)",
          limitation=positions.SET_DISPLAY,
          repro=([("root", "x = {a, *velmora_hole(h0)}"), ("funcargs", "velmora_funcargs(b)")],
                 [("h0", positions.POSITIONAL, 0, [(1, 0)])], "x = {a, b}")),
    Known("L4", "a parameter hole among keyword-only parameters", limitation=positions.KEYWORD_ONLY_HOLE,
          repro=([("root", "def f(*, h0__velmora_param_hole__):\n    pass"),
                  ("params", "def velmora_params(*, k):\n    pass")],
                 [("h0", positions.PARAMETERS, 0, [(1, 0)])], "def f(*, k):\n    pass")),
    Known("L5", "a parameter hole of a lambda", limitation=positions.LAMBDA_HOLE,
          repro=([("root", "f = lambda h0__velmora_param_hole__: 0"), ("params", "def velmora_params(a):\n    pass")],
                 [("h0", positions.PARAMETERS, 0, [(1, 0)])], "f = lambda a: 0")),
    Known("L6", "a `velmora_ref(...)` inside a `with velmora_hole(h) as velmora_fallback:` statement: the "
          "package's marker scan does not enter the statement, its ref scan does and finds no marker row",
          limitation=positions.REF_IN_DEFAULT,
          repro=([("root", "with velmora_hole(h0) as velmora_fallback:\n    x = velmora_ref('a.b')")], [],
                 "x = a.b")),
]

FAULTS = [
]

KNOWN = {known.name: known for known in LIMITATIONS + FAULTS}


def matching(signature, known):
    """The name of the known fault whose pattern the signature matches, or None."""
    return next((k.name for k in known if k.signature and re.search(k.signature, signature)), None)


def repro_cutting(repro):
    templates, holes, _ = repro
    made = []
    for number, (name, kind, target, fills) in enumerate(holes):
        hole = cuts.Hole(number, kind, "")
        hole.name, hole.target = name, target
        hole.fills = [fill for fill, _ in fills]
        hole.orders = [order for _, order in fills]
        made.append(hole)
    return cuts.Cutting(templates, made, [], {})


def check_known(native):
    """Runs every repro; returns 1 when one of them passes (its entry can go)."""
    status = 0
    for known in KNOWN.values():
        if known.repro is None:
            continue
        result, _, _ = compose(native, repro_cutting(known.repro), random.Random(0), "edges", True)
        expected = ast.dump(ast.parse(known.repro[2]))
        fixed = not isinstance(result, Exception) and ast.dump(result) == expected
        got = ("%s: %s" % (type(result).__name__, result) if isinstance(result, Exception)
               else ast.unparse(result))
        print("%s %s: %s\n    %s" % (known.name, "fixed, remove it from the list" if fixed else "still fails",
                                     known.summary, got.replace("\n", "\n    ")))
        status |= fixed
    return status
