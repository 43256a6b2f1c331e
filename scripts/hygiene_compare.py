#!/usr/bin/env python3
"""Managed-import hygiene at scale, with CPython as the oracle.

For each module file of the running interpreter's standard library and
site-packages (a seeded sample of `--limit` files, files outside test
packages first), a managed import `velmora_pyimport(module=json, as_=NAME)`
is made to collide with names the template's own code binds:

  * at module level (after the module docstring and the future imports),
    for a sample of the module's bindings of every kind: builtin names (those
    bound only inside blocks first), names bound only inside blocks (if, try,
    loops, with, match), names class bodies read before binding them, names
    nested scopes read;
  * at module level, with a builtin's name the module reads but never binds
    bound by a statement that never runs here (`if
    __import__('sys').maxsize < 0: NAME = None`, as a binding on another
    platform would be), put before a module-level statement at random: the
    original is the module with that statement;
  * as the first statement (after a docstring) of module-level defs, classes
    and methods, for a sample of the names each binds.

What a composition must do is what the template's own code does: the
template with its marker replaced by the import it stands for, where it
stands (its author reads the code after the marker as following that
import). Each composition is one outcome: an engine fault (an exception
other than ValueError/SyntaxError, or the worker process dying), a refusal
(by kind of message), or a composition, which must compile and then agree
with CPython:

  * symtable: every scope resolves the alias exactly where the original
    resolved the moved binding, and nothing else changes (module level:
    tests/test_hygiene.py's CPythonScopesTest.assert_same_scopes; in a def:
    the same rule for that scope's binding); attribute and keyword names
    are unchanged. Where the judge finds a read of the root's binding that
    keeps the name (it finds the managed import), each `Name` of the name
    is checked against the judge's spelling instead;
  * execution: the own code and the composed text run as a module (same
    __name__, __package__, __file__, __spec__, __path__, registered in
    sys.modules) in forked children with a timeout; the outcome (exception
    type), the module-level names, each value's kind (type names, qualnames,
    reprs of plain values, class attributes, function defaults and
    annotations) must agree once the alias is read as NAME (where the own
    code ends with the managed import under NAME, the alias may hold what
    no read finds), and NAME must be the json module. The own code runs
    twice: what differs between its own runs is not compared.

With `--externals N` (default 1), each file also gives external cases
(external_compare.py): a declaration `velmora_bind_external(NAME)` of up to N
names the module binds, of up to N builtins it reads but never binds, of a
name it never spells, and first in a module-level def of a name the def
binds; each composed with an external overlay and run beside the code it
stands for (the declaration written as `NAME = <literal>`), a substituted
external's name left out of the comparison (it is no attribute of the
module).

A class body that holds the managed import and binds the name itself must
be refused (a class's names are its attributes): a composition of one is
wrong ("class-not-refused"). Refusals are judged by an independent flow
analysis of the template's own code (hygiene_judge.py: what each read may
find, path by path, in code that runs as it is reached and in code that
runs later); a refusal it does not confirm (its kind at its line) is listed
as needless-looking, and a composition where it finds a read that neither
the alias nor the name keeps (or a `del` that may delete the managed
import) is listed as a possibly missed refusal.

    PYTHONPATH= python3.12 scripts/hygiene_compare.py --jobs 3 --seed 1 --limit 1300
    python3.13 scripts/hygiene_compare.py --import-check 250     # one name per importable module

The last line is a summary; exit status 1 on any wrong composition or engine
fault. `--report FILE` writes every non-equal case as JSON lines.
"""

import argparse
import ast
import builtins
import collections
import concurrent.futures
import copy
import json
import os
import random
import re
import select
import signal
import subprocess
import symtable
import sys
import sysconfig
import tempfile
import time
import traceback
import types

from ast_compare import read_source
from external_compare import (compose_external, external_cases, external_own_code, external_run_difference,
                              judge_external_refusal)
from hygiene_cuts import as_template_message, compose_cut, cut_cases
from hygiene_judge import READ_KINDS, Judge, deferred_annotations, own_code, root_node, statements_of

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODULE_DIR = os.path.join(ROOT, "build", "python")
MANAGED = "json"
MARKER = "velmora_pyimport(module=json, as_={})"
ALIAS_MARK = "_velmora_scoped_"

# Modules whose import has effects a child cannot contain, or that are tests.
NO_RUN_TOP = {"antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "test", "ensurepip",
              "__phello__", "__hello__"}
NO_RUN_PARTS = {"test", "tests", "idle_test", "testing", "__main__"}

# Names the interpreter reads from a module by protocol: bound to the managed
# import, they change how the module works whatever hygiene does.
MODULE_PROTOCOL_NAMES = {"__getattr__", "__dir__", "__path__", "__name__", "__spec__", "__loader__", "__package__",
                         "__file__", "__cached__", "__builtins__", "__doc__", "__annotations__"}

REFUSAL_KINDS = [
    ("managed-or-own", re.compile(r"^`[^`]*` at line \d+ may find the managed import of line \d+ or the template's "
                                  r"own binding")),
    ("managed-or-own", re.compile(r"^`[^`]*` at line \d+ runs later, when it may find the managed import of line "
                                  r"\d+ or the template's own binding")),
    ("managed-or-own", re.compile(r"^`[^`]*` at line \d+ may find the managed import of line \d+ or the def's "
                                  r"parameter")),
    ("update-managed", re.compile(r"^`[^`]*` at line \d+ updates what the managed import of line \d+ binds into the "
                                  r"template's own")),
    ("del-managed", re.compile(r"^`del [^`]*` at line \d+ may delete the managed import")),
    ("class-binds", re.compile(r"^class `[^`]*` binds `[^`]*` at line \d+, which its managed import of `[^`]*` at "
                               r"line \d+ binds too")),
    ("builtin", re.compile(r"is read where the module may not have bound it")),
    ("later", re.compile(r"runs later, when the module may not have bound it or may have deleted it")),
    ("class-read", re.compile(r"^class `[^`]*` reads `[^`]*` at line \d+ where what has run decides")),
    ("star-import", re.compile(r"^`from \S* import \*` at line \d+ may bind")),
    ("declaration", re.compile(r"^(def|class) `[^`]*` declares `[^`]*` (global|nonlocal)")),
    ("caught-update", re.compile(r"^class `[^`]*` updates `[^`]*` at line \d+, .* may be caught and the class go on")),
    ("class-update", re.compile(r"^class `[^`]*` updates `")),
    ("slots", re.compile(r"^class `[^`]*` at line \d+ moves to an alias, but its `__slots__` at line \d+ is not")),
    ("super", re.compile(r"^def `[^`]*` calls `super\(\)` at line \d+, which reads the def's first parameter")),
    ("spelled", re.compile(r"^the managed import of `[^`]*` at line \d+ binds a name that the template's own code "
                           r"binds too and that Python")),
]


# ---------------------------------------------------------------- corpus


def corpus_roots():
    """(root, is_site_packages) of the running interpreter."""
    paths = sysconfig.get_paths()
    stdlib = os.path.realpath(paths["stdlib"])
    roots = [(stdlib, False)]
    for key in ("purelib", "platlib"):
        site = os.path.realpath(paths[key])
        if os.path.isdir(site) and all(site != root for root, _ in roots):
            roots.append((site, True))
    return roots


def module_name(root, path):
    relative = os.path.relpath(path, root)[:-3].split(os.sep)
    package = relative[-1] == "__init__"
    if package:
        relative = relative[:-1]
    return ".".join(relative), package


def runnable(name):
    parts = name.split(".")
    if not name or not all(part.isidentifier() for part in parts):
        return False
    return parts[0] not in NO_RUN_TOP and not NO_RUN_PARTS.intersection(parts) and not any(
        part.startswith(("test_", "turtle")) for part in parts)


def corpus_files():
    """Every module file: (path, dotted name, is a package, runnable)."""
    files = []
    stdlib = corpus_roots()[0][0]
    sites = [root for root, site in corpus_roots() if site]
    for root, site in corpus_roots():
        for directory, subdirs, names in os.walk(root):
            subdirs[:] = sorted(d for d in subdirs if d != "__pycache__" and (
                site or os.path.join(directory, d) not in sites))
            if not site and os.path.relpath(directory, stdlib).split(os.sep)[0].startswith("site-packages"):
                continue
            for file in sorted(names):
                if file.endswith(".py"):
                    path = os.path.join(directory, file)
                    name, package = module_name(root, path)
                    files.append((path, name, package, runnable(name)))
    return files


def choose_files(files, limit, seed):
    """A seeded sample of `limit` files: those outside test packages first."""
    rng = random.Random(seed)
    ordered = list(files)
    rng.shuffle(ordered)
    ordered.sort(key=lambda entry: not entry[3])
    return ordered[:limit] if limit else ordered


# ---------------------------------------------------------------- names and cases


def names_bound_by(node):
    """Per name, the kinds of binding a statement list binds at its own scope level."""
    kinds = collections.defaultdict(set)

    def target(node, kind):
        for inner in ast.walk(node):
            if isinstance(inner, ast.Name) and isinstance(inner.ctx, ast.Store):
                kinds[inner.id].add(kind)

    def visit(statement):
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
            kinds[statement.name].add("def")
        elif isinstance(statement, ast.ClassDef):
            kinds[statement.name].add("class")
        elif isinstance(statement, (ast.Import, ast.ImportFrom)):
            for alias in statement.names:
                if alias.name != "*":
                    kinds[alias.asname or alias.name.partition(".")[0]].add("import")
        elif isinstance(statement, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
            targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
            if not isinstance(statement, ast.AnnAssign) or statement.value is not None:
                for node in targets:
                    target(node, "assign")
        elif isinstance(statement, (ast.For, ast.AsyncFor)):
            target(statement.target, "loop")
        elif isinstance(statement, (ast.With, ast.AsyncWith)):
            for item in statement.items:
                if item.optional_vars is not None:
                    target(item.optional_vars, "with")
        elif isinstance(statement, ast.Try | ast.TryStar):
            for handler in statement.handlers:
                if handler.name:
                    kinds[handler.name].add("except")
        elif isinstance(statement, ast.Match):
            for case in statement.cases:
                for inner in ast.walk(case.pattern):
                    for name in (getattr(inner, "name", None), getattr(inner, "rest", None)):
                        if isinstance(name, str):
                            kinds[name].add("match")
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return  # a scope of its own
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            for child in getattr(statement, field, []) or []:
                if isinstance(child, ast.stmt):
                    visit(child)
                elif isinstance(child, (ast.ExceptHandler, ast.match_case)):
                    for inner in child.body:
                        visit(inner)
        for field, value in ast.iter_fields(statement):
            if field in ("body", "orelse", "finalbody", "handlers", "cases"):
                continue
            for inner in ast.walk(value) if isinstance(value, ast.AST) else [
                    node for item in (value if isinstance(value, list) else []) if isinstance(item, ast.AST)
                    for node in ast.walk(item)]:
                if isinstance(inner, ast.NamedExpr) and isinstance(inner.target, ast.Name):
                    kinds[inner.target.id].add("walrus")

    for statement in node:
        visit(statement)
    return kinds


def sample_names(kinds, rng, count, first=()):
    """Up to `count` names: `first` (in order), then one of each kind, then at random."""
    chosen = []
    for name in first:
        if name in kinds and name not in chosen and len(chosen) < count:
            chosen.append(name)
    by_kind = collections.defaultdict(list)
    for name in sorted(kinds):
        for kind in kinds[name]:
            by_kind[kind].append(name)
    for kind in sorted(by_kind):
        options = [name for name in by_kind[kind] if name not in chosen]
        if options and len(chosen) < count:
            chosen.append(rng.choice(options))
    rest = [name for name in sorted(kinds) if name not in chosen]
    rng.shuffle(rest)
    return chosen + rest[:max(0, count - len(chosen))]


def conditionally_bound(body):
    """Module-level names bound only inside blocks (if, try, loops, with, match)."""
    kinds = names_bound_by(body)
    direct = set()
    for statement in body:
        if not isinstance(statement, (ast.If, ast.Try, ast.TryStar, ast.For, ast.AsyncFor, ast.While, ast.With,
                                      ast.AsyncWith, ast.Match)):
            direct.update(names_bound_by([statement]))
    return sorted(set(kinds) - direct)


def module_names_to_try(source, tree, rng, count):
    """Module-level names: builtin names first (those bound inside blocks
    before the others), names bound inside blocks, names class bodies read
    before they bind them, names nested scopes read, then every kind."""
    from test_hygiene import class_reads, scope_tables  # noqa: PLC0415 - the test's own helpers

    kinds = names_bound_by(tree.body)
    for name in MODULE_PROTOCOL_NAMES:
        kinds.pop(name, None)
    conditional = [name for name in conditionally_bound(tree.body) if name in kinds]
    builtin = sorted(name for name in kinds if hasattr(builtins, name))
    builtin_conditional = [name for name in builtin if name in conditional]
    early = sorted(set(kinds) & set().union(*(early for early, _ in class_reads(evaluated_only(tree)).values())))
    top = symtable.symtable(source, "<module>", "exec")
    nested = {symbol.get_name() for table in list(scope_tables(top))[1:] for symbol in table.get_symbols()
              if symbol.is_global()}
    read = sorted(set(kinds) & nested)
    first = rng.sample(builtin_conditional, min(1, len(builtin_conditional)))
    first += rng.sample(builtin, min(2, len(builtin)))
    first += rng.sample(conditional, min(2, len(conditional))) + early[:1] + (rng.sample(read, 1) if read else [])
    return sample_names(kinds, rng, count, first)


def module_marker_line(tree):
    """The 0-based index of the line a module-level marker stands on: after
    the docstring and the future imports."""
    body = tree.body
    index = docstring_end(body) if body else 0
    while index < len(body) and isinstance(body[index], ast.ImportFrom) and body[index].module == "__future__":
        index += 1
    return body[index - 1].end_lineno if index else 0


PLATFORM_BINDING = "if __import__('sys').maxsize < 0: {} = None  # a binding on some platforms only\n"


def platform_case(tree, lines, at, rng):
    """A builtin's name the module reads but never binds, bound by a statement
    that never runs here (as a binding on another platform would be), put
    before a module-level statement at random: (name, the original with it,
    its line index), or None."""
    bound = set(names_bound_by(tree.body))
    read = sorted({node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)
                   and hasattr(builtins, node.id) and node.id not in bound and node.id != "__import__"
                   and not is_dunder(node.id)})
    if not read:
        return None
    name = rng.choice(read)
    starts = [at]
    for statement in tree.body:
        first = min([statement.lineno] + [decorator.lineno for decorator in getattr(statement, "decorator_list", [])])
        if first - 1 >= at and statement.col_offset == 0 and not lines[first - 1][:1].isspace():
            starts.append(first - 1)
    starts.append(len(lines))
    where = rng.choice(sorted(set(starts)))
    return name, "".join(lines[:where] + [PLATFORM_BINDING.format(name)] + lines[where:]), where


def docstring_end(body):
    """The index of the first statement after a docstring."""
    first = body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        return 1
    return 0


def insertion_line(lines, body):
    """Where a marker can stand as the first statement of `body` (after a
    docstring): (0-based line index, indent), or None when the statement
    there does not start its own line."""
    start = docstring_end(body)
    if start == len(body):
        previous = body[start - 1]
        if lines[previous.end_lineno - 1][previous.end_col_offset:].strip() not in ("",) and \
                not lines[previous.end_lineno - 1][previous.end_col_offset:].lstrip().startswith("#"):
            return None
        indent = lines[previous.lineno - 1][:previous.col_offset]
        if indent.strip():
            return None
        return previous.end_lineno, indent
    statement = body[start]
    first = min([statement.lineno] + [decorator.lineno for decorator in getattr(statement, "decorator_list", [])])
    line = lines[first - 1]
    indent = line[:len(line) - len(line.lstrip())]
    if first == statement.lineno and len(indent) != statement.col_offset:
        return None  # the statement follows something on its line
    if first != statement.lineno and not line.lstrip().startswith("@"):
        return None
    if start and body[0].end_lineno >= first:
        return None
    return first - 1, indent


def scopes_to_try(tree, lines, rng, count):
    """Module-level defs, classes and methods a marker can open (not generic)."""
    scopes = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            scopes.append((node.name, node))
            if isinstance(node, ast.ClassDef):
                for inner in node.body:
                    if isinstance(inner, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        scopes.append((f"{node.name}.{inner.name}", inner))
    scopes = [(path, node) for path, node in scopes
              if not getattr(node, "type_params", None) and insertion_line(lines, node.body) is not None]
    rng.shuffle(scopes)
    # Classes and defs of both kinds first.
    scopes.sort(key=lambda entry: 0 if isinstance(entry[1], ast.ClassDef) else 1 if "." in entry[0] else 2)
    picked, seen_kind = [], set()
    for path, node in scopes:
        kind = "class" if isinstance(node, ast.ClassDef) else "method" if "." in path else "def"
        if kind not in seen_kind:
            picked.append((path, node))
            seen_kind.add(kind)
    for entry in scopes:
        if len(picked) >= count:
            break
        if entry not in picked:
            picked.append(entry)
    return picked[:count]


def is_dunder(name):
    return len(name) > 4 and name.startswith("__") and name.endswith("__")


def mangled(name, class_name):
    """`name` as Python spells it inside class `class_name`."""
    stripped = (class_name or "").lstrip("_")
    if not stripped or not name.startswith("__") or name.endswith("__"):
        return name
    return f"_{stripped}{name}"


def scope_names_to_try(node, rng, count):
    """Names a def (parameters included) or class body binds; not a class's
    dunder names, which the type machinery reads as attributes."""
    kinds = names_bound_by(node.body)
    if isinstance(node, ast.ClassDef):
        for name in [name for name in kinds if is_dunder(name)]:
            del kinds[name]
    if not isinstance(node, ast.ClassDef):
        arguments = node.args
        for argument in [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs,
                         *filter(None, [arguments.vararg, arguments.kwarg])]:
            kinds[argument.arg].add("parameter")
        kinds.pop("self", None) if rng.random() < 0.7 else None
    return sample_names(kinds, rng, count)


def with_marker(lines, at, indent, name):
    return "".join(lines[:at] + [indent + MARKER.format(name) + "\n"] + lines[at:])


def build_cases(path, source, args, rng):
    """The compositions of one file: dicts with id, scope (None: module),
    name, template, the marker's line and the scope's line."""
    tree = ast.parse(source)
    lines = source.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    cases = []
    if args.names:
        at = module_marker_line(tree)
        if args.one_name:
            bound = sorted(set(names_bound_by(tree.body)) - MODULE_PROTOCOL_NAMES)
            names = [rng.choice(bound)] if bound else []
        else:
            names = module_names_to_try(source, tree, rng, args.names)
        for name in names:
            cases.append({"scope": None, "name": name, "template": with_marker(lines, at, "", name),
                          "marker_line": at + 1, "scope_line": None})
        if args.cuts and not args.one_name:
            cuts = []
            for case in rng.sample(cases, len(cases)):
                cuts += cut_cases(case, rng, min(1, args.cuts - len(cuts)))
            cases += cuts
        platform = None if args.one_name or not args.platform_names else platform_case(tree, lines, at, rng)
        if platform:
            name, original, where = platform
            original_lines = original.splitlines(keepends=True)
            cases.append({"scope": None, "name": name, "template": with_marker(original_lines, at, "", name),
                          "marker_line": at + 1, "scope_line": None, "original": original,
                          "platform_line": where + 2})
    if args.scopes and args.scope_names:
        for scope, node in scopes_to_try(tree, lines, rng, args.scopes):
            at, indent = insertion_line(lines, node.body)
            for name in scope_names_to_try(node, rng, args.scope_names):
                cases.append({"scope": scope, "name": name, "template": with_marker(lines, at, indent, name),
                              "marker_line": at + 1, "scope_line": node.lineno,
                              "scope_kind": "class" if isinstance(node, ast.ClassDef) else "def"})
    if args.externals:
        cases += external_cases(tree, lines, module_marker_line(tree), random.Random(f"{rng.random()}:externals"),
                                args.externals, deferred_annotations(tree))
    for index, case in enumerate(cases):
        case["id"] = index
    return cases


# ---------------------------------------------------------------- composing


def compose(template, case=None):
    """("composed", ast.Module) or ("refused", message) or ("fault", text)
    of a template, or of a case cut into a root and a child (whose refusal
    names the lines of the template it stands for)."""
    from materialize_support import Assembly  # noqa: PLC0415

    try:
        if case is not None and case.get("cut"):
            return "composed", compose_cut(case, Assembly)
        if case is not None and case.get("external") is not None:
            return "composed", compose_external(template, case)
        assembly = Assembly()
        assembly.place(template)
        return "composed", assembly.materialize(location_policy="native")  # the template's positions
    except (ValueError, SyntaxError) as error:
        if case is not None and case.get("cut"):
            return "refused", as_template_message(case, str(error))
        return "refused", str(error)
    except Exception as error:  # noqa: BLE001 - every other exception is a fault of the engine
        return "fault", f"{type(error).__name__}: {error}\n{traceback.format_exc(limit=4)}"


# Where the assembly places templates of more than one key, a refusal's
# places are lines of the templates they came from.
TEMPLATE_PLACE = re.compile(r" of template `(template:[0-9a-f]+)`")


def refusal_kind(message):
    text = TEMPLATE_PLACE.sub("", message.removeprefix("native schema error: "))
    for kind, pattern in REFUSAL_KINDS:
        if pattern.search(text):
            return kind
    return "other"


def identifiers(tree):
    """Every identifier a tree binds or reads (and attribute names)."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            found.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            found.add(node.name)
        elif isinstance(node, ast.alias):
            found.add(node.asname or node.name.partition(".")[0])
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            found.update(node.names)
        elif isinstance(node, ast.arg):
            found.add(node.arg)
        elif isinstance(node, ast.Attribute):
            found.add(node.attr)
    return found


def alias_pattern(alias):
    """The alias as a word; a marked alias also inside a longer name (a
    namedtuple's generated module name holds its class's)."""
    if ALIAS_MARK in alias:
        return re.compile(r"(?<![A-Za-z0-9])" + re.escape(alias) + r"(?![A-Za-z0-9])")
    return re.compile(r"(?<![A-Za-z0-9_])" + re.escape(alias) + r"(?![A-Za-z0-9_])")


# ---------------------------------------------------------------- symtable oracle


def patch_symtable():
    """CPython 3.12 and 3.13 take a table named "top" for the module's when
    they tell whether its symbols are global or local: a def named `top`
    then shows its locals as globals, and stops doing so once it moves to an
    alias. Decide that by the table's type instead."""
    import _symtable  # noqa: PLC0415

    def lookup(self, name):
        symbol = self._symbols.get(name)
        if symbol is None:
            namespaces = self._SymbolTable__check_children(name)
            symbol = self._symbols[name] = symtable.Symbol(
                name, self._table.symbols[name], namespaces, module_scope=self._table.type == _symtable.TYPE_MODULE)
        return symbol

    symtable.SymbolTable.lookup = lookup


ANNOTATION_SCOPES = {"annotation", "TypeVar bound", "type variable", "type alias", "type parameters"}


def class_dict_readers(root, name):
    """The ids of the entries of annotation scopes (a `type` alias's value, a generic's
    parameters and bounds) that read `name` from the namespace of a class
    that binds it, through `__classdict__`: symtable calls the name global
    there, but the class's binding is found first."""
    readers = set()
    for table, parent in tables(root):
        if str(table.get_type()) not in ANNOTATION_SCOPES or "__classdict__" not in table.get_identifiers():
            continue
        outer = parent
        while outer is not None and str(outer.get_type()) in ANNOTATION_SCOPES:
            outer = next((up for candidate, up in tables(root) if candidate is outer), None)
        if outer is not None and str(outer.get_type()) == "class":
            spelled = mangled(name, outer.get_name())
            if spelled in outer.get_identifiers() and outer.lookup(spelled).is_local():
                readers.add(id(table._table))  # the entry: its wrapper is memoized weakly
    return readers


def tables(table, parent=None):
    yield table, parent
    for child in table.get_children():
        yield from tables(child, table)


def inner_scope_difference(original, composed_text, case, alias):
    """The first way the composed scopes differ from the original's for a
    binding in a def or class that moved to `alias`, or None. Every table
    keeps its symbols but that the alias stands for the name where CPython
    resolves the name to that scope's binding; the scope itself holds the
    managed import under the name."""
    from test_hygiene import symbol_flags  # noqa: PLC0415

    name = case["name"]
    before_root = symtable.symtable(original, "<original>", "exec")
    after_root = symtable.symtable(composed_text, "<composed>", "exec")
    before_all = list(tables(before_root))
    after_all = list(tables(after_root))
    if len(before_all) != len(after_all):
        return f"{len(before_all)} scopes before, {len(after_all)} after"
    parents = {id(table): parent for table, parent in before_all}
    leaf = case["scope"].rpartition(".")[2]
    targets = [table for table, _ in before_all if table.get_lineno() == case["scope_line"]
               and table.get_name() == leaf and table.get_type() in ("function", "class")]
    if len(targets) != 1:
        return None  # not found unambiguously: the execution oracle still runs
    target = targets[0]

    readers = class_dict_readers(before_root, case["name"])

    def owner(table):
        name = spelled(table)
        if name not in table.get_identifiers() or id(table._table) in readers:
            return None
        symbol = table.lookup(name)
        if table.get_type() == "module" or symbol.is_declared_global() or symbol.is_global():
            return before_root
        if symbol.is_local() or symbol.is_parameter():
            return table
        if symbol.is_free() or symbol.is_nonlocal():
            outer = parents[id(table)]
            while outer is not None:
                if outer.get_type() != "class" and spelled(outer) in outer.get_identifiers():
                    found = outer.lookup(spelled(outer))
                    if found.is_local() or found.is_parameter():
                        return outer
                outer = parents[id(outer)]
        return None

    lenient = case.get("scope_kind") == "class"
    plain = name

    def spelled(table):
        """The name as the table spells it: mangled by the innermost class."""
        while table is not None and table.get_type() != "class":
            table = parents[id(table)]
        return mangled(plain, table.get_name() if table is not None else "")

    for (before, _), (after, _) in zip(before_all, after_all):
        name = spelled(before)
        where = f"{before.get_type()} {before.get_name()} at line {before.get_lineno()}"
        if before.get_type() != after.get_type() or (
                before.get_name() != after.get_name() and (before.get_name(), after.get_name()) != (plain, alias)):
            return f"{where}: became {after.get_type()} {after.get_name()}"
        expected = {symbol.get_name(): symbol_flags(symbol) for symbol in before.get_symbols()}
        got = {symbol.get_name(): symbol_flags(symbol) for symbol in after.get_symbols()}
        if before is target:
            managed = after.lookup(name) if name in after.get_identifiers() else None
            if managed is None or not managed.is_imported():
                return f"{where}: `{name}` is not the managed import there"
            got.pop(name)
            if name in expected:
                flags = expected.pop(name)
                parameter = flags[2]
                if alias not in got:
                    return f"{where}: no alias `{alias}` for the scope's own `{name}`"
                if lenient or parameter:
                    # referenced, imported, parameter, assigned differ by design
                    keep = (3, 4, 5, 6, 7, 9, 10) if not parameter else (3, 4, 6, 7, 9, 10)
                    flags = tuple(flags[i] for i in keep)
                    got[alias] = tuple(got[alias][i] for i in keep)
                expected[alias] = flags
        elif name in expected and owner(before) is target:
            expected[alias] = expected.pop(name)
        if name != plain:
            # symtable names the table of a private def by its unmangled name:
            # whether a symbol names a scope then follows the spelling.
            for symbols in (expected, got):
                for key in (name, alias):
                    if key in symbols:
                        symbols[key] = symbols[key][:-1]
        if got != expected:
            missing = {k: v for k, v in expected.items() if got.get(k) != v}
            extra = {k: v for k, v in got.items() if expected.get(k) != v}
            return f"{where}: expected {missing}, got {extra}"
    return None


def iterated_in_comprehension(tree, name):
    """Whether a comprehension (not a generator) binds `name` as its variable."""
    return any(isinstance(node, (ast.ListComp, ast.SetComp, ast.DictComp)) and any(
        isinstance(target, ast.Name) and target.id == name for generator in node.generators
        for target in ast.walk(generator.target)) for node in ast.walk(tree))


def evaluated_only(tree):
    """`tree`, or where the module defers its annotations a copy without
    them: they read no name."""
    if not deferred_annotations(tree):
        return tree
    tree = copy.deepcopy(tree)
    for node in ast.walk(tree):
        if isinstance(node, ast.AnnAssign):
            node.annotation = ast.Constant("")
        elif isinstance(node, ast.arg):
            node.annotation = None
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            node.returns = None
    return tree


def scope_difference(original, tree, composed, composed_text, case, alias):
    """How the composed module's names resolve differently from the original's, or None."""
    from test_hygiene import CPythonScopesTest, class_reads, non_scope_names  # noqa: PLC0415

    if non_scope_names(composed) != non_scope_names(tree):
        return "attribute or keyword names changed"
    if case["scope"] is not None:
        return inner_scope_difference(original, composed_text, case, alias)
    import test_hygiene  # noqa: PLC0415

    checker = CPythonScopesTest("test_renames_exactly_what_cpython_resolves_to_the_module")
    checker.maxDiff = 4000
    before = symtable.symtable(original, "<original>", "exec")
    readers = class_dict_readers(before, case["name"])
    means_module_binding = test_hygiene.means_module_binding
    test_hygiene.means_module_binding = lambda table, symbol: id(table._table) not in readers and \
        means_module_binding(table, symbol)
    try:
        checker.assert_same_scopes(before, symtable.symtable(composed_text, "<composed>", "exec"),
                                   case["name"], alias, class_reads(evaluated_only(tree)))
    except AssertionError as error:
        return str(error)[:2000]
    finally:
        test_hygiene.means_module_binding = means_module_binding
    return None


# ---------------------------------------------------------------- judging refusals


def refusal_line(message):
    return refusal_place(message)[0]


def refusal_place(message):
    """(line, template key or None) of the first place a refusal names."""
    found = re.search(r" at line (\d+)(?: of template `(template:[0-9a-f]+)`)?", message)
    return (int(found.group(1)), found.group(2)) if found else (None, None)


def case_judge(case):
    """The independent judge (hygiene_judge.py) of a case's template."""
    return Judge(case["template"], case["name"], case["scope_line"])


def own_nodes(node, in_frame=False):
    """The nodes of a def's or class's own code (not of scopes nested in it;
    `in_frame`: nor generator expressions, which run in frames of their own)."""
    for statement in node.body:
        yield from walk_scope(statement, in_frame)


def judge_refusal(case, kind, message, tree):
    """(justified, why) for a refusal, by the independent judge and the template."""
    name = case["name"]
    line = refusal_line(message)
    root = None
    if case["scope"] is not None:
        root = root_node(tree, case["scope_line"])
    if kind == "star-import":
        star = root is None and any(isinstance(node, ast.ImportFrom) and any(alias.name == "*" for alias in node.names)
                                    and node.lineno == line for node in statements_of(tree.body))
        return star, "a star import stands there" if star else "no star import at the module's level at that line"
    if kind == "declaration":
        ok = root is not None and any(isinstance(node, (ast.Global, ast.Nonlocal)) and name in node.names
                                      and node.lineno == line for node in own_nodes(root))
        return ok, "the scope declares the name" if ok else "no declaration of the scope's at that line"
    if kind == "slots":
        return unkeepable_slots(tree, name, message)
    if kind == "super":
        return super_reads_first_parameter(root, name, line)
    if kind == "caught-update":
        return update_may_be_caught(tree, name, line)
    if kind == "spelled":
        return case_judge(case).justifies_spelled(line)
    if kind not in (*READ_KINDS, "class-update", "del-managed", "class-binds"):
        return False, "unexpected refusal"
    return case_judge(case).justifies(kind, line)


def super_reads_first_parameter(root, name, line):
    """(justified, why) for a refusal of a managed import of a def's first
    parameter where the def calls `super()` without arguments."""
    if not isinstance(root, (ast.FunctionDef, ast.AsyncFunctionDef)):
        return False, "not a def"
    positional = [*root.args.posonlyargs, *root.args.args]
    if not positional or positional[0].arg != name:
        return False, "the name is not the def's first parameter"
    own = list(own_nodes(root, in_frame=True))
    calls = {id(node) for node in own if isinstance(node, ast.Call) and not node.args and not node.keywords
             and isinstance(node.func, ast.Name) and node.func.id == "super"}
    if not any(isinstance(statement, ast.stmt) and statement.lineno == line and any(
            id(inner) in calls for inner in ast.walk(statement)) for statement in own):
        return False, "no `super()` of the def's own at that line"
    return True, "`super()` reads the first parameter's slot"


def unkeepable_slots(tree, name, message):
    """(justified, why) for a refusal of a class that moves with `__slots__`
    bound to other than a literal of strings (Python mangles slot names by the
    class's name, which the alias would change)."""
    lines = [int(found) for found in re.findall(r" at line (\d+)", message)]
    klass = next((node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name
                  and node.lineno in lines[:1]), None)
    if klass is None or len(lines) < 2:
        return False, "no class of that name at that line"

    def literal(value):
        if isinstance(value, ast.Constant):
            return isinstance(value.value, str)
        return isinstance(value, (ast.Tuple, ast.List, ast.Set)) and all(
            isinstance(item, ast.Constant) and isinstance(item.value, str) for item in value.elts)

    def slot_values(target, value):
        """The values `__slots__` takes from `target = value`: None where
        the value cannot be taken apart."""
        if isinstance(target, ast.Name):
            return [value] if target.id == "__slots__" else []
        if isinstance(target, (ast.Tuple, ast.List)):
            if isinstance(value, (ast.Tuple, ast.List)) and len(value.elts) == len(target.elts) and not any(
                    isinstance(item, ast.Starred) for item in [*target.elts, *value.elts]):
                return [found for inner, item in zip(target.elts, value.elts) for found in slot_values(inner, item)]
            if any(isinstance(inner, ast.Name) and inner.id == "__slots__" for inner in ast.walk(target)):
                return [None]
        return []

    values = []
    for node in klass.body:
        if node.lineno != lines[1]:
            continue
        if isinstance(node, ast.Assign):
            values += [found for target in node.targets for found in slot_values(target, node.value)]
        elif isinstance(node, (ast.AnnAssign, ast.AugAssign)) and isinstance(node.target, ast.Name) and \
                node.target.id == "__slots__":
            values.append(node.value if isinstance(node, ast.AnnAssign) else None)
    if not values:
        return False, "no `__slots__` of the class at that line"
    if all(value is not None and literal(value) for value in values):
        return False, "`__slots__` is a literal of strings"
    return True, "`__slots__` is not a literal of strings"


def update_may_be_caught(tree, name, line):
    """(justified, why) for a refusal of a class's `name op= value` that an
    exception may leave, caught in the class body (a `try` body with
    handlers, or a `with` body)."""

    def search(body, catching, klass):
        for statement in body:
            if klass is not None and isinstance(statement, ast.AugAssign) and isinstance(
                    statement.target, ast.Name) and statement.target.id == name and statement.lineno == line:
                if catching:
                    return True
            if isinstance(statement, ast.ClassDef):
                if search(statement.body, False, statement):
                    return True
                continue
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if search(statement.body, False, None):
                    return True
                continue
            inner = catching
            if isinstance(statement, (ast.Try, ast.TryStar)):
                if search(statement.body, catching or bool(statement.handlers), klass):
                    return True
                rest = [*statement.orelse, *statement.finalbody]
                rest += [item for handler in statement.handlers for item in handler.body]
                if search(rest, catching, klass):
                    return True
                continue
            if isinstance(statement, (ast.With, ast.AsyncWith)):
                inner = True
            for field in ("body", "orelse"):
                if search(getattr(statement, field, []), inner if field == "body" else catching, klass):
                    return True
            if isinstance(statement, ast.Match) and search(
                    [item for case in statement.cases for item in case.body], catching, klass):
                return True
        return False

    found = search(tree.body, False, None)
    return found, "a class's update in a body that catches" if found else "no caught update of a class at that line"


def explain_run_difference(case, tree, package_dir, difference):
    """(outcome, kind) for a run at module level or in a def that differs
    where the difference has a cause of its own, else None. Module level: a
    package's submodule of that name (importing it binds the package's
    attribute: outside hygiene), code reading globals() (it sees the alias
    and the managed import: by design), a moved def or class whose old name
    the module spells as a string (its __name__ is the alias: by design). A def: zero-argument super() where
    the first parameter moved (it reads the parameter's slot, now the
    managed import), 3.13's __static_attributes__ (it counts `self.x = ...`
    by the first parameter's name: README's listed limit), locals() (by
    design)."""
    name = case["name"]
    if case["scope"] is None:
        if package_dir and (os.path.exists(os.path.join(package_dir, name + ".py")) or
                            os.path.isdir(os.path.join(package_dir, name))):
            return "outside", "package-submodule"
        word = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])")
        snapshot = re.compile(r"^(dict|list|tuple|set|frozenset)\[")
        if any(isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in (
                "globals", "vars", "dir") and not node.args for node in ast.walk(tree)) and (
                any(isinstance(node, ast.Constant) and node.value == name or isinstance(node, ast.keyword)
                    and node.arg == name for node in ast.walk(tree)) or all(
                word.search(expected + composed) or snapshot.match(expected) and snapshot.match(composed)
                for _, expected, composed in getattr(difference, "items", []))):
            # The module reads its namespace (the alias and the managed import
            # are in it) or binds names in it by their text.
            return "by-design", "globals"
        if any(isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name
               for node in tree.body) and any(isinstance(node, ast.Constant) and node.value == name
                                              for node in ast.walk(tree)):
            # A def or class that moves is named by its alias (__name__), and
            # the module compares that name with its old one as text.
            return "by-design", "name-text"
        return None
    scope = [node for node in ast.walk(tree) if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
             and node.lineno == case["scope_line"]]
    if scope:
        arguments = [*scope[0].args.posonlyargs, *scope[0].args.args]
        own = [node for statement in scope[0].body for node in walk_scope(statement)]
        keys = [part.partition(": ")[0] for part in difference.split("; ") if ": " in part]
        if arguments and arguments[0].arg == name and keys and all(
                key.endswith(".__static_attributes__") for key in keys):
            return "limit", "static-attributes"  # README's listed limit
        if arguments and arguments[0].arg == name and any(
                isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "super"
                and not node.args for node in own):
            return "wrong", "super-first-parameter"
        if any(isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("locals", "vars")
               and not node.args for node in own):
            return "by-design", "locals"
    return None


def walk_scope(node, in_frame=False):
    """The nodes of a statement that belong to its own scope (not nested
    defs, classes, lambdas; `in_frame`: nor generator expressions)."""
    yield node
    for child in ast.iter_child_nodes(node):
        if not isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)) and not (
                in_frame and isinstance(child, ast.GeneratorExp)):
            yield from walk_scope(child, in_frame)


# ---------------------------------------------------------------- execution oracle


RENAME = None  # in a child: (the alias's pattern, the name), applied to every text before it is cut or sorted


def renamed(text):
    return RENAME[0].sub(RENAME[1], text) if RENAME else text


def short(value, depth=0):
    """A description of a value that two runs of the same code share."""
    try:
        if value is None or isinstance(value, (bool, int, float, complex)):
            return f"{type(value).__name__}:{value!r}"[:200]
        if isinstance(value, (str, bytes)):
            text = renamed(repr(value))
            return f"{type(value).__name__}:{text if len(text) < 200 else text[:120] + '...' + str(len(text))}"
        if isinstance(value, type):
            return f"class:{getattr(value, '__module__', '?')}.{renamed(str(getattr(value, '__qualname__', '?')))}"
        if isinstance(value, types.ModuleType):
            return f"module:{value.__name__}"
        if isinstance(value, (types.FunctionType, types.BuiltinFunctionType, types.MethodType)):
            return (f"{type(value).__name__}:{getattr(value, '__module__', '?')}."
                    f"{renamed(str(getattr(value, '__qualname__', '?')))}")
        if isinstance(value, (staticmethod, classmethod)):
            return f"{type(value).__name__}({short(value.__func__, depth + 1)})"
        if isinstance(value, property):
            return f"property({short(value.fget, depth + 1)})"
        if type(value) in (tuple, list, set, frozenset) and depth < 2:
            items = [short(item, depth + 1) for item in list(value)[:40]]
            if isinstance(value, (set, frozenset)):
                items.sort()
            return f"{type(value).__name__}[{len(value)}]({', '.join(items)})"
        if type(value) is dict and depth < 2:
            items = sorted(f"{short(key, depth + 1)}: {short(item, depth + 1)}" for key, item in list(value.items()))
            return f"dict[{len(value)}]({', '.join(items[:40])})"
        kind = type(value)
        return f"object:{kind.__module__}.{renamed(kind.__qualname__)}"
    except Exception as error:  # noqa: BLE001 - a value that cannot be described is described so
        return f"undescribable:{type(error).__name__}"


def describe_function(key, function, into):
    into[key + ".__defaults__"] = short(getattr(function, "__defaults__", None))
    into[key + ".__kwdefaults__"] = short(getattr(function, "__kwdefaults__", None))
    annotations = getattr(function, "__dict__", {}).get("__annotations__")
    if annotations is not None:
        into[key + ".__annotations__"] = short(annotations)


def describe(namespace, module, rename=None):
    """The module namespace as a flat dict of descriptions; a class module
    `module` defines also by its attributes, keyed by its qualified name
    (read through `rename`, the alias's pattern and the name, so that a
    moved class and the original share a key)."""
    skip = {"__builtins__", "__loader__", "__spec__", "__file__", "__cached__", "__name__", "__package__", "__path__"}
    into = {}
    classes = set()

    def qualname(value):
        return rename[0].sub(rename[1], value.__qualname__) if rename else value.__qualname__

    own = {id(value): value for value in list(namespace.values())
           if isinstance(value, type) and getattr(value, "__module__", None) == module}
    qualnames = collections.Counter(qualname(value) for value in own.values())
    for key, value in list(namespace.items()):
        if key in skip:
            continue
        into[key] = short(value)
        if isinstance(value, types.FunctionType):
            describe_function(key, value, into)
        elif isinstance(value, type) and getattr(value, "__module__", None) == module and id(value) not in classes \
                and qualnames[qualname(value)] == 1:
            # A class by its qualified name, once, whatever names hold it
            # (not where two classes share one).
            classes.add(id(value))
            key = f"<{qualname(value)}>"
            into[key + ".__bases__"] = short(value.__bases__)
            for attribute, item in list(vars(value).items()):
                if attribute in ("__dict__", "__weakref__", "__firstlineno__"):  # the last: where the text stands
                    continue
                inner = f"{key}.{attribute}"
                into[inner] = short(item)
                function = getattr(item, "__func__", item)
                if isinstance(function, types.FunctionType):
                    describe_function(inner, function, into)
    return into


def run_child(code, filename, name, package, timeout, rename=None):
    """Runs `code` (a code object) as module `name` in a forked child: its description."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child
        try:
            os.close(read_end)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(int(timeout))
            import importlib.util  # noqa: PLC0415

            sys.argv = [filename]
            result = {}
            module = types.ModuleType(name)
            directory = os.path.dirname(filename)
            spec = importlib.util.spec_from_file_location(
                name, filename, submodule_search_locations=[directory] if package else None)
            module.__file__ = filename
            module.__spec__ = spec
            module.__loader__ = spec.loader
            module.__package__ = name if package else name.rpartition(".")[0]
            if package:
                module.__path__ = [directory]
            parent = name.rpartition(".")[0]
            try:
                __import__(MANAGED)
                if parent:
                    importlib.import_module(parent)
            except BaseException:  # noqa: BLE001 - the same for both runs
                pass
            sys.modules[name] = module
            try:
                exec(code, module.__dict__)
                result["__outcome__"] = "ok"
            except BaseException as error:  # noqa: BLE001 - compared by type
                result["__outcome__"] = f"raised {type(error).__name__}"
            global RENAME
            RENAME = rename
            result.update(describe(module.__dict__, name, rename))
            data = json.dumps(result).encode()
            view = memoryview(data)
            while view:
                view = view[os.write(write_end, view):]
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout + 5
    timed_out = False
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([read_end], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    if timed_out:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if timed_out:
        return {"__outcome__": "timeout"}
    try:
        return json.loads(b"".join(chunks))
    except ValueError:
        return {"__outcome__": f"child died ({status})"}


# A qualified name's part as a class mangles it: a class that moves writes its
# private defs out that way, which changes their __name__ and nothing else.
MANGLED_PART = re.compile(r"(?<=\.)_[A-Za-z0-9]\w*?(__\w+)")
MANGLED_STRING = re.compile(r"'_[A-Za-z0-9]\w*?(__\w+)'")


def run_difference(originals, composed, case, alias):
    """How the composed module's run differs from the runs of the
    template's own code, or None. The managed name holds the managed
    import; what the own code ends with under the name is what the
    composition ends with under the alias, or the managed import itself."""
    first = originals[0]
    if first["__outcome__"] in ("timeout",) or first["__outcome__"].startswith("child died"):
        return None
    volatile = {key for other in originals[1:] for key in set(first) | set(other) if first.get(key) != other.get(key)}
    composed, managed, managed_key = normalized(composed, case, alias)
    problems, items = [], []
    if managed_key is not None:
        bound_there = managed_key == case["name"] or managed_key.rpartition(".")[0] + ".__bases__" in composed
        if managed is None and bound_there and composed.get("__outcome__") == "ok":
            problems.append(f"`{managed_key}` is not bound")
            items.append((managed_key, "module:json", "<absent>"))
        elif managed is not None and managed != f"module:{MANAGED}":
            problems.append(f"`{managed_key}` is {managed}, not the managed import")
            items.append((managed_key, "module:json", managed))
    # The own code ended with the managed import under the name: the alias
    # may hold an own binding that no read finds any more.
    ended_managed = managed_key is not None and managed is not None and first.get(managed_key) == managed
    for key in sorted(set(first) | set(composed)):
        if key in volatile or first.get(key) == composed.get(key):
            continue
        if ended_managed and (key == managed_key or key.startswith(managed_key + ".")):
            continue
        if key in first and key in composed and MANGLED_PART.sub(r"\1", first[key]) == MANGLED_PART.sub(
                r"\1", composed[key]):
            continue
        if key.endswith(".__static_attributes__") and key in first and key in composed and MANGLED_STRING.sub(
                r"'\1'", first[key]) == MANGLED_STRING.sub(r"'\1'", composed[key]):
            continue  # the names of self.__x that a moved class wrote out mangled
        problems.append(f"{key}: code {first.get(key, '<absent>')}, composed {composed.get(key, '<absent>')}")
        items.append((key, first.get(key, "<absent>"), composed.get(key, "<absent>")))
    if not problems:
        return None
    return DifferenceText("; ".join(problems[:6]) + (f"; ... {len(problems) - 6} more" if len(problems) > 6 else ""),
                          items)


class DifferenceText(str):
    """A difference as shown (the first few), with its items: (key, expected, composed)."""

    def __new__(cls, shown, items):
        text = super().__new__(cls, shown)
        text.items = items
        return text


def normalized(composed, case, alias):
    """A run's description with the managed name taken out and the alias
    read as the name; the managed name's description and key."""
    name = case["name"]
    prefix = "" if case["scope"] is None else f"<{case['scope']}>." if case.get("scope_kind") == "class" else None
    composed = dict(composed)
    spelled = name
    managed = managed_key = None
    if prefix is not None:
        spelled = mangled(name, case["scope"] if prefix else "")
        managed_key = prefix + spelled
        managed = composed.pop(managed_key, None)
        for key in [key for key in composed if key.startswith(managed_key + ".")]:
            composed.pop(key)
    if alias:
        # Attribute names as the class spells them; qualified names unmangled.
        pattern = alias_pattern(alias)
        composed = {pattern.sub(spelled, key): pattern.sub(name, value) for key, value in composed.items()}
    return composed, managed, managed_key


# ---------------------------------------------------------------- one file, in a worker process


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def worker(args):
    """Composes and checks the cases of one file; a JSON line per event."""
    sys.path[:0] = [args.module_dir, os.path.join(ROOT, "tests")]
    sys.setrecursionlimit(20_000)
    sys.dont_write_bytecode = True
    patch_symtable()
    import warnings  # noqa: PLC0415

    warnings.simplefilter("ignore")
    rng = random.Random(f"{args.seed}:{args.file_name}")
    try:
        source = read_source(args.file)
        compile(source, args.file, "exec", dont_inherit=True)
    except (SyntaxError, ValueError, RecursionError, MemoryError) as error:
        emit({"event": "skipped", "why": f"does not compile: {type(error).__name__}"})
        return 0
    try:
        cases = build_cases(args.file, source, args, rng)
    except RecursionError:
        emit({"event": "skipped", "why": "too deep for the case builder"})
        return 0
    if args.only_name:
        cases = [case for case in cases if case["scope"] is None and case["name"] == args.only_name] or [
            {"id": 0, "scope": None, "name": args.only_name, "marker_line": 1, "scope_line": None,
             "template": MARKER.format(args.only_name) + "\n" + source}]
    emit({"event": "cases", "count": len(cases)})
    tree = ast.parse(source)
    deferred = deferred_annotations(tree)
    originals = None
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        if args.one_name:  # the import check: modules whose own import succeeds
            original = compile(source, args.file, "exec", dont_inherit=True)
            originals = [run_child(original, args.file, args.file_name, args.package, args.timeout) for _ in range(2)]
            if originals[0]["__outcome__"] != "ok":
                emit({"event": "skipped", "why": f"the original's import: {originals[0]['__outcome__']}"})
                return 0
        for case in cases:
            if case["id"] < args.resume:
                continue
            emit({"event": "begin", "case": case["id"], "phase": "compose", "scope": case["scope"],
                  "name": case["name"]})
            outcome, result = compose(case["template"], case)
            record = {"event": "end", "case": case["id"], "scope": case["scope"], "name": case["name"],
                      "marker_line": case["marker_line"], "platform_line": case.get("platform_line"),
                      "deferred": deferred, "cut": case.get("cut"), "external": case.get("external_kind")}
            if case.get("cut"):
                record.update(root=case["root"][:4000], child=case["child"][:4000])
            if outcome == "fault":
                record.update(outcome="fault", detail=result)
            elif outcome == "refused":
                kind = refusal_kind(result)
                try:
                    justified, why = (judge_external_refusal(case, result) if case.get("external") is not None
                                      else judge_refusal(case, kind, result, ast.parse(case["template"])))
                except Exception as error:  # noqa: BLE001 - the judge's own failure, not the engine's
                    justified, why = False, f"the judge failed: {type(error).__name__}: {error}"
                line = refusal_line(result)
                template_lines = case["template"].splitlines()
                record.update(outcome="refused", kind=kind, detail=result, justified=justified, why=why,
                              line_text=template_lines[line - 1].strip() if line and line <= len(template_lines)
                              else None)
            else:
                emit({"event": "begin", "case": case["id"], "phase": "check", "scope": case["scope"],
                      "name": case["name"]})
                try:
                    case_source = case.get("original", source)
                    case_tree = ast.parse(case_source) if "original" in case else tree
                    record.update(check(case, case_source, case_tree, result, args, originals))
                except Exception as error:  # noqa: BLE001 - the checker's own failure: reported apart
                    record.update(outcome="checker-error", kind="checker",
                                  detail=f"{type(error).__name__}: {error}\n{traceback.format_exc(limit=6)}")
            emit(record)
    return 0


def check(case, source, tree, composed, args, originals):
    """The oracles on a composition. What it must run as is the template's
    own code: the template with its marker replaced by its import."""
    try:
        compile(composed, args.file, "exec", dont_inherit=True)
        text = ast.unparse(composed)
        compile(text, args.file, "exec", dont_inherit=True)
    except Exception as error:  # noqa: BLE001 - a composition that does not compile is wrong
        return {"outcome": "wrong", "kind": "compile", "detail": f"{type(error).__name__}: {error}"}
    # A class that moves writes its private names out as its old name mangled them.
    new = sorted(identifier for identifier in identifiers(composed) - identifiers(tree) - {MANAGED}
                 if ALIAS_MARK in identifier or not identifier.strip("_"))
    if len(new) > 1:
        return {"outcome": "wrong", "kind": "aliases", "detail": f"several new names: {new}"}
    alias = new[0] if new else None
    result = {"outcome": "equal", "alias": alias}
    if case.get("external") is not None:
        return check_external(case, composed, text, args, result)
    judged = case_judge(case)
    if judged.class_binds():
        return {**result, "outcome": "wrong", "kind": "class-not-refused",
                "detail": f"class `{case['scope']}` binds `{case['name']}` beside its managed import, and composed"}
    missed = judged.needing_refusal()
    if missed:
        result["missed_refusals"] = [f"line {line}: {kind}, {why}" for line, kind, why in missed]
    if alias is not None:
        difference = scope_difference(source, tree, composed, text, case, alias)
        if difference:
            # The scopes as CPython resolves them move every read of the
            # root's binding; a read that finds the managed import stays.
            # Where the judge says some read stays, each read's spelling is
            # checked against the judge's instead.
            spelled = spelling_difference(judged, case["template"], composed, case["name"], alias)
            if spelled is None and judged.some_read_stays():
                difference = None
            elif spelled is not None:
                difference = f"{spelled}; symtable: {difference}"
        if difference and iterated_in_comprehension(tree, case["name"]):
            # CPython inlines comprehensions: a comprehension's own variable
            # shows in the table of the scope around it, which symtable then
            # cannot tell from that scope's use of the moved name.
            result["symtable_unsure"] = True
        elif difference:
            return {**result, "outcome": "wrong", "kind": "scopes", "detail": difference}
    if not args.run:
        result["outcome"] = "equal-scopes"
        return result
    own = compile(own_code(case["template"]), args.file, "exec", dont_inherit=True)
    originals = [run_child(own, args.file, args.file_name, args.package, args.timeout) for _ in range(2)]
    # The composed text, not the tree: materialization puts every node on line
    # 1, where CPython merges same-named defs with equal bodies into one code
    # object (and __qualname__); that is no matter of hygiene.
    rename = (alias_pattern(alias), case["name"]) if alias else None
    ran = run_child(compile(text, args.file, "exec", dont_inherit=True), args.file, args.file_name, args.package,
                    args.timeout, rename)
    result["original_outcome"] = originals[0]["__outcome__"]
    difference = run_difference(originals, ran, case, alias)
    if difference:
        # The own code ran before the composition: where a value depends on
        # where the child maps memory (a C function's address in an
        # extension the module loads), one more run here, beside the
        # composition, shows it as the code's own variation.
        originals = [*originals, run_child(own, args.file, args.file_name, args.package, args.timeout)]
        difference = run_difference(originals, ran, case, alias)
    if difference:
        explained = explain_run_difference(case, tree, os.path.dirname(args.file) if args.package else None,
                                           difference)
        outcome, kind = explained or ("wrong", "run")
        return {**result, "outcome": outcome, "kind": kind, "detail": difference}
    return result


def check_external(case, composed, text, args, result):
    """The run of an external case beside the code its template stands for."""
    if not args.run:
        return {**result, "outcome": "equal-scopes"}
    own = compile(external_own_code(case), args.file, "exec", dont_inherit=True)
    originals = [run_child(own, args.file, args.file_name, args.package, args.timeout) for _ in range(3)]
    ran = run_child(compile(text, args.file, "exec", dont_inherit=True), args.file, args.file_name, args.package,
                    args.timeout)
    result["original_outcome"] = originals[0]["__outcome__"]
    difference = external_run_difference(originals, ran, case, composed)
    if difference:
        outcome, kind, detail = difference
        return {**result, "outcome": outcome, "kind": kind, "detail": detail}
    return result


def spelling_difference(judged, template, composed, name, alias):
    """The first `Name` of the template's that the composition spells
    otherwise than the judge says (a binding of the root's own: the alias;
    a read: the spelling that keeps it, either where both do; a read the
    judge refuses: either), or None."""
    spellings = judged.spellings_by_position()
    at = {}
    for node in ast.walk(composed):
        if isinstance(node, ast.Name) and node.id in (name, alias):
            at[(node.lineno, node.col_offset, type(node.ctx).__name__)] = node.id
    for node in ast.walk(ast.parse(template)):
        if not isinstance(node, ast.Name) or node.id != name:
            continue
        key = (node.lineno, node.col_offset, type(node.ctx).__name__)
        got = at.get(key)
        if got is None:
            continue  # not in the composition where it stood: the symtable and run oracles see it
        wanted = spellings.get(key[:2], {"name"})
        if wanted and ("name" if got == name else "alias") not in wanted:
            return f"`{name}` at line {node.lineno}, column {node.col_offset} is spelled `{got}`, the judge says " + \
                " or ".join(sorted(wanted))
    return None


# ---------------------------------------------------------------- the driver


def run_file(entry, args, script):
    """Runs the worker on one file, again after a crash; its records."""
    path, name, package, can_run = entry
    records, resume = [], 0
    started = time.monotonic()
    while True:
        command = [sys.executable, script, "--worker", "--file", path, "--file-name", name,
                   "--seed", str(args.seed), "--names", str(args.names), "--scopes", str(args.scopes),
                   "--scope-names", str(args.scope_names), "--platform-names", str(args.platform_names),
                   "--cuts", str(args.cuts), "--externals", str(args.externals),
                   "--timeout", str(args.timeout),
                   "--module-dir", args.module_dir, "--resume", str(resume)]
        if package:
            command.append("--package")
        if can_run and not args.no_run:
            command.append("--run")
        if args.one_name:
            command.append("--one-name")
        try:
            finished = subprocess.run(command, capture_output=True, text=True, timeout=args.file_timeout,
                                      env={**os.environ, "PYTHONPATH": ""}, cwd=ROOT)
            stdout, returncode, stderr = finished.stdout, finished.returncode, finished.stderr
        except subprocess.TimeoutExpired as expired:
            stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else expired.stdout or ""
            returncode, stderr = "timeout", ""
        begun = None
        for line in stdout.splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            record["file"], record["module"] = path, name
            if record["event"] == "begin":
                begun = record
            elif record["event"] == "end":
                begun = None
                records.append(record)
            elif record["event"] in ("skipped", "cases"):
                records.append(record)
        if returncode == 0:
            records.append({"event": "timing", "file": path, "seconds": time.monotonic() - started})
            return records
        if begun is None:
            records.append({"event": "end", "file": path, "module": name, "case": None, "outcome": "fault",
                            "kind": "worker", "detail": f"worker ended {returncode}: {stderr[-2000:]}"})
            return records
        crashed = isinstance(returncode, int) and returncode < 0 or returncode == "timeout"
        records.append({"event": "end", "file": path, "module": name, "case": begun["case"],
                        "outcome": "fault" if crashed else "checker-error",
                        "scope": begun.get("scope"), "name": begun.get("name"),
                        "kind": f"crash in {begun['phase']}" if crashed else "checker",
                        "detail": f"worker ended {returncode} during case {begun['case']}: {stderr[-1500:]}"})
        resume = begun["case"] + 1


def describe_case(record):
    where = "module level" if record.get("scope") is None else f"{record['scope']}"
    cut = f", cut into a root and a child ({record['cut']})" if record.get("cut") else ""
    return f"{record['module']} ({record['file']}), {where}, name `{record.get('name')}`{cut}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, default=1300, help="module files to take (0: all)")
    parser.add_argument("--count", type=int, default=0, help="stop scheduling files after this many compositions")
    parser.add_argument("--names", type=int, default=6, help="module-level names per file")
    parser.add_argument("--platform-names", type=int, default=1, choices=(0, 1),
                        help="a builtin's name bound by a statement that never runs here, per file")
    parser.add_argument("--scopes", type=int, default=3, help="defs, classes and methods per file")
    parser.add_argument("--scope-names", type=int, default=2, help="names per def, class or method")
    parser.add_argument("--cuts", type=int, default=2,
                        help="module-level cases per file also cut into a root and a child that holds statements "
                             "binding the name")
    parser.add_argument("--externals", type=int, default=1,
                        help="module-level names of each external kind per file (0: no external cases)")
    parser.add_argument("--timeout", type=float, default=20, help="seconds for one run of a module")
    parser.add_argument("--file-timeout", type=float, default=900, help="seconds for one file's worker")
    parser.add_argument("--no-run", action="store_true", help="leave out the execution oracle")
    parser.add_argument("--import-check", type=int, default=0, metavar="N",
                        help="N importable modules, one module-level name each")
    parser.add_argument("--only", help="only files whose path ends with this")
    parser.add_argument("--only-name", help=argparse.SUPPRESS)
    parser.add_argument("--report", help="write every case that is not equal as JSON lines")
    parser.add_argument("--module-dir", default=os.environ.get("VELMORA_MODULE_DIR", DEFAULT_MODULE_DIR))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--file", help=argparse.SUPPRESS)
    parser.add_argument("--file-name", help=argparse.SUPPRESS)
    parser.add_argument("--package", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--run", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--resume", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--one-name", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.module_dir = os.path.abspath(args.module_dir)
    if args.worker:
        return worker(args)
    if sys.version_info < (3, 12):
        print("CPython 3.12 or later runs this script")
        return 2

    files = corpus_files()
    if args.only:
        files = [entry for entry in files if entry[0].endswith(args.only)]
    if args.import_check:
        args.one_name, args.scopes, args.externals = True, 0, 0
        files = [entry for entry in files if entry[3]]
        files = choose_files(files, 0, args.seed)
    else:
        args.one_name = False
        files = choose_files(files, args.limit, args.seed)
    script = os.path.abspath(__file__)
    started = time.monotonic()
    records = []
    counted = files_done = 0
    wanted = args.import_check
    checked_modules = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        pending = set()
        queue = iter(files)
        while True:
            while len(pending) < args.jobs * 2:
                if args.count and counted >= args.count or wanted and checked_modules >= wanted:
                    break
                entry = next(queue, None)
                if entry is None:
                    break
                pending.add(pool.submit(run_file, entry, args, script))
            if not pending:
                break
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                file_records = future.result()
                ends = [record for record in file_records if record["event"] == "end"]
                if wanted:
                    if not ends or checked_modules >= wanted:
                        # not counted: the original's import fails, or no module-level case
                        records.extend(record for record in file_records if record["event"] in ("skipped", "timing"))
                        continue
                    checked_modules += 1
                records.extend(file_records)
                counted += len(ends)
                files_done += 1
                if files_done % 50 == 0:
                    print(f"  {files_done} files, {counted} compositions, {time.monotonic() - started:.0f} s",
                          file=sys.stderr, flush=True)
    return report(records, args, files_done, time.monotonic() - started)


def report(records, args, files_done, seconds):
    ends = [record for record in records if record["event"] == "end"]
    skipped = [record for record in records if record["event"] == "skipped"]
    outcomes = collections.Counter(record["outcome"] for record in ends)
    refusals = collections.Counter(record["kind"] for record in ends if record["outcome"] == "refused")
    unjustified = [record for record in ends if record["outcome"] == "refused" and not record["justified"]]
    wrong = [record for record in ends if record["outcome"] == "wrong"]
    explained = [record for record in ends if record["outcome"] in ("by-design", "limit", "outside")]
    explained_kinds = collections.Counter(f"{record['outcome']} {record['kind']}" for record in explained)
    wrong_kinds = collections.Counter(record["kind"] for record in wrong)
    faults = [record for record in ends if record["outcome"] == "fault"]
    missed = [record for record in ends if record.get("missed_refusals")]
    module_level = sum(1 for record in ends if record.get("scope") is None)
    cuts = collections.Counter((record["cut"], record["outcome"]) for record in ends if record.get("cut"))
    externals = collections.Counter(f"{record['external']}: {record['outcome']}" for record in ends
                                    if record.get("external"))
    version = ".".join(map(str, sys.version_info[:3]))

    for title, listed in (("WRONG", wrong), ("ENGINE FAULT", faults), ("NEEDLESS-LOOKING REFUSAL", unjustified)):
        for record in listed:
            print(f"{title}: {describe_case(record)}")
            if record.get("kind"):
                print(f"  kind: {record['kind']}")
            if record.get("line_text"):
                print(f"  line: {record['line_text']}")
            if record.get("why"):
                print(f"  judge: {record['why']}")
            print("  " + str(record.get("detail", "")).replace("\n", "\n  ")[:3000])
            if record.get("cut"):
                for part in ("root", "child"):
                    print(f"  {part}:\n    " + record[part].replace("\n", "\n    ")[:1500])
    for record in explained:
        print(f"DIFFERS {record['outcome'].upper()} ({record['kind']}): {describe_case(record)}: "
              f"{str(record.get('detail', ''))[:240]}")
    for record in missed:
        print(f"POSSIBLY MISSED REFUSAL: {describe_case(record)} ({record['outcome']}): the judge finds no spelling "
              f"that keeps {'; '.join(record['missed_refusals'])[:600]}")
    if args.import_check:
        for record in ends:
            if record["outcome"] != "equal":
                print(f"IMPORT CHECK: {describe_case(record)}: {record['outcome']} "
                      f"{record.get('kind', '')}: {str(record.get('detail', ''))[:300]}")
        print(f"import check: {outcomes['equal']} of {len(ends)} importable modules gave the own code's module")
    if args.report:
        with open(args.report, "w", encoding="utf-8") as handle:
            for record in ends:
                if record["outcome"] != "equal" or record.get("missed_refusals"):
                    handle.write(json.dumps(record) + "\n")
    timings = sorted((record["seconds"], record["file"]) for record in records if record["event"] == "timing")
    for seconds_taken, path in timings[-5:]:
        print(f"slowest: {seconds_taken:.0f} s {path}")
    for record in skipped:
        if "import" in record.get("why", ""):
            print(f"SKIPPED: {record['module']}: {record['why']}"[:300])
    confirmed = collections.Counter(record["kind"] for record in ends if record["outcome"] == "refused"
                                    and record["justified"])
    refused_text = ", ".join(f"{kind} {count} ({confirmed[kind]} confirmed)"
                             for kind, count in sorted(refusals.items())) or "none"
    platform = [record for record in ends if record.get("platform_line")]
    platform_text = (f"{len(platform)} with a builtin's name bound on some platforms only "
                     f"({sum(1 for record in platform if record['outcome'] == 'refused')} refused)")
    wrong_text = ", ".join(f"{kind} {count}" for kind, count in sorted(wrong_kinds.items())) or "none"
    explained_text = ", ".join(f"{kind} {count}" for kind, count in sorted(explained_kinds.items())) or "none"
    originals_failed = sum(1 for record in ends if record.get("original_outcome", "ok") != "ok")
    unsure = sum(1 for record in ends if record.get("symtable_unsure"))
    cut_text = (f"{sum(cuts.values())} cut into a root and a child (" + ", ".join(
        f"{kind}: {count} {outcome}" for (kind, outcome), count in sorted(cuts.items())) + ")")
    print(f"hygiene compare, CPython {version}, seed {args.seed}: {files_done} files ({len(skipped)} skipped), "
          f"{len(ends)} compositions ({module_level} at module level, {cut_text}, {platform_text}, "
          f"{sum(1 for record in ends if record.get('deferred'))} in modules with deferred annotations; "
          f"{len(ends) - module_level} in defs and classes): "
          f"{outcomes['equal']} composed and ran as the template's own code, {outcomes['equal-scopes']} composed and "
          f"equal by symtable "
          f"alone (not run), {unsure} where symtable cannot tell an inlined comprehension's variable, refused {outcomes['refused']} ({refused_text}; {len(unjustified)} needless-looking), "
          f"{len(wrong)} wrong ({wrong_text}), {len(faults)} engine faults; {len(explained)} differ by design, by a "
          f"listed limit or outside hygiene ({explained_text}); {len(missed)} possibly missed refusals; "
          f"{originals_failed} compared where the own code's import fails; "
          f"{outcomes['checker-error']} checker errors; {seconds:.0f} s")
    print(f"hygiene compare, external cases (among the compositions): {sum(externals.values())} ("
          + (", ".join(f"{kind} {count}" for kind, count in sorted(externals.items())) or "none") + ")")
    return 1 if wrong or faults else 0


if __name__ == "__main__":
    sys.exit(main())
