"""The external cases of hygiene_compare.py: real modules with a declaration
`velmora_bind_external(NAME)`, composed with an external overlay, run beside
the code they stand for (external_code.py: the declaration written as
`NAME = <literal>`).

  * names the module binds at module level (every kind of binding): the
    external is bound, and the module's own bindings rebind it;
  * builtins the module reads and never binds: substituted, with the literal
    `__import__('builtins').NAME` (the name itself in a module whose
    annotations are text, which would carry the literal's spelling), so that
    a literal put where a local of that name is read changes what runs;
  * a name the module never spells: the declaration goes and nothing else
    changes;
  * names a module-level def binds as its own (its parameters too), the
    declaration first in its body: an assignment there.

A substituted external is no attribute of the module: its name is left out
of what the runs are compared by, and a difference only in what shows the
module's namespace (a list of `globals()`) is that listed limit. A
declaration that is its module's only statement stays as its literal, a
listed limit too. A refusal must be the one external_code.py
finds (an external bound beside a managed import of its name), which these
cases never hold."""

import ast
import builtins
import re

from external_code import beside_managed_import, stands_for

LITERAL = "'external'"
NEVER_SPELLED = "external_name_"


def external_cases(tree, lines, at, rng, count, deferred):
    """Case dicts (as hygiene_compare's, with "external": the literal) for one module."""
    from hygiene_compare import (MODULE_PROTOCOL_NAMES, insertion_line, is_dunder, names_bound_by,  # noqa: PLC0415
                                 sample_names, scopes_to_try, scope_names_to_try)

    def declared(where, indent, name):
        return "".join(lines[:where] + [f"{indent}velmora_bind_external({name})\n"] + lines[where:])

    cases = []
    kinds = names_bound_by(tree.body)
    for name in MODULE_PROTOCOL_NAMES:
        kinds.pop(name, None)
    for name in sample_names(kinds, rng, count):
        cases.append({"name": name, "external": LITERAL, "external_kind": "rebinds"})
    read = sorted({node.id for node in ast.walk(tree) if isinstance(node, ast.Name)
                   and isinstance(node.ctx, ast.Load) and hasattr(builtins, node.id) and node.id not in kinds
                   and not is_dunder(node.id)} - {"__import__"})
    for name in rng.sample(read, min(count, len(read))):
        literal = name if deferred else f"__import__('builtins').{name}"
        cases.append({"name": name, "external": literal, "external_kind": "reads"})
    spelled = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    fresh = next(f"{NEVER_SPELLED}{n}" for n in range(len(spelled) + 1) if f"{NEVER_SPELLED}{n}" not in spelled)
    cases.append({"name": fresh, "external": LITERAL, "external_kind": "never names"})
    for case in cases:
        case.update(scope=None, template=declared(at, "", case["name"]), marker_line=at + 1, scope_line=None)
    for path, node in scopes_to_try(tree, lines, rng, count + 1):
        if isinstance(node, ast.ClassDef):
            continue
        where, indent = insertion_line(lines, node.body)
        for name in scope_names_to_try(node, rng, 1):
            cases.append({"scope": path, "name": name, "template": declared(where, indent, name),
                          "marker_line": where + 1, "scope_line": node.lineno, "scope_kind": "def",
                          "external": LITERAL, "external_kind": "a def binds"})
    return [case for case in cases if compiles(stands_for(case["template"], {case["name"]: case["external"]}))]


def compiles(code):
    try:
        compile(code, "<external>", "exec", dont_inherit=True)
    except (SyntaxError, ValueError):
        return False
    return True


def compose_external(template, case):
    """As hygiene_compare.compose, with an external overlay on each record of the case's name."""
    from materialize_support import Assembly  # noqa: PLC0415
    from support import native  # noqa: PLC0415

    a = Assembly()
    occurrence = a.place(template)
    literals = {}
    for index, record in enumerate(a._records[a._occurrence_templates[occurrence.index]]):
        if record == case["name"]:
            handle = native.assembly_state_record_handle(a.engine, a.state, occurrence, index)
            overlay = native.assembly_state_append_overlay(a.engine, a.state, handle, "external", case["name"])
            literals[overlay.index] = case["external"]
    return a.materialize(literals, location_policy="native")


def external_own_code(case):
    return ast.unparse(stands_for(case["template"], {case["name"]: case["external"]}))


def judge_external_refusal(case, message):
    """(justified, why) of a refusal of an external case."""
    found = beside_managed_import(case["template"], {case["name"]})
    if found and "is bound where the managed import of" in message:
        return True, "an external bound beside a managed import of its name"
    return False, "the code the template stands for asks for no refusal"


def one_more_item(code, composed):
    """Whether a listed namespace (a dict or list, shown cut short) holds one
    item more in the code's run than in the composition's."""
    found = [re.search(r"(?:dict|list)\[(\d+)\]", str(text)) for text in (code, composed)]
    return all(found) and int(found[0].group(1)) == int(found[1].group(1)) + 1


def external_run_difference(originals, composed, case, composed_tree):
    """(outcome, how the composed module's run differs from the runs of the
    code it stands for), or None. A substituted external's name is no
    attribute of the module: left out, and a difference only where the code
    shows its namespace (`globals()` listed, kept) is that limit."""
    from hygiene_compare import names_bound_by  # noqa: PLC0415

    first = originals[0]
    if first["__outcome__"] == "timeout" or first["__outcome__"].startswith("child died"):
        return None
    volatile = {key for other in originals[1:] for key in set(first) | set(other) if first.get(key) != other.get(key)}
    name = case["name"]
    substituted = name not in names_bound_by(composed_tree.body)
    problems, shown_namespace = [], True
    for key in sorted(set(first) | set(composed)):
        if key in volatile or first.get(key) == composed.get(key):
            continue
        if substituted and (key == name or key.startswith(name + ".")):
            continue
        shown_namespace = shown_namespace and substituted and (
            f"str:'{name}'" in str(first.get(key, "")) or one_more_item(first.get(key, ""), composed.get(key, "")))
        problems.append(f"{key}: code {first.get(key, '<absent>')}, composed {composed.get(key, '<absent>')}")
    if not problems:
        return None
    text = "; ".join(problems[:6]) + (f"; ... {len(problems) - 6} more" if len(problems) > 6 else "")
    if shown_namespace:
        return "limit", "a substituted external is no attribute of the module", text
    if len(ast.parse(case["template"]).body) == 1:
        return "limit", "a lone declaration stays as its literal", text
    return "wrong", "external run", text
