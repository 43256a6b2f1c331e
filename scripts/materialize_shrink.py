"""A failing case made small and printed as a repro: the templates with their
holes and fills, the expected and the actual source, and the program that
repeats the composition through the engine."""

import ast
import copy

import cut_templates as cuts
from materialize_cases import run_case


def statement_lists(body):
    """The statement lists of a unit, nested ones included."""
    lists = [body]
    for statement in body:
        for node in ast.walk(statement):
            for field in ("body", "orelse", "finalbody"):
                value = getattr(node, field, None)
                if isinstance(value, list) and value and isinstance(value[0], ast.stmt):
                    lists.append(value)
    return lists


def shrink(native, case, signature, known):
    """Makes the case smaller while it fails with the same signature: fewer
    cuts, one fill per hole, fewer statements, plain names for expressions."""
    def still_fails():
        try:
            outcome = run_case(native, case, known)
        except Exception:  # a shrunk unit the cutter cannot take
            return False
        return outcome.status == "failed" and outcome.signature == signature

    for attribute, value in (("mode", "edges"), ("local_names", False)):
        previous = getattr(case, attribute)
        setattr(case, attribute, value)
        if not still_fails():
            setattr(case, attribute, previous)
    while shrink_plan(case, still_fails) | shrink_statements(case, still_fails) | shrink_expressions(
            case, still_fails):
        pass
    return run_case(native, case, known)


def shrink_plan(case, still_fails):
    """Drops cuts, or makes them plainer."""
    changed = False
    for cut in list(case.plan):
        position = case.plan.index(cut)
        del case.plan[position]
        if still_fails():
            changed = True
            continue
        case.plan.insert(position, cut)
        for attribute, plainer in plainer_forms(cut):
            previous = getattr(cut, attribute)
            setattr(cut, attribute, plainer)
            if still_fails():
                changed = True
            else:
                setattr(cut, attribute, previous)
    return changed


def plainer_forms(cut):
    """(attribute, value) of a cut that make it plainer: one fill for the whole
    run, no decoys."""
    pieces = getattr(cut, "pieces", [])
    if len(pieces) > 1:
        whole = cuts.Piece(0, pieces[-1].stop, 0, "funcargs" if pieces[0].form else "")
        whole.kwonly = (0, pieces[-1].kwonly[1])
        yield "pieces", [whole]
    if any(piece.decoys for piece in pieces):
        plain = [copy.copy(piece) for piece in pieces]
        for piece in plain:
            piece.decoys = []
        yield "pieces", plain
    for attribute in ("decoys", "junk", "inner"):
        value = getattr(cut, attribute, None)
        if value and any(value):
            yield attribute, [[] for _ in value] if isinstance(value[0], list) else []


def shrink_statements(case, still_fails):
    """Takes statements out, or puts `pass` or their own bodies in their place."""
    changed = False
    for items in statement_lists(case.unit):
        i = 0
        while i < len(items):
            statement = items[i]
            trials = [[]] if len(items) > 1 else []
            if not isinstance(statement, ast.Pass):
                trials.append([ast.Pass()])
            trials += [body for body in (getattr(statement, f, None) for f in ("body", "orelse", "finalbody"))
                       if isinstance(body, list) and body and isinstance(body[0], ast.stmt)]
            for replacement in trials:
                items[i:i + 1] = replacement
                if still_fails():
                    changed = True
                    break
                items[i:i + len(replacement)] = [statement]
            else:
                i += 1
    return changed


def shrink_expressions(case, still_fails):
    """Puts the name x in place of expressions, larger ones first."""
    changed = False
    pending = list(case.unit)
    while pending:
        node = pending.pop(0)
        for field, value in ast.iter_fields(node):
            slots = [(i, item) for i, item in enumerate(value)] if isinstance(value, list) else [(None, value)]
            for index, item in slots:
                if not isinstance(item, ast.AST):
                    continue
                if isinstance(item, ast.expr) and not (isinstance(item, ast.Name) and item.id == "x") and not (
                        isinstance(node, (ast.JoinedStr, ast.FormattedValue))):
                    plain = ast.Name(id="x", ctx=getattr(item, "ctx", ast.Load()))
                    put(node, field, index, plain)
                    if still_fails():
                        changed = True
                        continue
                    put(node, field, index, item)
                pending.append(item)
    return changed


def put(owner, field, index, value):
    if index is None:
        setattr(owner, field, value)
    else:
        getattr(owner, field)[index] = value


def describe(cutting):
    lines = ["templates = ["]
    for kind, source in cutting.templates:
        lines.append("    (%r, %r)," % (kind, source))
    lines.append("]")
    lines.append("holes = [  # name, kind, template holding it, [(fill template, edge order)] in splice order")
    for hole in cutting.holes:
        lines.append("    (%r, %r, %d, %r)," % (hole.name, hole.kind, hole.target,
                                                  list(zip(hole.fills, hole.orders))))
    lines.append("]")
    return "\n".join(lines)


def print_repro(case, outcome):
    print("# failure:", outcome.signature)
    if outcome.cutting is None:
        return
    print("# mode %s, hole names %s" % (case.mode, "per template" if case.local_names else "unique"))
    print(describe(outcome.cutting))
    print("expected = %r" % ast.unparse(ast.Module(body=case.unit, type_ignores=[])))
    print("\n# expected (the unit as CPython parses it):")
    print(ast.unparse(ast.Module(body=case.unit, type_ignores=[])))
    print("\n# actual:")
    if isinstance(outcome.result, Exception):
        print("%s: %s" % (type(outcome.result).__name__, outcome.result))
    else:
        print(ast.unparse(outcome.result))
        print("\n# expected dump:\n" + ast.dump(ast.Module(body=case.unit, type_ignores=[])))
        print("# actual dump:\n" + ast.dump(outcome.result))
    print("\n# the same composition through the engine (run from the repository root with "
          "PYTHONPATH=build/python):")
    print(outcome.program)
