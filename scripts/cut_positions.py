"""Where the marker language lets a hole stand, and where materialization can fill it.

A place in a template is given as steps (owner, field, index) from the module
down. Template extraction records a hole only where its walk goes (not in with
items, match subjects, patterns and guards, return annotations, type parameters
or type aliases); literal-ref lowering looks nearly everywhere but in
parameters, patterns and type aliases. The materializer's navigations enter
fewer fields than extraction walks: a hole extraction records where no
navigation reaches is a limitation (named below), which the cuts stay clear of
while it is listed as known.
"""

import ast

HOLE = "velmora_hole"
IMPORT = "velmora_import"
EXPORT = "velmora_export"
PYIMPORT = "velmora_pyimport"
REF = "velmora_ref"
PASS = "velmora_pass"
ELIF = "velmora_elif"
FUNCARGS = "velmora_funcargs"
PARAMS = "velmora_params"
FALLBACK = "velmora_fallback"
PARAM_HOLE_SUFFIX = "__velmora_param_hole__"
ARG_SUFFIX = "__velmora_arg__"

BLOCK, EXPRESSION, POSITIONAL, NAMED, CLAUSE, PARAMETERS = (
    "block", "expression", "positional", "named", "clause", "parameters")
CUT_KINDS = (BLOCK, EXPRESSION, POSITIONAL, NAMED, CLAUSE, PARAMETERS)
# what else a plan puts in: references, metadata markers, identifier markers
REFERENCE, DECOY, IDENTIFIER = "ref", "decoy", "identifier"

# Limitations: holes the language accepts that materialization cannot fill.
EXPRESSION_FIELDS = "expression-fields"  # replace_expression_at_path enters few fields
CALL_FIELDS = "call-fields"              # call and display splices reach few places
SET_DISPLAY = "set-display"              # sequence splices take lists and tuples only
KEYWORD_ONLY_HOLE = "keyword-only-hole"  # a hole among keyword-only parameters
LAMBDA_HOLE = "lambda-hole"              # parameter holes are searched in defs only
REF_IN_DEFAULT = "ref-in-default-body"   # the package's marker scan skips a defaulted block hole

SUITES = {
    "FunctionDef": ("body",), "AsyncFunctionDef": ("body",), "ClassDef": ("body",),
    "With": ("body",), "AsyncWith": ("body",),
    "For": ("body", "orelse"), "AsyncFor": ("body", "orelse"), "While": ("body", "orelse"),
    "If": ("body", "orelse"), "Try": ("body", "orelse", "finalbody"),
    "TryStar": ("body", "orelse", "finalbody"),
    "Module": ("body",), "ExceptHandler": ("body",), "match_case": ("body",),
}
BRANCHES = {("Try", "handlers"), ("TryStar", "handlers"), ("Match", "cases")}

NOT_WALKED = {("FunctionDef", "returns"), ("FunctionDef", "type_params"),
              ("AsyncFunctionDef", "returns"), ("AsyncFunctionDef", "type_params"),
              ("ClassDef", "type_params"), ("With", "items"), ("AsyncWith", "items"),
              ("Match", "subject"), ("match_case", "pattern"), ("match_case", "guard"),
              ("TypeAlias", "name"), ("TypeAlias", "type_params"), ("TypeAlias", "value")}

# Where literal-ref lowering does not look (so a reference there would stay).
NOT_LOWERED = {("FunctionDef", "args"), ("FunctionDef", "returns"), ("FunctionDef", "type_params"),
               ("AsyncFunctionDef", "args"), ("AsyncFunctionDef", "returns"), ("AsyncFunctionDef", "type_params"),
               ("ClassDef", "type_params"), ("Lambda", "args"), ("match_case", "pattern"),
               ("TypeAlias", "name"), ("TypeAlias", "type_params"), ("TypeAlias", "value")}

# The fields each navigation of the materializer enters: statement fields
# first, then expression fields.
REPLACE_STATEMENT = {("Return", "value"), ("Delete", "targets"), ("Assign", "value"),
                     ("Assign", "targets"), ("Expr", "value")}
REPLACE_EXPRESSION = {("BinOp", "left"), ("BinOp", "right"), ("Call", "func"), ("Call", "args"),
                      ("Attribute", "value"), ("List", "elts"), ("Tuple", "elts")}
CALL_STATEMENT = {("Return", "value"), ("Assign", "value"), ("Expr", "value")}
CALL_EXPRESSION = {("Call", "func"), ("Call", "args"), ("Attribute", "value")}
MUTABLE_STATEMENT = REPLACE_STATEMENT - {("Delete", "targets")}
MUTABLE_EXPRESSION = {("BinOp", "left"), ("BinOp", "right"), ("Compare", "left"),
                      ("Compare", "comparators"), ("Call", "func"), ("Call", "args"),
                      ("Call", "keywords"), ("keyword", "value"), ("Attribute", "value"),
                      ("Subscript", "value"), ("Subscript", "slice"), ("Starred", "value"),
                      ("List", "elts"), ("Tuple", "elts")}


def kind_of(node):
    return type(node).__name__


def statement_steps(steps):
    """How many of the steps descend through statement suites."""
    i = 0
    while i < len(steps):
        owner, field, _ = steps[i]
        name = kind_of(owner)
        if (name, field) in BRANCHES:
            if i + 1 < len(steps) and steps[i + 1][1] == "body":
                i += 2
                continue
            break
        if field in SUITES.get(name, ()) and isinstance(owner, (ast.stmt, ast.Module, ast.ExceptHandler,
                                                                   ast.match_case)):
            i += 1
        else:
            break
    return i


def reaches(steps, statement_fields, expression_fields):
    """Whether a navigation with these fields reaches the node the steps lead to."""
    i = statement_steps(steps)
    rest = [(kind_of(owner), field) for owner, field, _ in steps[i:]]
    if not rest:
        return False
    return rest[0] in statement_fields and all(step in expression_fields for step in rest[1:])


def lowered(steps):
    return not any((kind_of(owner), field) in NOT_LOWERED for owner, field, _ in steps)


def walked(steps):
    return not any((kind_of(owner), field) in NOT_WALKED for owner, field, _ in steps)


def limitation_at(kind, steps):
    """The limitation a hole of this kind meets where the steps lead (to an
    expression hole's place, a variadic marker's place among its container's
    items, a parameter hole's place among its function's parameters), or None."""
    if kind == EXPRESSION:
        return None if reaches(steps, REPLACE_STATEMENT, REPLACE_EXPRESSION) else EXPRESSION_FIELDS
    if kind in (POSITIONAL, NAMED):
        container = steps[-1][0]
        if isinstance(container, ast.Set):
            return SET_DISPLAY
        if isinstance(container, ast.Call):
            return None if reaches(steps[:-1], CALL_STATEMENT, CALL_EXPRESSION) else CALL_FIELDS
        return None if reaches(steps[:-1], MUTABLE_STATEMENT, MUTABLE_EXPRESSION) else CALL_FIELDS
    if kind == PARAMETERS:
        if isinstance(steps[-2][0], ast.Lambda):
            return LAMBDA_HOLE
        return KEYWORD_ONLY_HOLE if steps[-1][1] == "kwonlyargs" else None
    if kind == REFERENCE and any(isinstance(owner, ast.With) and is_fallback_with(owner) for owner, _, _ in steps):
        return REF_IN_DEFAULT
    return None


def expression_hole_site(steps, node):
    """Whether `velmora_hole(h)` in place of node is an expression hole that
    extraction records and that a fill of one expression statement can carry."""
    if not walked(steps) or not isinstance(node, ast.expr):
        return False
    if isinstance(getattr(node, "ctx", None), (ast.Store, ast.Del)) or isinstance(node, (ast.Starred, ast.Slice)):
        return False
    owner, field, index = steps[-1]
    if isinstance(owner, (ast.JoinedStr, ast.Expr, ast.Starred)) or field == "format_spec":
        return False
    if isinstance(owner, ast.keyword) and owner.arg is None:
        # a call's **m is a variadic position; a class's is walked as an expression
        return len(steps) >= 2 and isinstance(steps[-2][0], ast.ClassDef)
    if isinstance(owner, ast.Dict) and field == "values" and owner.keys[index] is None:
        return False
    return True


def is_fallback_with(statement):
    """A with statement whose first item is `velmora_hole(...)`: a defaulted block hole."""
    first = statement.items[0].context_expr if statement.items else None
    return isinstance(first, ast.Call) and isinstance(first.func, ast.Name) and first.func.id == HOLE


def is_elif_placeholder(statement):
    test = statement.test
    return isinstance(test, ast.Call) and isinstance(test.func, ast.Name) and test.func.id == ELIF


def ref_segment(name):
    return name.isascii() and name.isidentifier()


def dotted_chain(node):
    """The names of an attribute chain on a name (or of a name), when each can
    be a piece of a literal reference, else None."""
    names = []
    while isinstance(node, ast.Attribute):
        names.insert(0, node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    names.insert(0, node.id)
    return names if all(ref_segment(name) for name in names) else None


def identifier_slot(node, steps):
    """The field holding the identifier of a node that, suffixed with
    "__velmora_arg__", extraction records as a demand and the rename pass
    renames back: a name, a parameter, a def or class name, a call keyword."""
    if not walked(steps):
        return None
    if isinstance(node, ast.Name):
        return "id"
    if isinstance(node, ast.arg):
        return "arg"
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return "name"
    if isinstance(node, ast.keyword) and node.arg and isinstance(steps[-1][0], ast.Call):
        return "arg"  # a class's keyword names are not renamed
    return None


def in_marker_namespace(text):
    return text.startswith("velmora_") or "__velmora_" in text


def marker_identifiers(tree):
    """Identifiers of the tree in the marker language's namespace: names that
    start with "velmora_" (marker calls, marker defs, attribute markers such as
    `obj.velmora_ref(...)`) or hold "__velmora_" (identifier suffixes and
    placeholder prefixes)."""
    found = []
    for node in ast.walk(tree):
        for field in ("id", "arg", "name", "attr", "module", "asname", "rest"):
            value = getattr(node, field, None)
            if isinstance(value, str) and in_marker_namespace(value):
                found.append(value)
        for field in ("names", "kwd_attrs"):
            for value in getattr(node, field, None) or ():
                if isinstance(value, str) and in_marker_namespace(value):
                    found.append(value)
    return found
