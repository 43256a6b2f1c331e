"""Real code cut into a root and a child for hygiene_compare.py: a module-
level case's template (a module with its managed import after the
docstring and future imports) cut at statement boundaries, so that a run of
its module-level statements that binds the managed name becomes a child
filling a block hole `velmora_hole(body)` that the root holds in its place:

  * "child holds the import": the child starts with the managed import and
    goes on with the statements after it, up to one that binds the name
    (the root reads what follows);
  * "root holds the import": the root keeps its managed import, the child
    holds statements after it that bind the name;
  * "both hold the import": as the last, and the child also opens with the
    managed import, a second one where it lands.

The code such a composition stands for is the root with its hole replaced
by the child as written, each marker read as its import: the case's
template (with the child's marker, where it has one of its own). The
composition's refusals name "line N of template `template:<key>`"; they are
read back as lines of that template, and the composed tree's positions too,
so that the compare's oracles read the composition as they read a single
template's.
"""

import ast
import hashlib
import re

MARKER = "velmora_pyimport(module=json, as_={})"
HOLE = "velmora_hole(body)\n"
BLOCK = "velmora.operation.splice_body_at_marker"
KINDS = ("child holds the import", "root holds the import", "both hold the import")
PLACE = re.compile(r"line (\d+) of template `(template:[0-9a-f]+)`")


def template_key(source):
    """The key the engine gives a template (its snapshots show it)."""
    return "template:" + hashlib.sha256(source.encode()).hexdigest()[:16]


def binds(statement, name):
    """Whether a module-level statement binds `name` in the module (not in a
    def's or class's body)."""
    stack = [statement]
    while stack:
        node = stack.pop()
        if isinstance(node, ast.Name) and node.id == name and isinstance(node.ctx, ast.Store):
            return True
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            if node.name == name:
                return True
            stack += [*node.decorator_list, *getattr(node, "bases", [])]
            continue
        if isinstance(node, (ast.Import, ast.ImportFrom)) and any(
                (alias.asname or alias.name.partition(".")[0]) == name for alias in node.names):
            return True
        if isinstance(node, ast.ExceptHandler) and node.name == name:
            return True
        if isinstance(node, (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            continue
        stack += list(ast.iter_child_nodes(node))
    return False


def cut_cases(case, rng, count):
    """Up to `count` cuts of a module-level case (a dict of build_cases):
    copies of it with "cut" (its kind), "root", "child", "hole_line" (the
    hole's 1-based line in the root) and the template the cut stands for."""
    template, name = case["template"], case["name"]
    lines = template.splitlines(keepends=True)
    tree = ast.parse(template)
    body = tree.body
    marker_index = next((index for index, statement in enumerate(body) if statement.lineno == case["marker_line"]),
                        None)
    if marker_index is None:
        return []

    def first_line(statement):
        return min([statement.lineno] + [decorator.lineno for decorator in getattr(statement, "decorator_list", [])])

    def own_lines(index):
        """Whether statement `index` starts and ends on lines of its own."""
        statement = body[index]
        before = body[index - 1].end_lineno if index else 0
        after = first_line(body[index + 1]) if index + 1 < len(body) else len(lines) + 1
        return before < first_line(statement) and statement.end_lineno < after

    binding = [index for index in range(marker_index + 1, len(body)) if binds(body[index], name)]
    found = []
    for kind in rng.sample(KINDS, len(KINDS)):
        if len(found) >= count or not binding:
            break
        last = rng.choice(binding)
        first = marker_index if kind == KINDS[0] else rng.randint(max(marker_index + 1, last - 3), last)
        last = min(len(body) - 1, last + rng.randint(0, 2))
        if not all(own_lines(index) for index in range(first, last + 1)):
            continue
        start, end = first_line(body[first]) - 1, body[last].end_lineno
        child = "".join(lines[start:end])
        if kind == KINDS[2]:
            child = MARKER.format(name) + "\n" + child
        root = "".join(lines[:start]) + HOLE + "".join(lines[end:])
        stands_for = "".join(lines[:start]) + child + "".join(lines[end:])
        found.append({**case, "cut": kind, "root": root, "child": child, "hole_line": start + 1,
                      "template": stands_for})
    return found


def compose_cut(case, Assembly):
    """The cut's root with its child in the hole, materialized with each
    node at its line in the template the cut stands for."""
    assembly = Assembly()
    root = assembly.place(case["root"])
    assembly.fill(BLOCK, root, "body", case["child"])
    composed = assembly.materialize(location_policy="native")
    child_statements = len(ast.parse(case["child"]).body)
    before = sum(1 for statement in ast.parse(case["root"]).body if statement.lineno < case["hole_line"])
    root_statements = len(ast.parse(case["root"]).body)
    if len(composed.body) == root_statements - 1 + child_statements:
        child_lines = case["child"].count("\n")
        for index, statement in enumerate(composed.body):
            if index < before:
                continue
            shift = case["hole_line"] - 1 if index < before + child_statements else child_lines - 1
            for node in ast.walk(statement):
                for field in ("lineno", "end_lineno"):
                    if getattr(node, field, None) is not None:
                        setattr(node, field, getattr(node, field) + shift)
    return composed


def template_line(case, key, line):
    """The line of the case's template that `line` of template `key` (the
    root's or the child's) stands at, or None (the root's hole)."""
    if key == template_key(case["child"]):
        return case["hole_line"] - 1 + line
    if line < case["hole_line"]:
        return line
    if line == case["hole_line"]:
        return None
    return line - 1 + case["child"].count("\n")


def as_template_message(case, message):
    """A refusal of a cut's composition, each place read as a line of the
    template the cut stands for (as the refusal of that template names it)."""
    def replace(found):
        line = template_line(case, found.group(2), int(found.group(1)))
        return f"line {line if line is not None else '?'}"

    return PLACE.sub(replace, message)
