"""The code a template with external overlays stands for, and the refusals
of external binding judged on that code alone (Python's `ast` only).

The code a template stands for is the template with each declaration
`velmora_bind_external(N)` written as `N = <literal>` where it stands, each
expression form `velmora_bind_external(N)` as the literal, each
`velmora_ref(external=N)` as `velmora_ref(<literal>)`, each
`velmora_ref('a.b')` as the name `a.b` it stands for, and each managed-import
marker as the import it stands for. A composition runs as that code runs,
but for the limits of a substituted external (an external whose name the
code binds nowhere but at its declaration): it is no attribute of the
module, and its literal is evaluated at each read.

A declaration in a def or class that does not bind the name declares it
for the module instead: the code it stands for has that assignment at the
end of the module's leading statements. Callers that compare with this code
place declarations elsewhere.
"""

import ast
import copy

from hygiene_judge import is_marker, marker_import

DECLARATION = "velmora_bind_external"
REF = "velmora_ref"


def callee(call):
    if isinstance(call.func, ast.Name):
        return call.func.id
    if isinstance(call.func, ast.Attribute):
        return call.func.attr
    return None


def declared_name(node):
    """N of `velmora_bind_external(N)` (a call), else None."""
    if (isinstance(node, ast.Call) and callee(node) == DECLARATION and len(node.args) == 1 and not node.keywords
            and isinstance(node.args[0], ast.Name) and isinstance(node.args[0].ctx, ast.Load)):
        return node.args[0].id
    return None


def is_declaration(statement):
    return isinstance(statement, ast.Expr) and declared_name(statement.value) is not None


def dotted_path(node):
    """The dotted name a `velmora_ref` string stands for, or None."""
    if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
        return None
    pieces = node.value.split(".")
    if all(piece.isidentifier() and piece.isascii() for piece in pieces):
        return node.value
    return None


def literal_of(literals, name, nth):
    """The literal text of the nth declaration of `name` (its overlay's)."""
    given = literals[name]
    if isinstance(given, str):
        return given
    return given[min(nth, len(given) - 1)]


def stands_for(template, literals):
    """The code `template` stands for (a tree), with `literals` mapping each
    external's name to its literal text, or to the texts of its
    declarations' overlays in the order the declarations stand."""
    seen = {}

    def literal(name, nth=0):
        return ast.parse(literal_of(literals, name, nth), mode="eval").body

    class Replace(ast.NodeTransformer):
        def visit_Expr(self, node):
            if is_marker(node):
                return marker_import(node) or ast.copy_location(ast.Pass(), node)
            name = declared_name(node.value)
            if name is None or name not in literals:
                return self.generic_visit(node)
            nth = seen.get(name, 0)
            seen[name] = nth + 1
            made = ast.Assign(targets=[ast.Name(name, ast.Store())], value=literal(name, nth))
            return ast.copy_location(made, node)

        def visit_Call(self, node):
            name = declared_name(node)
            if name is not None and name in literals:
                return ast.copy_location(literal(name), node)
            self.generic_visit(node)
            if callee(node) != REF:
                return node
            for index, keyword in enumerate(node.keywords):
                if keyword.arg != "external":
                    continue
                value = keyword.value
                if isinstance(value, ast.Name) and value.id in literals:
                    del node.keywords[index]
                    node.args.append(literal(value.id))
                break
            if len(node.args) == 1 and not node.keywords and isinstance(node.func, ast.Name):
                path = dotted_path(node.args[0])
                if path is not None:
                    return ast.copy_location(ast.parse(path, mode="eval").body, node)
            return node

    return ast.fix_missing_locations(Replace().visit(copy.deepcopy(ast.parse(template))))


# ---------------------------------------------------------------- refusals


def scope_statements(body):
    """The statements of a scope's own code: into blocks, not into defs or classes."""
    for statement in body:
        yield statement
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            for child in getattr(statement, field, []):
                if isinstance(child, (ast.ExceptHandler, ast.match_case)):
                    yield from scope_statements(child.body)
                elif isinstance(child, ast.stmt):
                    yield from scope_statements([child])


def scopes(tree):
    """Each scope's own statements (the module's, each def's and class's)."""
    pending = [tree.body]
    while pending:
        body = pending.pop()
        own = list(scope_statements(body))
        yield own
        for statement in own:
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                pending.append(statement.body)


def beside_managed_import(template, names):
    """(name, declaration line, managed import line) of the first external
    that a declaration binds in a scope where a managed import marker binds
    its name too: the module's own declarations and those of a def or class
    that binds the name, judged by where the declaration stands."""
    tree = ast.parse(template)
    for own in scopes(tree):
        imported = {}
        for statement in own:
            if is_marker(statement):
                made = marker_import(statement)
                for alias in getattr(made, "names", []):
                    local = alias.asname or alias.name.partition(".")[0]
                    imported.setdefault(local, statement.lineno)
        for statement in own:
            name = declared_name(statement.value) if isinstance(statement, ast.Expr) else None
            if name in names and name in imported:
                return name, statement.lineno, imported[name]
    return None


def ref_left(code):
    """The line of the first `velmora_ref` call the code a template stands for keeps, or None."""
    for node in ast.walk(code):
        if isinstance(node, ast.Call) and callee(node) == REF:
            return node.lineno
    return None
