#!/usr/bin/env python3
"""Managed-import hygiene against execution, on random programs.

Each case is a random module built from the constructs whose flow decides
what a read finds (branches, loops with `break`, `continue` and `else`,
`try` with handlers and `finally`, `with` blocks whose manager may swallow,
`match` (captures with guards), `del`, `:=` in conditionals, boolean
operators, comprehensions, annotations and handlers' types, tests that are
constants, generators, defs that read the name, bind it by `def` or `for`,
rebind it from what it holds, or declare it `global`, defs whose body binds
it as their local, generator defs that yield later code, async defs that
await it or hand it to `async with` managers and `async for` iterators,
`return` inside `try` with `finally`, defs whose endless loop calls a
closure, class bodies, a class's `global` read in its annotation scopes,
imports: one the code falls back from on ImportError, the managed import
again, another module). The module's own code ends at its end, in a loop
that is never left, in `raise` or in a handler that re-raises. The name
NAME (a builtin's, or not) is bound, deleted and read along the way; each
read appends what it found to `r`. A managed import
`velmora_pyimport(module=json, as_=NAME)` stands first in the module, first
in one of its blocks, or first in a def's or a class's body.

The composition runs beside the template's own code: the template with its
marker replaced by the import it stands for, where it stands. Then an
epilogue calls the module's later code (defs, lambdas, generators, alias
values), as a caller would once the module's code has ended, by an
exception too; a module whose loop is never left calls it from inside that
loop, and then stops by an exception no analysis of the module sees.
Generators and coroutines are run to their end by hand; later code they
hand over where they wait (a yielded value, an awaited one, an async
manager's or iterator's) is called there, and later code a def returns
once it has returned. The composition must append the same values and end
the same way, with NAME the json module at the end wherever the managed
import ran at module level, or be refused; a composition that runs
otherwise is a fault, counted by what the first read that differs found on
each side. A refusal must be one that the independent flow analysis
`hygiene_judge.py` also makes at its line (a read no spelling keeps, a
`del` that may delete the managed import, a class body that binds the name
beside it), else it is a fault too: a needless refusal. A composition that
ran as the code where the judge finds a refusal missed is counted apart
(the run may not have taken the path that shows it). The first `--shrink`
cases of each kind are printed cut down, statement by statement, to what
still shows them; the rest are named.

`--compositions N` and `--splices N` then check compositions of several
templates the same way (hygiene_compositions.py says how), and
`--external-count N` modules of the same making exercise external overlays
(external_fuzz.py): each runs beside the code it stands for.

    python3.12 scripts/hygiene_fuzz.py [--seed S] [--count N] [--compositions N] [--splices N]
                                       [--external-count N] [--jobs J] [--module-dir DIR] [--shrink N]

The lines before each summary count the modules (compositions) that hold
each construct, by outcome, and the cases of each kind of fault; the
summaries are the last lines; exit status 1 on any fault.
"""

import argparse
import ast
import collections
import json
import os
import random
import signal
import sys
import types

from hygiene_compare import refusal_kind, refusal_line
from hygiene_judge import READ_KINDS, Judge, declaring_holders, own_code

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALIAS = "__velmora_scoped_"
PLACEMENT = "must appear in the contiguous top-of-Velmora-scope prefix"
RUN_SECONDS = 2.0

# What the module has before its own code: what a read appends, a manager
# that swallows what its body raises when told to, and the epilogue, which
# calls code that runs later wherever the module's own code stops or waits.
PRELUDE = """\
r = []
import sys as _sys
_size = lambda items: items.__len__()
class _Swallow:
    def __init__(self, swallow): self.swallow = swallow
    def __enter__(self): return 'entered'
    def __exit__(self, *exc): return self.swallow
class _Stop(BaseException):
    pass
class _OwnError(Exception):
    def __new__(cls, *args): return 'own'
class _Rec:
    def __init_subclass__(cls, seen=None, **kw): cls.seen = seen
def _base(value):
    return type('_B', (), {'seen': value})
def _call(value):
    if isinstance(value, type(_sys)):
        return value.__name__
    return value('ab') if callable(value) else type(value).__name__
def _seen(read):
    try:
        return _drive(read())
    except NameError:
        return 'unbound'
    except _Stop:
        return 'stopped'
    except Exception as error:
        return type(error).__name__
def _later():
    for later in ('_f', '_l', '_w', '_a', *sorted(name for name in globals() if name.startswith('_e'))):
        if later in globals():
            r.append(_seen(globals()[later]))
    if '_g' in globals():
        r.append(_seen(lambda: list(_g)))
def _drive(value):
    kind = type(value).__name__
    if kind == 'function':  # later code handed back by a return or a wait: it runs there
        return ['later', _seen(value)]
    if kind not in ('generator', 'coroutine'):
        return value
    # Run to its end by hand; at each wait, what it yields (later code it
    # made) is called while it is suspended there.
    found = []
    try:
        while True:
            found.append(_drive(value.send(None)))
    except StopIteration as stop:
        found.append(_drive(stop.value))
    return found
class _Wait:
    def __init__(self, value): self.value = value
    def __await__(self): return (yield self.value)
class _AWith:
    def __init__(self, swallow, later=0): self.swallow, self.later = swallow, later
    async def __aenter__(self):
        await _Wait(self.later)
        return 'entered'
    async def __aexit__(self, *exc):
        await _Wait(self.later)
        return self.swallow
class _AIter:
    def __init__(self, count, later=0): self.count, self.later = count, later
    def __aiter__(self): return self
    async def __anext__(self):
        await _Wait(self.later)
        if self.count <= 0:
            raise StopAsyncIteration
        self.count -= 1
        return lambda s: 'own'
def _wrap(value):
    found = _call(value)
    return lambda s: 'wrapped ' + found
_ticks = [0]
def _tick(limit):
    _ticks[0] += 1
    if _ticks[0] >= limit:
        _later()
        raise _Stop
def _stop_at(count, limit):
    if count >= limit:
        raise _Stop
"""

MARKER = "velmora_pyimport(module=json, as_={})"

OWN = "(lambda s: 'own')"

# Tests CPython's compiler takes as constants, beside `True` and `False`.
CONSTANT_TESTS = ["not 0", "not ''", "not 1", "-1", "+1", "-0", "()"]
ENDLESS_TESTS = ["True", "True", "True", "1", "not 0", "-1"]

# Compound statements, by weight.
STATEMENT_KINDS = [("if", 3), ("for", 3), ("while", 3), ("try", 3), ("with", 3), ("match", 3), ("class", 3),
                   ("assert", 3), ("closure loop", 1), ("class global", 1), ("annotations", 1), ("def body", 2)]

# Where the managed import stands: first in the module, first in a block of
# the module's, first in a def's body or in a class's, by weight.
PLACES = [("module", 5), ("block", 3), ("def", 2), ("class", 1)]
KINDS = [kind for kind, _ in STATEMENT_KINDS]

# How the module's own code ends: at its end, in a loop that is never left
# (which calls the later code itself, then stops by an exception that static
# analysis cannot see), in `raise`, or in a handler that re-raises.
ENDINGS = [("end", 10), ("endless loop", 4), ("raise", 2), ("re-raising handler", 4)]


class Generator:
    def __init__(self, rng, name):
        self.rng = rng
        self.name = name
        self.counter = 0
        self.hits = set()  # the constructs this module holds, for the summary
        self.in_class = 0  # class bodies around the code being made
        self.in_def = 0  # def bodies around the code being made
        # The def whose body is being made: "plain", "generator" (it yields)
        # or "async"; None outside one (a template's top level may not return).
        self.flavor = None

    def fresh(self):
        self.counter += 1
        return f"_v{self.counter}"

    def condition(self):
        if self.rng.random() < 0.15:
            self.hits.add("constant test")
            return self.rng.choice(CONSTANT_TESTS)
        # `_size`: the generator's own tests never read the name the module binds.
        return self.rng.choice(["True", "False", "_size(r) % 2 == 0", "_size(r) > 2"])

    def read(self, what=None):
        """A read that runs where it stands (`what`: an expression that reads the name)."""
        what = what or self.name
        return f"try:\n    r.append(_call({what}))\nexcept NameError:\n    r.append('unbound')"

    def deletion(self):
        return f"try:\n    del {self.name}\nexcept NameError:\n    pass"

    def simple(self):
        n = self.name
        return self.rng.choice([
            f"{n} = {OWN}",
            f"{n} = {OWN}",
            self.deletion(),
            self.read(),
            self.read(),
            f"{self.condition()} and ({n} := {OWN})",
            f"({n} := {OWN}) if {self.condition()} else 0",
            f"[({n} := {OWN}) for _ in range({self.rng.randint(0, 2)})]" if not self.in_class else self.read(),
            f"_g = (_call({n}) for _ in range(1))",
            f"def _f():\n    return _call({n})",
            f"_l = lambda: _call({n})",
            f"def _h():\n    global {n}\n    {n} = {OWN}",
            f"def _d():\n    global {n}\n    del {n}",
            "try:\n    _h()\nexcept Exception:\n    pass",
            # An import the code may fall back from, the managed import
            # again (which keeps the name), another module.
            f"try:\n    from _absent_module import {n}\nexcept ImportError:\n    pass",
            f"import json as {n}",
            f"import os as {n}",
            "try:\n    _d()\nexcept Exception:\n    pass",
            self.read(f"[{n} for _ in range(1)][0]"),
            # A def of the name; an own binding made from what the name
            # holds (`log = log.getLogger(...)`); a `for` target.
            f"def {n}(s):\n    return 'def'",
            f"try:\n    {n} = _wrap({n})\nexcept NameError:\n    pass",
            f"for {n} in ({OWN},):\n    {self.read().replace(chr(10), chr(10) + '    ')}",
        ])

    def block(self, depth, in_loop):
        count = self.rng.randint(1, 3)
        return "\n".join(self.statement(depth, in_loop) for _ in range(count))

    def statement(self, depth, in_loop):
        if self.flavor and not self.in_class and depth > 0 and self.rng.random() < 0.25:
            if self.flavor != "plain" and self.rng.random() < 0.7:
                return self.waiting(depth, in_loop)
            return self.returning(depth, in_loop)
        if depth <= 0 or self.rng.random() < 0.35:
            if in_loop and self.rng.random() < 0.2:
                return self.rng.choice(["break", "continue", f"if {self.condition()}: break"])
            return self.simple()
        kind = self.rng.choices(KINDS, [weight for _, weight in STATEMENT_KINDS])[0]
        inner = lambda loop=in_loop: indent(self.block(depth - 1, loop))
        if kind == "if":
            text = f"if {self.condition()}:\n{inner()}"
            if self.rng.random() < 0.5:
                text += f"\nelse:\n{inner()}"
            return text
        if kind == "for":
            text = f"for _i in range({self.rng.randint(0, 2)}):\n{inner(True)}"
            if self.rng.random() < 0.4:
                text += f"\nelse:\n{inner()}"
            return text
        if kind == "while":
            counter = self.fresh()
            test = self.rng.choice(ENDLESS_TESTS) if self.rng.random() < 0.3 else \
                f"{counter} < {self.rng.randint(0, 2)}"
            body = indent(f"{counter} += 1\nif {counter} > 3: break\n" + self.block(depth - 1, True))
            text = f"{counter} = 0\nwhile {test}:\n{body}"
            if self.rng.random() < 0.3:
                text += f"\nelse:\n{inner()}"
            return text
        if kind == "try":
            return self.try_statement(depth, in_loop)
        if kind == "with":
            return self.with_statement(depth, in_loop, "with _Swallow({})", 0.4)
        if kind == "match":
            return self.match_statement(inner)
        if kind == "class":
            self.in_class += 1
            body = self.block(depth - 1, False)
            self.in_class -= 1
            return f"class _K{self.fresh()}:\n{indent(body)}"
        if kind == "def body":
            if self.in_class or self.in_def:
                return self.simple()
            # A def whose body binds, deletes and reads the name as its
            # local, which the epilogue calls.
            self.hits.add("def whose body binds the name")
            flavor = self.rng.choices(["plain", "generator", "async"], [5, 2, 3])[0]
            self.in_def += 1
            self.flavor = flavor
            body = self.block(depth - 1, False)
            if flavor == "generator" and "yield" not in body:
                body = f"yield lambda: _call({self.name})\n{body}"
            self.flavor = None
            self.in_def -= 1
            if flavor != "plain":
                self.hits.add(f"{flavor} def")
            return f"{'async def' if flavor == 'async' else 'def'} _e{self.fresh()}():\n{indent(body)}"
        if kind == "closure loop":
            return self.closure_loop()
        if kind == "class global":
            return self.class_global()
        if kind == "annotations":
            return self.annotated_def()
        return f"try:\n    assert ({self.name} := {OWN})\nexcept AssertionError:\n    pass"

    def try_statement(self, depth, in_loop):
        inner = lambda: indent(self.block(depth - 1, in_loop))
        body = self.block(depth - 1, in_loop)
        if self.rng.random() < 0.4:
            body += "\nraise KeyError"
        text = f"try:\n{indent(body)}"
        handlers = self.rng.randint(0 if self.rng.random() < 0.5 else 1, 2)
        if handlers and self.rng.random() < 0.3:
            # Its type runs before the handlers after it are tried.
            self.hits.add("walrus in a handler's type")
            text += f"\nexcept ({self.name} := _OwnError):\n{inner()}"
            handlers = max(handlers, 2) - 1
        for _ in range(handlers):
            caught = self.rng.choice(["KeyError", "Exception", "ValueError"])
            named = f" as {self.name}" if self.rng.random() < 0.2 else ""
            text += f"\nexcept {caught}{named}:\n{inner()}"
        if handlers and self.rng.random() < 0.3:
            text += f"\nelse:\n{inner()}"
        if not handlers or self.rng.random() < 0.4:
            text += f"\nfinally:\n{inner()}"
        return text

    def with_statement(self, depth, in_loop, opening, raising):
        """`opening` (a `with` or `async with` whose manager is told, by
        `opening.format(...)`, whether to swallow what its body raises, which
        it does with the chance `raising`); what it does not swallow is caught."""
        swallow = self.rng.choice(["True", "False"])
        target = f" as {self.name}" if self.rng.random() < 0.3 else ""
        body = self.block(depth - 1, in_loop)
        if self.rng.random() < raising:
            body += "\nraise KeyError"
        text = f"{opening.format(swallow)}{target}:\n{indent(body)}"
        if swallow == "False" and "raise KeyError" in body:
            text = f"try:\n{indent(text)}\nexcept KeyError:\n    pass"
        return text

    def later_value(self):
        """What a wait hands its caller: nothing, or later code that reads the name."""
        return self.rng.choice(["0", f"lambda: _call({self.name})"])

    def waiting(self, depth, in_loop):
        """Where a generator or coroutine waits (`yield`, `await`, an `async
        with`'s entry and exit, each item of an `async for`, in a statement or
        a comprehension): the caller runs the later code handed to it there."""
        n = self.name
        if self.flavor == "generator":
            self.hits.add("yield")
            return f"yield {self.later_value()}"
        kind = self.rng.choice(["await", "await", "async with", "async for", "async comprehension"])
        self.hits.add(kind)
        if kind == "await":
            return f"await _Wait({self.later_value()})"
        if kind == "async with":
            return self.with_statement(depth, in_loop, f"async with _AWith({{}}, {self.later_value()})", 0.3)
        count = self.rng.randint(0, 2)
        if kind == "async for":
            target = n if self.rng.random() < 0.4 else "_i"
            text = f"async for {target} in _AIter({count}, {self.later_value()}):\n{indent(self.block(depth - 1, True))}"
            if self.rng.random() < 0.3:
                text += f"\nelse:\n{indent(self.block(depth - 1, in_loop))}"
            return text
        return (f"try:\n    r.append([_call({n}) async for _i in _AIter({count}, {self.later_value()})])\n"
                f"except NameError:\n    r.append('unbound')")

    def returning(self, depth, in_loop):
        """A `return` inside `try` whose `finally` runs after the value is made."""
        self.hits.add("return in try/finally")
        value = self.rng.choice([f"_call({self.name})", f"lambda: _call({self.name})", "0"])
        body = self.block(depth - 1, in_loop) + f"\nreturn {value}"
        return f"try:\n{indent(body)}\nfinally:\n{indent(self.block(depth - 1, in_loop))}"

    def match_statement(self, inner):
        n = self.name
        subject = self.rng.choice(["0", "1", "2", OWN])
        if self.rng.random() < 0.4:
            # Every path tries the capture, which binds before its guard runs.
            self.hits.add("capture with a guard on every path")
            text = f"match {subject}:\n    case {n} if {self.condition()}:\n{indent(inner())}"
            if self.rng.random() < 0.5:
                text += f"\n    case _:\n{indent(inner())}"
            return text
        return (f"match {subject}:\n    case 1:\n{indent(inner())}\n    case {n} if {self.condition()}:\n"
                f"{indent(inner())}\n    case _:\n{indent(inner())}")

    def def_statement(self):
        """What a def's own code does to the name (its local, or the module's under `global`)."""
        n = self.name
        return self.rng.choice([
            f"{n} = {OWN}",
            self.deletion(),
            self.read(),
            f"if {self.condition()}:\n    {n} = {OWN}",
        ])

    def closure_loop(self):
        """A def whose code never ends normally: its endless loop calls a
        closure that reads the name, and stops by an exception it cannot see."""
        self.hits.add("def with an endless loop calling a closure")
        n = self.name
        lines = []
        if self.rng.random() < 0.5:
            lines.append(f"global {n}")
        lines += [self.def_statement() for _ in range(self.rng.randint(0, 2))]
        lines.append(f"def _c():\n    return _call({n})")
        lines += [self.def_statement() for _ in range(self.rng.randint(0, 1))]
        body = [f"r.append(_seen(_c))", *(self.def_statement() for _ in range(self.rng.randint(0, 2)))]
        self.rng.shuffle(body)
        body += ["_n += 1", f"_stop_at(_n, {self.rng.randint(1, 3)})"]
        lines += ["_n = 0", f"while {self.rng.choice(ENDLESS_TESTS)}:\n{indent(chr(10).join(body))}"]
        return f"def _w():\n{indent(chr(10).join(lines))}"

    def class_global(self):
        """A class that declares the name global, read in its annotation
        scopes: an alias value, a bound, a generic class's bases and
        keywords, a generic method's annotations."""
        self.hits.add("class global in annotation scopes")
        n = self.name
        scope, value = self.rng.choice([
            (f"type _T = {n}", "_C._T.__value__"),
            (f"type _T[_S: {n}] = int", "_C._T.__type_params__[0].__bound__"),
            (f"class _I[_S: {n}]: pass", "_C._I.__type_params__[0].__bound__"),
            (f"class _I[_S](_Rec, seen={n}): pass", "_C._I.seen"),
            (f"class _I[_S](_base({n})): pass", "_C._I.seen"),
            (f"def _m[_S](self, x: {n}): pass", "_C._m.__annotations__['x']"),
        ])
        body = [f"global {n}"] if self.rng.random() < 0.8 else []
        if self.rng.random() < 0.3:
            body.append(f"{n} = {OWN}")
        body.append(scope)
        klass = f"class _C:\n{indent(chr(10).join(body))}"
        if self.rng.random() < 0.3:  # the module's own class
            return f"{klass}\n_a = lambda: _call({value})"
        local = [f"{n} = (lambda s: 'def')"] if self.rng.random() < 0.8 else []
        return f"def _a():\n{indent(chr(10).join([*local, klass, f'return _call({value})']))}"

    def annotated_def(self):
        """A def's annotations, evaluated where it is made, in CPython's order
        (positional-or-keyword, positional-only, *args, keyword-only,
        **kwargs, return): a `:=` in one, read in another."""
        self.hits.add("walrus in annotations")
        n = self.name

        def annotation(after=": "):
            return self.rng.choice([f"{after}({n} := {OWN})", f"{after}r.append(_call({n}))", "", f"{after}int"])

        parts = []
        if self.rng.random() < 0.6:
            parts += [f"_p{annotation()}", "/"]
        parts.append(f"_b{annotation()}")
        if self.rng.random() < 0.6:
            parts.append(f"*_s{annotation()}")
        elif self.rng.random() < 0.5:
            parts.append("*")
        if parts[-1] == "*" or self.rng.random() < 0.6:
            parts.append(f"_k{annotation()}")
        if self.rng.random() < 0.6:
            parts.append(f"**_w{annotation()}")
        returns = annotation(" -> ") if self.rng.random() < 0.6 else ""
        return (f"try:\n    def _q({', '.join(parts)}){returns}: pass\nexcept NameError:\n"
                f"    r.append('unbound')")

    def ending(self):
        kind = self.rng.choices([kind for kind, _ in ENDINGS], [weight for _, weight in ENDINGS])[0]
        if kind == "end":
            return ""
        self.hits.add(f"module ends: {kind}")
        if kind == "raise":
            return "\nraise KeyError"
        if kind == "endless loop":
            # No `break` and no `continue` reach it: every run gets to `_tick`.
            body = [self.statement(2, False) for _ in range(self.rng.randint(1, 3))]
            body.insert(self.rng.randint(0, len(body)), f"_tick({self.rng.randint(1, 3)})")
            return f"\nwhile {self.rng.choice(ENDLESS_TESTS)}:\n{indent(chr(10).join(body))}"
        body = self.block(2, False)
        if self.rng.random() < 0.5:
            body += "\nraise KeyError"
        caught = self.rng.choice(["KeyError", "Exception"])
        return f"\ntry:\n{indent(body)}\nexcept {caught}:\n{indent(self.block(2, False))}\n    raise"

    def module(self):
        return self.place_marker(self.module_code())

    def module_code(self, statements=(2, 6), depth=3):
        """A module's code, before its managed import is placed."""
        body = "\n".join(self.statement(depth, False) for _ in range(self.rng.randint(*statements)))
        ending = self.ending()
        if ending and self.rng.random() < 0.5:
            body = f"_l = lambda: _call({self.name})\n{body}"  # later code for the epilogue to call
        return body + ending + "\n"

    def place_marker(self, code):
        """The code with the managed import first in the module (before the
        prelude), in a block of the module's, or in a def's or class's body."""
        place = self.rng.choices([place for place, _ in PLACES], [weight for _, weight in PLACES])[0]
        marker = MARKER.format(self.name)
        if place != "module":
            tree = ast.parse(code)
            bodies = []
            for node in scope_nodes(tree, place):
                for field in ("body", "orelse", "finalbody"):
                    block = getattr(node, field, None)
                    if block and isinstance(block[0], ast.stmt) and not (place == "block" and node is tree):
                        bodies.append(block)
                if place == "block":
                    bodies += [inner.body for inner in [*getattr(node, "handlers", []), *getattr(node, "cases", [])]]
            if bodies:
                self.hits.add(f"managed import in a {place}" + ("'s body" if place != "block" else ""))
                self.rng.choice(bodies).insert(0, ast.parse(marker).body[0])
                return ast.unparse(tree) + "\n"
        return marker + "\n" + code


def scope_nodes(tree, place):
    """The nodes whose blocks a marker may open for `place`: the module's
    compound statements ("block", not inside a def or class), or defs or
    classes ("def", "class") at any depth."""
    if place == "block":
        found, stack = [], [tree]
        while stack:
            node = stack.pop()
            found.append(node)
            for child in ast.iter_child_nodes(node):
                if isinstance(child, (ast.stmt, ast.excepthandler, ast.match_case)) and not isinstance(
                        child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    stack.append(child)
        return [node for node in found if isinstance(node, (ast.Module, ast.stmt))]
    kind = ast.ClassDef if place == "class" else (ast.FunctionDef, ast.AsyncFunctionDef)
    return [node for node in ast.walk(tree) if isinstance(node, kind)]


def indent(text):
    return "\n".join("    " + line if line else line for line in text.split("\n"))


def run(code):
    """What `r` holds when `code` (a text or a code object) has run and the
    epilogue has called its later code, and how it ended."""
    namespace = {"__name__": "fuzzed"}
    previous = signal.signal(signal.SIGALRM, too_long)
    try:
        outcome = timed(lambda: exec(code if isinstance(code, types.CodeType) else compile(code, "<fuzzed>", "exec"),
                                     namespace))
        # A module that stops in its endless loop has called the epilogue
        # there; one that ends, by an exception too, is called as a caller would.
        if outcome != "_Stop" and callable(namespace.get("_later")):
            then = timed(namespace["_later"])
            outcome += "" if then == "ok" else " then " + then
    finally:
        signal.signal(signal.SIGALRM, previous)
    return namespace.get("r"), outcome, namespace


def timed(call):
    """How `call` ends ("ok", or its exception's type), within RUN_SECONDS."""
    signal.setitimer(signal.ITIMER_REAL, RUN_SECONDS)
    try:
        call()
        return "ok"
    except BaseException as error:  # the program's own end, compared as it is
        return type(error).__name__
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


class TooLong(BaseException):
    """A run that went on past RUN_SECONDS (a loop whose end a shrinking step took out)."""


def too_long(signum, frame):
    raise TooLong


def template_of(name, code):
    """The template: the prelude, then the code; a managed import first in
    the code stands first in the template."""
    marker = MARKER.format(name) + "\n"
    if code.startswith(marker):
        return marker + PRELUDE + code[len(marker):]
    return PRELUDE + code


def own_code_of(name, template):
    """The template's own code: each marker replaced by its import, which
    also notes that it ran."""
    managed = f"import json as {name}\n"
    return own_code(template).replace(managed, f"import json as {name}; globals().setdefault('_ran', []).append(1)\n")


def check(Assembly, name, code):
    """(outcome, detail): "skip" (no code Python accepts, or a marker where
    none may stand), "composed", "refused", "needless refusal" (the
    refusal's message and why the judge finds it needless), "runs
    otherwise" (what differs; detail[0] its kind) or "missed refusal" (it
    ran as the code, but the judge finds a read that no spelling keeps)."""
    template = template_of(name, code)
    try:
        compiled = compile(own_code_of(name, template), "<fuzzed>", "exec")
    except SyntaxError:
        return "skip", None
    assembly = Assembly()
    try:
        assembly.place(template)
        composed = ast.unparse(assembly.materialize())
    except ValueError as error:
        return refusal_outcome(error, lambda message: needless_refusal(template, name, message))
    declared = declared_outcome(ast.parse(template), name, without_prelude(composed))
    if declared:
        return declared
    if ALIAS not in composed:
        return "composed", None  # nothing collided: the managed import is simply there, as the code asks
    module_root = template.startswith(MARKER.format(name)) or any(
        line.startswith(MARKER.format(name)) for line in template.splitlines())
    shown = without_prelude(composed)
    differs = run_difference(compiled, composed, name, lambda own: module_root and own.get("_ran"), shown)
    if differs:
        return differs
    return missed_outcome(Judge(template, name).needing_refusal(), shown)


def declared_outcome(tree, name, shown, where=lambda line: f"line {line}"):
    """("runs otherwise", (kind, detail)) where a def or class that declares
    `name` global or nonlocal holds its managed import, which must be
    refused whatever a run shows; else None."""
    lines = declaring_holders(tree, name)
    if not lines:
        return None
    kind = "a managed import in a def or class that declares its name global or nonlocal composed"
    return "runs otherwise", (kind, f"{kind} ({where(lines[0])})\n{shown}")


def missed_outcome(missed, shown, where=lambda line: f"line {line}"):
    """("missed refusal", (kinds, detail)) for the refusals the judge finds
    missed ((line, kind, why), the line shown by `where`), or "composed"."""
    if not missed:
        return "composed", None
    kind = ", ".join(sorted({found[1] for found in missed}))
    return "missed refusal", (kind, "; ".join(f"{where(line)}: {found_kind}, {why}"
                                              for line, found_kind, why in missed) + f"\n{shown}")


def refusal_outcome(error, needless):
    """(outcome, detail) of a materialization that raised `error`: a refusal
    (of no kind the judge must confirm, or confirmed: `needless(message)` is
    None), a needless refusal, or "skip"; any other error goes on."""
    if "native schema error" not in str(error):
        raise error
    if PLACEMENT in str(error):
        return "skip", None  # a shrinking step left a marker after other code
    why = needless(str(error))
    return ("needless refusal", f"{why}\n{error}") if why else ("refused", str(error))


def run_difference(compiled, composed, name, managed_ran, shown):
    """("runs otherwise", (kind, detail)) where the composition (`shown` as
    printed) runs otherwise than the code, or ends without the managed
    import under `name` where `managed_ran(the code's namespace)`; else None."""
    expected_r, expected_outcome, own_namespace = run(compiled)
    got_r, got_outcome, namespace = run(composed)
    if (got_r, got_outcome) != (expected_r, expected_outcome):
        kind = difference_kind(expected_r, expected_outcome, got_r, got_outcome)
        return "runs otherwise", (kind, f"{kind}: code {(expected_r, expected_outcome)}, composition "
                                        f"{(got_r, got_outcome)}\n{shown}")
    if managed_ran(own_namespace) and namespace.get(name) is not json:
        kind = "the managed name is not the managed import at the end"
        return "runs otherwise", (kind, f"{kind}: {namespace.get(name, '<unbound>')!r}\n{shown}")
    return None


def seen(value):
    """What a read appended, as the kind of thing it found."""
    if isinstance(value, list):  # what a generator or coroutine handed over, in order
        return "[" + ", ".join(map(seen, value)) + "]"
    if not isinstance(value, (str, int)):
        return repr(value)
    return {"json": "managed import", "own": "own binding", 2: "builtin", "unbound": "nothing",
            "def": "a def's binding", "os": "another module"}.get(value, repr(value))


def difference_kind(expected_r, expected_outcome, got_r, got_outcome):
    """What the first read that differs found in the code and in the composition."""
    for index, (code_value, composed_value) in enumerate(zip(expected_r or [], got_r or [])):
        if code_value != composed_value:
            return f"code finds {seen(code_value)}, composition {seen(composed_value)}"
    if expected_outcome != got_outcome:
        return f"code ends {expected_outcome}, composition {got_outcome}"
    return "reads end elsewhere"


def without_prelude(composed):
    """The composition as printed: the code without the prelude."""
    prelude = {ast.dump(statement) for statement in ast.parse(PRELUDE).body}
    body = [statement for statement in ast.parse(composed).body if ast.dump(statement) not in prelude]
    return ast.unparse(ast.Module(body=body, type_ignores=[]))


def needless_refusal(template, name, message):
    """Why the judge finds no read, `del` or class body that needs the
    refusal `message` names, or None."""
    kind = refusal_kind(message)
    if kind not in (*READ_KINDS, "del-managed", "class-binds"):
        return None if kind != "other" else "a refusal of no known kind"
    justified, why = Judge(template, name).justifies(kind, refusal_line(message))
    return None if justified else why


def keeps_loops_finite(statement):
    """A loop's counter, its `break`, `_tick` or `_stop_at`: what ends a loop
    the generator made."""
    if isinstance(statement, (ast.AugAssign, ast.Assign)):
        target = statement.target if isinstance(statement, ast.AugAssign) else statement.targets[0]
        return isinstance(target, ast.Name) and target.id.startswith(("_v", "_n"))
    if isinstance(statement, ast.If):
        test = statement.test
        return isinstance(test, ast.Compare) and isinstance(test.left, ast.Name) and test.left.id.startswith("_v")
    return isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call) and isinstance(
        statement.value.func, ast.Name) and statement.value.func.id in ("_tick", "_stop_at")


def fault_kind(outcome, detail):
    """The outcome, with what differs where it has kinds."""
    return f"{outcome}: {detail[0]}" if outcome in ("runs otherwise", "missed refusal") else outcome


def shrink(Assembly, name, code, kind):
    """The case cut down, edit by edit, while it keeps its `kind` of fault:
    a statement left out (anywhere), a block put in its statement's place,
    a handler or a case left out."""
    tree = ast.parse(code)

    def keeps():
        outcome, detail = check(Assembly, name, ast.unparse(tree) + "\n")
        return outcome != "skip" and fault_kind(outcome, detail) == kind

    while reduce_statements(tree, keeps):
        pass
    return ast.unparse(tree) + "\n"


def reduce_statements(node, keeps, fixed=lambda statement: False):
    """One pass of cuts over the statement lists of `node` and of what is left
    inside them, each kept where `keeps()` still holds; whether it cut
    anything. `fixed(statement)`: a statement that must stay (its insides
    may still be cut)."""

    def replacements(field, items, index):
        item = items[index]
        if field in ("handlers", "cases"):
            return [[]] if len(items) > 1 else []
        if keeps_loops_finite(item) or fixed(item):
            return []
        found = [[]] if len(items) > 1 else [] if isinstance(item, ast.Pass) else [[ast.Pass()]]
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return found  # its body in its place would run at once, in another scope
        for inner in ("body", "orelse", "finalbody"):
            block = getattr(item, inner, None)
            if any(keeps_loops_finite(statement) for statement in block or []) and isinstance(item, ast.While):
                continue  # `_tick` out of its loop would call the later code before the module's code ran
            if isinstance(block, list) and block and isinstance(block[0], ast.stmt):
                found.append(block)
        return found

    cut = False
    for field in ("body", "orelse", "finalbody", "handlers", "cases"):
        items = getattr(node, field, None)
        if not isinstance(items, list):
            continue
        for index in reversed(range(len(items))):
            for replacement in replacements(field, items, index):
                kept = items[index]
                items[index:index + 1] = replacement
                if keeps():
                    cut = True
                    break
                items[index:index + len(replacement)] = [kept]
    for child in ast.iter_child_nodes(node):
        if not (isinstance(child, ast.stmt) and keeps_loops_finite(child)):
            cut |= reduce_statements(child, keeps, fixed)
    return cut


def checked(check_one, cases, jobs):
    """`check_one(case)` of each case, in order, in `jobs` forked processes."""
    if jobs <= 1:
        return map(check_one, cases)
    import multiprocessing  # noqa: PLC0415 - only a parallel run needs it

    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        return pool.map(check_one, cases, chunksize=4)


def checked_module(case):
    """(outcome, detail) of one generated module: an engine fault is anything but a refusal."""
    index, name, code, _ = case
    try:
        return check(ASSEMBLY[0], name, code)
    except Exception as error:
        return "fault", f"{type(error).__name__}: {error}"


ASSEMBLY = [None]  # the fixture class, for the forked workers


def report(title, unit, units, cases, results, shrink_count, shrunk, shown):
    """Tallies `cases` ((index, name, case, the constructs it holds)) by
    their `results` ((outcome, detail)): prints each fault, the first
    `shrink_count` of each kind as `shrunk(name, case, kind)` shows it, how
    many hold each construct and each kind of fault, and the summary line
    headed `title`; the number of faults."""
    counts = collections.Counter()
    kinds = collections.Counter()  # fault kind -> cases
    constructs = collections.defaultdict(collections.Counter)  # construct -> outcome -> cases
    for (index, name, case, hits), (outcome, detail) in zip(cases, results):
        if outcome == "fault":
            print(f"{unit} {index} ({name}): engine fault {detail}\n{shown(name, case)}")
        if outcome in ("needless refusal", "runs otherwise", "missed refusal"):
            kind = fault_kind(outcome, detail)
            kinds[kind] += 1
            if kinds[kind] > shrink_count:
                print(f"{unit} {index} ({name}): {kind} (not shrunk)")
            else:
                print(f"{unit} {index} ({name}): {kind}\n{shrunk(name, case, kind)}\n", flush=True)
        counts[outcome] += 1
        for construct in hits:
            constructs[construct][outcome] += 1
    for construct in sorted(constructs):
        tally = constructs[construct]
        print(f"  {construct}: {sum(tally.values())} {units} ("
              + ", ".join(f"{count} {outcome}" for outcome, count in sorted(tally.items())) + ")")
    for kind, count in sorted(kinds.items()):
        print(f"  {kind}: {count}")
    faults = counts["fault"] + counts["needless refusal"] + counts["runs otherwise"]
    print(f"{title}: {len(cases)} cases ({counts['skip']} skipped), {counts['composed']} composed and ran as "
          f"the code, {counts['refused']} refused, {faults} faults ({counts['runs otherwise']} run otherwise, "
          f"{counts['needless refusal']} needless refusals, {counts['fault']} engine faults), "
          f"{counts['missed refusal']} ran as the code where the judge finds a refusal missed", flush=True)
    return faults


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--compositions", type=int, default=0,
                    help="compositions of several templates, after the single templates")
    ap.add_argument("--splices", type=int, default=0,
                    help="children holding a managed import spliced where no statement may stand (must be refused)")
    ap.add_argument("--jobs", type=int, default=1, help="processes that check cases side by side")
    ap.add_argument("--module-dir", default=os.path.join(ROOT, "build", "python"))
    ap.add_argument("--shrink", type=int, default=10, help="faults of each kind to shrink (the rest are named only)")
    ap.add_argument("--external-count", type=int, default=1000, help="modules that exercise external overlays")
    args = ap.parse_args(argv)
    sys.path[:0] = [args.module_dir, os.path.join(ROOT, "tests")]
    from materialize_support import Assembly
    ASSEMBLY[0] = Assembly

    rng = random.Random(args.seed)
    cases = []
    for index in range(args.count):
        name = rng.choice(["len", "codec"])
        generator = Generator(rng, name)
        cases.append((index, name, generator.module(), generator.hits))

    def shrunk(name, code, kind):
        shrunk = shrink(Assembly, name, code, kind)
        text = check(Assembly, name, shrunk)[1]
        return (f"shrunk (the template is the prelude and this code; a first marker stands before the prelude):\n"
                f"{shrunk}\n{text if isinstance(text, str) else text[1]}")

    faults = report("hygiene fuzz", "case", "modules", cases, checked(checked_module, cases, args.jobs), args.shrink,
                    shrunk, lambda name, code: code)
    if args.compositions or args.splices:
        import hygiene_compositions  # noqa: PLC0415 - it builds on this module

        faults += hygiene_compositions.run_all(args, Assembly, checked, report)
    if args.external_count:
        from external_fuzz import run_cases  # noqa: PLC0415 - it builds on this module

        faults += run_cases(Assembly, random.Random(f"{args.seed}:externals"), args.external_count)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
