"""The cases of materialize_compare.py: a unit of the standard library, a
random plan of cuts over it and a random way to compose it back; and running
one case: cut, compose through the engine, materialize, compare with CPython.

Case I of seed S takes its file from S and I // PER_FILE (consecutive cases
share a file, so that most of them parse nothing) and everything else from S
and I, so it is the same on every run over the same standard library.
"""

import ast
import os
import random
import re

import cut_plans as plans
import cut_positions as positions
import cut_templates as cuts
from ast_compare import read_source
from compose_templates import MODES, compose
from external_cuts import choose_external
from materialize_known import matching

PER_FILE = 8


def corpus_files(root):
    files = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d not in ("site-packages", "__pycache__"))
        files += [os.path.join(directory, name) for name in sorted(names) if name.endswith(".py")]
    return files


class Corpus:
    """The *.py files of a library (site-packages left out), in a fixed order;
    the file last asked for is kept parsed."""

    def __init__(self, root):
        self.root = root
        self.files = corpus_files(root)
        self.cached = (None, None, None)

    def parsed(self, path):
        """(tree, units of cut_plans.units_of) of a file, or (None, None) when it does not parse."""
        if self.cached[0] != path:
            try:
                tree = ast.parse(read_source(path))
            except (SyntaxError, ValueError, UnicodeDecodeError):
                self.cached = (path, None, None)
            else:
                self.cached = (path, tree, plans.units_of(tree))
        return self.cached[1:]


class Case:
    """A case's choices: the unit, the plan and how to compose."""

    def __init__(self, seed, index, path, unit, unit_kind, plan, local_names, mode, compose_seed, external=None):
        self.seed, self.index, self.path = seed, index, path
        self.unit, self.unit_kind, self.plan = unit, unit_kind, plan
        self.local_names, self.mode, self.compose_seed = local_names, mode, compose_seed
        self.external = external  # external_cuts.ExternalCut, or None

    def label(self, corpus_root):
        line = self.unit[0].lineno if self.unit else 0
        return "%d:%d %s:%d (%s)" % (self.seed, self.index, os.path.relpath(self.path, corpus_root), line,
                                     self.unit_kind)


def make_case(corpus, seed, index, most_cuts=8):
    """The case, or a skip reason."""
    pick = random.Random("%d:file:%d" % (seed, index // PER_FILE))
    path = corpus.files[pick.randrange(len(corpus.files))]
    tree, units = corpus.parsed(path)
    if tree is None:
        return "file does not parse under 3.12"
    rng = random.Random("%d:%d" % (seed, index))
    roll = rng.random()
    kind = ("function" if roll < 0.25 else "method" if roll < 0.45 else "nested function" if roll < 0.5
            else "function with an elif" if roll < 0.6 else None)
    if kind and units[kind]:
        unit = [rng.choice(units[kind])]
    elif tree.body:
        kind = "statements"
        start = rng.randrange(len(tree.body))
        unit = tree.body[start:start + rng.randint(1, 5)]
    else:
        return "module without statements"
    if positions.marker_identifiers(ast.Module(body=unit, type_ignores=[])):
        return "identifiers in the marker namespace"
    plan = plans.random_plan(rng, unit, most_cuts)
    return Case(seed, index, path, unit, kind, plan, rng.random() < 0.3, rng.choice(MODES), rng.getrandbits(32),
                choose_external(unit, kind, seed, index))


class Outcome:
    def __init__(self, status, signature="", cutting=None, result=None, program="", composition=None):
        self.status = status          # "ok", "failed", "known" or "skipped"
        self.signature = signature
        self.cutting = cutting
        self.result = result
        self.program = program
        self.composition = composition


def summary(value):
    if isinstance(value, list):
        names = [summary(item) for item in value[:3]]
        return "[%s]" % ", ".join(names + ["..."] * (len(value) > 3))
    return type(value).__name__ if isinstance(value, ast.AST) else repr(value)


def first_difference(expected, actual, where="Module"):
    """Where two trees first differ: "Owner.field: expected != actual"."""
    if type(expected) is not type(actual):
        return "%s: %s != %s" % (where, summary(expected), summary(actual))
    if isinstance(expected, list):
        if len(expected) != len(actual):
            return "%s: %s != %s" % (where, summary(expected), summary(actual))
        for a, b in zip(expected, actual):
            found = first_difference(a, b, where)
            if found:
                return found
        return None
    if isinstance(expected, ast.AST):
        for field in expected._fields:
            found = first_difference(getattr(expected, field, None), getattr(actual, field, None),
                                     "%s.%s" % (type(expected).__name__, field))
            if found:
                return found
        return None
    return None if expected == actual else "%s: %s != %s" % (where, summary(expected), summary(actual))


def failure_signature(error):
    text = re.sub(r"\bh\d+\b", "h#", str(error))
    return "%s: %s" % (type(error).__name__, re.sub(r"\d+", "#", text))


def compile_error(module):
    try:
        compile(module, "<materialized>", "exec", dont_inherit=True)
    except (SyntaxError, ValueError, TypeError) as error:
        return error
    return None


def compiles(module):
    return compile_error(module) is None


def unparse_round_trips(unit):
    module = ast.Module(body=unit, type_ignores=[])
    return ast.dump(ast.parse(ast.unparse(module))) == ast.dump(module)


def run_case(native, case, known):
    """Cuts, composes, materializes and compares one case. A case that fails is
    looked at again: when ast.unparse does not write its unit faithfully it is
    skipped, and when it does not write one of its templates faithfully the
    fault is the harness's (templates are written by ast.unparse)."""
    avoided = {k.limitation for k in known if k.limitation}
    try:
        cutting = cuts.apply_plan(case.unit, case.plan, avoided, case.local_names)
    except AssertionError as error:
        return Outcome("failed", "harness: %s" % error)
    external = None
    if case.external:
        case.external.apply(cutting)
        external = (case.external.spelled_as, case.external.literal)
    expected = ast.Module(body=case.external.expected(case.unit) if case.external else case.unit, type_ignores=[])
    result, program, composition = compose(native, cutting, random.Random(case.compose_seed), case.mode,
                                           case.local_names, external)
    if isinstance(result, Exception):
        signature = failure_signature(result)
    elif ast.dump(result) != ast.dump(expected):
        signature = "mismatch at " + first_difference(expected, result)
        if case.external:
            signature += " (%s)" % case.external.describe()
    elif composition.policy == "native" and compile_error(result) and compiles(expected):
        # with "fix_missing" the positions are CPython's own; with "native" the engine's
        signature = "the tree does not compile, the unit does: " + failure_signature(compile_error(result))
    else:
        return Outcome("ok", cutting=cutting, result=result, program=program, composition=composition)
    if not unparse_round_trips(case.unit):
        return Outcome("skipped", "ast.unparse does not round-trip")
    try:
        cuts.apply_plan(case.unit, case.plan, avoided, case.local_names, verify=True)
    except cuts.TemplateNotRoundTripping as error:
        return Outcome("failed", "harness: a template does not round-trip through ast.unparse: %r" % str(error))
    except SyntaxError:
        pass  # a payload template that stands only inside a call (a slice) is not read back alone
    name = matching(signature, known)
    return Outcome("known" if name else "failed", name or signature, cutting, result, program, composition)
