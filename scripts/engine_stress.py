#!/usr/bin/env python3
"""Seeded, bounded randomized stress of the package, assembly-state and
materialization functions of `_velmora_native_engine`, driven as a hostile
user would: valid compositions of realistic templates next to broken ones,
mutated request dicts, objects whose protocol methods raise, mutate their
container or call back into the engine, handles of other and of closed
engines, workspace edits in random order, odd external literals, deep and
huge templates, long chains and wide stars, and builders that misbehave.

After every call it checks what can be seen from Python: the exception is one
of the kinds the engine raises (never an internal fault, a SystemError or an
unexpected type), snapshots still build, a failed change left the state as it
was, a successful materialization unparses and compiles, stored templates are
never edited, and caller objects are not kept alive by the engine.

Modes (one per run):
  random   the main loop: episodes of random calls on fresh engines (default)
  threads  16 threads sharing one engine; borrow conflicts must be clean
  memcap   children under an address-space cap; out of memory must be clean
           (deep chains step their caps through the band below their peak)
  sigint   children interrupted with SIGINT during long calls (materializations
           within 0.5 s; Ctrl-C acted on within 0.5 s in a registration, a
           conversion, a star's materialization, and 24 times over the
           materializations of 1.6 million reads of a moving name and of
           240,000 managed imports, and within 0.25 s over that of 100,000
           managed imports whose names the module binds, each in a `try`); a
           batch that raises must leave its state as it was

Each episode draws from its own generator, seeded by (seed, episode), so
`--seed S --episode N --trace` replays one episode and prints every call.
Exit status 0 when nothing was found; 1 with a report of each finding.
"""

import argparse
import ast
import gc
import os
import random
import resource
import signal
import subprocess
import sys
import threading
import time
import traceback
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand_ins")
if STAND_INS not in sys.path:
    sys.path.insert(0, STAND_INS)
try:
    import _velmora_native_engine as native
except ImportError:
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import _velmora_native_engine as native

from velmora.lower_engine import package_v2 as builder_module  # noqa: E402

BUILDER_MODULE = "velmora.lower_engine.package_v2"
SURFACE = "velmora.surface."
OPERATION = "velmora.operation."
BLOCK = OPERATION + "splice_body_at_marker"
EXPRESSION = OPERATION + "replace_expression"
PARAMETERS = OPERATION + "splice_parameters"
CALL_ARGUMENTS = OPERATION + "splice_call_arguments"
CLAUSE = OPERATION + "append_clause"
EDGE_KEYS = [BLOCK, EXPRESSION, PARAMETERS, CALL_ARGUMENTS, CLAUSE]
ODD_KEYS = [OPERATION + "append_body", "", "velmora.operation.Replace_expression", "\u00e9\x00", OPERATION]
HYGIENE_KEYS = [OPERATION + name for name in ("gate_no_unresolved", "keep_name", "managed_import_request",
                                               "rename_if_collides", "strip_marker", "rewrite_identifier",
                                               "lower_external_ref")]
OVERLAY_KINDS = ["identifier", "identifier_suffix", "external", "Identifier", "identifier ", "", "other",
                 "ext\u00e9rnal"]
KIND_OF_OPERATION = {"hole.block": BLOCK, "hole.expr": EXPRESSION, "hole.params": PARAMETERS,
                     "hole.elif": CLAUSE, "hole.positional_variadic": CALL_ARGUMENTS,
                     "hole.named_variadic": CALL_ARGUMENTS}
HOLE_KINDS = list(KIND_OF_OPERATION)

PAIRS = [("block.hole", "block.production"), ("expression.hole", "expression.production"),
         ("parameter.hole", "parameter.production"), ("funcargs.hole", "funcargs.production"),
         ("funcargs.hole", "expression.production"), ("elif.target", "elif.production")]


def make_bundle(rng=None):
    """The bundle of the materialization tests with every operation key; now
    and then one key short, or with rules whose expectations never apply."""
    rules = [{"target_surface_key": SURFACE + hole, "production_surface_key": SURFACE + production,
              "predicate": {"target_expectations": [], "production_expectations": []},
              "result_policy": {"policy_key": "accept", "summary": ""}} for hole, production in PAIRS]
    operations = EDGE_KEYS + HYGIENE_KEYS + [OPERATION + "overlay.other", OPERATION + "overlay.identifier_suffix"]
    if rng is not None and rng.random() < 0.1:
        operations = [key for key in operations if key != rng.choice(operations)]
    if rng is not None and rng.random() < 0.1:
        rules[rng.randrange(len(rules))]["predicate"]["target_expectations"] = [
            {"field_name": "state", "expected_value": "open"}]
    keys = sorted({SURFACE + name for pair in PAIRS for name in pair})
    return {"schema_version": 1, "bundle_key": "stress", "bundle_signature": "stress-signature",
            "surfaces": [{"surface_key": key, "version": 1, "summary": ""} for key in keys],
            "operations": [{"operation_key": key, "version": 1, "summary": ""} for key in operations],
            "patterns": [], "compatibility_rules": rules}


# ----------------------------------------------------------------- templates

TARGETS = {
    "service": (
        "import os\n"
        "velmora_bind_external(LIMIT)\n"
        "velmora_hole(setup)\n"
        "def run(a, extra__velmora_param_hole__):\n"
        "    velmora_hole(body)\n"
        "    total = velmora_hole(value)\n"
        "    return combine(total, *velmora_hole(rest), **velmora_hole(options))\n"
        "if LIMIT:\n"
        "    pass\n"
        "elif velmora_elif(more):\n"
        "    pass\n"),
    "displays": ("x = velmora_hole(v)\n"
                 "y = [1, *velmora_hole(items)]\n"
                 "z = {'a': 1, **velmora_hole(extra)}\n"
                 "w = (velmora_hole(first), 2)\n"),
    "classy": ("class Box:\n"
               "    def get(self, p__velmora_param_hole__, *, q__velmora_param_hole__):\n"
               "        with velmora_hole(inner) as velmora_fallback:\n"
               "            return 0\n"),
    "flow": ("try:\n"
             "    velmora_hole(attempt)\n"
             "except ValueError as err:\n"
             "    velmora_hole(recover)\n"
             "else:\n"
             "    velmora_hole(otherwise)\n"
             "finally:\n"
             "    done = True\n"
             "match command:\n"
             "    case [x]:\n"
             "        velmora_hole(single)\n"
             "    case _:\n"
             "        pass\n"
             "while cond:\n"
             "    velmora_hole(loop)\n"
             "if a:\n"
             "    pass\n"
             "elif velmora_elif(tail):\n"
             "    pass\n"
             "else:\n"
             "    last = 1\n"),
    "idents": ("velmora_pyimport(module=os.path, as_=osp)\n"
               "velmora_pyimport(module=collections, names=(OrderedDict, deque))\n"
               "deque = 3\n"
               "def helper__velmora_arg__(value__velmora_arg__):\n"
               "    return value__velmora_arg__ + 1\n"
               "velmora_keep(helper)\n"
               "velmora_export(helper)\n"
               "velmora_import(helper, outer_bind=True)\n"
               "velmora_pass(helper)\n"
               "result = velmora_ref('os.path.join')('a', 'b')\n"
               "velmora_ref('config.value')._ = 3\n"
               "ref2 = obj.velmora_ref('attr.inner')\n"
               "velmora_comment('generated code')\n"
               "for item in velmora_for((1, 2, 3)):\n"
               "    print(item)\n"),
    "external": ("velmora_bind_external(NAME)\n"
                 "print(NAME)\n"
                 "def f(NAME):\n"
                 "    return NAME\n"
                 "value = velmora_ref(external=NAME)\n"
                 "items = [NAME for q in NAME]\n"),
    "calls": "f(a, k=velmora_hole(kv))\ng(velmora_hole(arg0), 1)\nh(*velmora_hole(stars))\n",
    "nested_defs": ("def outer(x):\n"
                    "    def inner(y, more__velmora_param_hole__):\n"
                    "        velmora_hole(core)\n"
                    "        return y\n"
                    "    return inner\n"),
}

PRODUCTIONS = {
    "block_plain": "y = 1\nz = y + 1\n",
    "block_import": "velmora_pyimport(module=json)\njson_value = 1\nvalue = json.dumps(json_value)\n",
    "block_def": "def local():\n    return 1\n",
    "block_hole": "velmora_hole(nested)\n",
    "block_loop": "for i in range(3):\n    velmora_hole(loop)\n",
    "block_markers": "velmora_pass(y)\nvelmora_export(z)\n",
    "expr_sum": "a + b\n",
    "expr_dict": "{'k': 1, 'm': 2}\n",
    "expr_hole": "[velmora_hole(inner)]\n",
    "expr_lambda": "lambda q: q + 1\n",
    "expr_ident": "name__velmora_arg__ * 2\n",
    "expr_starred_dict": "{**base, 'k': 1}\n",
    "params_full": "def velmora_params(b, c=1, *args, k=2, **kw):\n    pass\n",
    "params_posonly": "def velmora_params(d, /, e):\n    pass\n",
    "params_kwonly": "def velmora_params(*, only=1):\n    pass\n",
    "params_none": "def velmora_params():\n    pass\n",
    "funcargs_full": "velmora_funcargs(1, *xs, k=2, **kw)\n",
    "funcargs_empty": "velmora_funcargs()\n",
    "elif_plain": "def velmora_elif():\n    if b:\n        x = 2\n",
    "elif_hole": "def velmora_elif():\n    velmora_pass(y)\n    if c:\n        velmora_hole(deep)\n",
    "elif_bad": "def velmora_elif():\n    if b:\n        x = 2\n    else:\n        x = 3\n",
}

VALID_SOURCES = list(TARGETS.values()) + list(PRODUCTIONS.values())

EXTERNAL_TEXTS = ["'world'", "50", "a.b(c)", "", "1; 2", "x = 1", " 1", "(\n1\n)", "1\n", "# comment",
                  "\"\"\"doc\"\"\"", "if", "\\", "yield x", "await x", "*a", "a := 1", "lambda: (yield)",
                  "'\u202e\U0001f600'", "f'{x!r:>{w}}'", "\ufeff1", "1\r\n", "\t1", "1 if a else b",
                  "[" * 150 + "]" * 150, "[" * 400 + "]" * 400, "'x' * 3", "(" * 50 + "1" + ")" * 50,
                  "not not not x", "-" * 2000 + "1", "x" * 100_000, "a\x00b", "\x0c1", "1 +\\\n2",
                  "\ud800", "NAME", "velmora_ref('a.b')", "velmora_bind_external(q)"]

PATH_NAMES = ["body", "orelse", "finalbody", "handlers", "cases", "value", "targets", "args", "elts", "func",
              "left", "right", "test", "keywords", "values", "posonlyargs", "kwonlyargs", "", ".", "body ",
              "b\u00f6dy"]
PATH_INDEXES = ["", "[0]", "[1]", "[2]", "[+1]", "[007]", "[-1]", "[]", "[+]", "[18446744073709551615]",
                "[18446744073709551616]", "[x]", "[1][2]", "[", "[0", "[99999999999]"]


def random_ast_path(rng):
    if rng.random() < 0.05:
        return rng.choice(["", ".", "/", "//", "./body[0]", "body[0]/", "\x00", "body[0]" * 1000,
                           "/".join(["body[0]"] * 5000)])
    segments = [rng.choice(PATH_NAMES) + rng.choice(PATH_INDEXES) for _ in range(rng.randint(1, 6))]
    if rng.random() < 0.7:
        segments[0] = "body[%d]" % rng.randrange(4)
    return "/".join(segments)


def deep_source(rng):
    """Templates at and beyond the parser's nesting limits, and very large ones."""
    shape = rng.randrange(8)
    if shape == 0:
        n = rng.choice([50, 99, 100, 190, 199, 200, 201, 1000])
        return "x = " + "[" * n + "velmora_hole(v)" + "]" * n + "\n"
    if shape == 1:
        n = rng.choice([20, 99, 100, 101])
        lines = []
        for depth in range(n):
            lines.append("    " * depth + "if c%d:" % depth)
        lines.append("    " * n + "velmora_hole(deep)")
        return "\n".join(lines) + "\n"
    if shape == 2:
        n = rng.choice([1000, 5000, 20000])
        return "".join("x%d = velmora_hole(h%d)\n" % (i, i % 7) for i in range(n))
    if shape == 3:
        n = rng.choice([30, 99])
        lines = []
        for depth in range(n):
            lines.append("    " * depth + "def f%d(a, p%d__velmora_param_hole__):" % (depth, depth))
        lines.append("    " * n + "velmora_hole(core)")
        return "\n".join(lines) + "\n"
    if shape == 4:
        return "f(" + ", ".join("velmora_hole(a%d)" % i for i in range(rng.choice([10, 255, 3000]))) + ")\n"
    if shape == 5:
        return "x = " + " + ".join("velmora_ref('m%d.v')" % i for i in range(rng.choice([10, 500, 3000]))) + "\n"
    if shape == 6:
        n = rng.choice([100, 1000, 10000])
        return "velmora_hole(b)\n" + "y = 1\n" * n
    return "s = '" + "\u00e9\U0001f600\u0301" * rng.choice([10, 10000]) + "'\nvelmora_hole(b)\n"


ODD_SOURCES = [
    "", "\n", "\ufeffx = 1\n", "x = 1\r\ny = 2\r\n", "velmora_hole()\n", "velmora_hole(1)\n", "velmora_hole(a, b)\n",
    "x = velmora_elif(a)\n", "velmora_pyimport()\n", "velmora_pyimport(module='os')\n", "velmora_insert(x)\n",
    "def f(a__velmora_param_hole__, a__velmora_param_hole__):\n    pass\n", "\u00f1ame = velmora_hole(\u00f1)\n",
    "velmora_hole(\u540d\u524d)\n", "x = '\\ud800'\n", "x = 1\x00\n", "def (:\n", "\tif x:\n", "if x:\n\tpass\n",
    "velmora_ref('a..b')\n", "x = velmora_ref('1a')\n", "x = velmora_ref(external=1)\n",
    "with velmora_hole(h) as velmora_fallback:\n    pass\n", "async def f():\n    async with velmora_hole(h):\n        pass\n",
    "for x in velmora_for():\n    pass\n", "velmora_comment()\n", "velmora_comment(1, 2)\n",
    "class velmora_hole:\n    pass\n", "velmora_hole = 1\n", "del velmora_hole(x)\n",
    "lambda velmora_hole(x): 1\n", "x = [velmora_hole(a) for velmora_hole(b) in c]\n",
    "match x:\n    case velmora_hole(a):\n        pass\n", "x: velmora_hole(t) = 1\n",
    "def f():\n    nonlocal velmora_hole\n", "@velmora_hole(deco)\ndef f():\n    pass\n",
    "if velmora_elif(a):\n    pass\n", "if a:\n    pass\nelif velmora_elif(b) and c:\n    pass\n",
    "def velmora_elif():\n    pass\n", "def velmora_params(*, a__velmora_param_hole__):\n    pass\n",
    "velmora_funcargs(*velmora_hole(a))\n", "x = velmora_hole(a).velmora_ref('b')\n",
]


def mutate_source(rng, source):
    """A random text edit of a valid source; many results do not parse."""
    if not source:
        return source
    choice = rng.randrange(6)
    i = rng.randrange(len(source))
    if choice == 0:
        return source[:i] + source[i + 1:]
    if choice == 1:
        j = rng.randrange(len(source))
        return source[:i] + source[j:] if j > i else source[:j] + source[i:]
    if choice == 2:
        return source[:i] + rng.choice(["(", ")", "\n", " ", "velmora_hole(z)", "__velmora_arg__", ":", "\\",
                                        "\u00e9", "'", "velmora_elif(q)", "*", "**"]) + source[i:]
    if choice == 3:
        lines = source.splitlines(keepends=True)
        k = rng.randrange(len(lines))
        return "".join(lines[:k] + [lines[k]] * rng.randint(2, 5) + lines[k + 1:])
    if choice == 4:
        return source.replace("velmora_hole", rng.choice(["velmora_ref", "velmora_pass", "velmora_keep",
                                                          "velmora_funcargs", "velmora_hole"]), 1)
    return "    " + source


# ------------------------------------------------------------ hostile objects

class Hostile(Exception):
    """Raised by the stress driver's own hostile objects."""


class StrSub(str):
    pass


class IntSub(int):
    pass


class Callback:
    """Something to run inside a protocol method: nothing, raise, or call back
    into the engine (including closing it)."""

    def __init__(self, driver, action):
        self.driver = driver
        self.action = action

    def __call__(self):
        if self.action == "raise":
            raise Hostile("raised by a hostile protocol method")
        if self.action == "reenter":
            self.driver.reenter()
        if self.action == "gc":
            gc.collect()
        if self.action == "base":
            raise KeyboardInterruptLike()


class KeyboardInterruptLike(BaseException):
    """A BaseException that is not an Exception: conversions must not swallow it."""


class Index:
    def __init__(self, value, callback):
        self.value = value
        self.callback = callback

    def __index__(self):
        self.callback()
        return self.value


class Iterable:
    """Iterates `items`, running `callback` before each; may mutate `items`."""

    def __init__(self, items, callback, mutate=False):
        self.items = items
        self.callback = callback
        self.mutate = mutate

    def __iter__(self):
        for item in list(self.items):
            self.callback()
            if self.mutate and isinstance(self.items, list):
                self.items.clear()
            yield item


class OddDict(dict):
    """A dict subclass whose Python-level protocol methods misbehave; the
    engine reads the dict's own storage and must not be fooled or crash."""

    def __getitem__(self, key):
        raise Hostile("__getitem__")

    def __iter__(self):
        raise Hostile("__iter__")

    def keys(self):
        raise Hostile("keys")

    def items(self):
        raise Hostile("items")

    def get(self, key, default=None):
        raise Hostile("get")

    def __len__(self):
        raise Hostile("__len__")

    def __eq__(self, other):
        raise Hostile("__eq__")

    __hash__ = None


class CollidingKey:
    """A dict key that hashes like a field name, so a lookup of that name
    compares it: its __eq__ raises, mutates the dict or calls the engine."""

    def __init__(self, name, container, callback, mutate):
        self.name = name
        self.container = container
        self.callback = callback
        self.mutate = mutate
        self.armed = False  # armed once the dict is built

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        self.callback()
        if self.mutate:
            self.container.clear()
        return False


def arm(container):
    for key in list(dict.keys(container)):
        if isinstance(key, CollidingKey):
            key.armed = True


class Weakrefable:
    pass


class ListSub(list):
    pass


def raise_hostile(*args, **kwargs):
    raise Hostile("raised by a hostile builder method")


class AttributeBuilder:
    """A builder whose methods are whatever `__getattr__` makes of them."""

    value = None  # set by the driver before each lowering

    def __init__(self, **header):
        pass

    def __getattr__(self, name):
        return type(self).value


class GuardedBuilder:
    """A builder whose attribute lookup raises for the record rows."""

    def __init__(self, **header):
        pass

    def __getattribute__(self, name):
        if name == "add_record":
            raise Hostile("no records here")
        return lambda **keywords: None


ODD_BUILDERS = [AttributeBuilder, GuardedBuilder, lambda **header: None, 42, type,
                lambda **header: GuardedBuilder()]


# ---------------------------------------------------------------- findings

ACCEPTED_RUNTIME = ("native stale handle: ", "Already borrowed", "Already mutably borrowed",
                    "maximum recursion depth exceeded")


def acceptable(error, allow=()):
    """Whether `error` is one of the ways the engine may refuse a call."""
    if isinstance(error, (Hostile, KeyboardInterruptLike)) or isinstance(error, allow):
        return True
    text = str(error)
    internal = getattr(native, "NativeInternalFault", None)
    if type(error).__name__ == "NativeInternalFault" or (internal and isinstance(error, internal)):
        return False
    if isinstance(error, SystemError):
        return False
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, RecursionError):
        return True
    if isinstance(error, ValueError):
        return text.startswith("native schema error: ") or text.startswith("unknown location_policy") \
            or bool(getattr(error, "__notes__", None))
    if isinstance(error, RuntimeError):
        return text.startswith(ACCEPTED_RUNTIME)
    if isinstance(error, (TypeError, OverflowError)):
        return True
    if isinstance(error, SyntaxError):
        return " in <" in text or " in " in text
    if isinstance(error, UnicodeError):
        return True
    return False


class Report:
    def __init__(self):
        self.findings = []
        self.calls = 0
        self.outcomes = {}
        self.detailed = False

    def add(self, title, detail):
        key = (title, detail.splitlines()[0] if detail else "")
        if any(existing[:2] == key for existing in self.findings):
            return
        self.findings.append(key + (detail,))
        print(f"FINDING: {title}: {detail}", file=sys.stderr, flush=True)

    def count(self, name, outcome):
        self.calls += 1
        bucket = self.outcomes.setdefault(name, {})
        bucket[outcome] = bucket.get(outcome, 0) + 1


# ------------------------------------------------------------------- world

class World:
    """One engine under test with everything made in it, plus a foreign and
    a closed engine whose handles get mixed in."""

    def __init__(self, rng, with_bundle=True):
        self.engine = native.engine_create()
        self.bundle = with_bundle
        if with_bundle:
            native.register_surface_bundle(self.engine, make_bundle(rng))
        self.templates = []        # handles of this engine
        self.template_sources = {}  # template index -> source (None for snapshot templates)
        self.template_trees = {}    # template index -> unparse of a fresh workspace
        self.records = {}           # template index -> list of (kind, name, surface)
        self.states = []
        self.occurrences = {}       # state index -> occurrence handles
        self.occurrence_templates = {}  # state index -> template index per occurrence
        self.record_handles = []
        self.edges = []
        self.overlays = []
        self.workspaces = []
        self.external_overlay_ids = {}  # state index -> overlay ids of kind external
        self.reachable = {}  # state index -> occurrences the default root reaches (roughly)
        self.edge_targets = {}  # edge handle -> (state index, target occurrence, key)
        self.overlay_targets = {}  # overlay handle -> (state index, target occurrence)
        self.workspace_templates = {}  # workspace handle -> template index
        self.foreign = None
        self.closed = None
        self.closed_self = False

    def template_records(self, index):
        return self.records.get(index, [])


class Driver:
    def __init__(self, report, trace=False, allow_slow=True):
        self.report = report
        self.trace = trace
        self.allow_slow = allow_slow
        self.rng = random.Random(0)
        self.world = None
        self.reentry_depth = 0
        self.in_call = None
        self.current_episode = None
        self.allowed_in_reentry = ()  # more error kinds while the driver breaks Python on purpose

    # ----------------------------------------------------------- plumbing

    def log(self, text):
        if self.trace:
            print(text, file=sys.stderr, flush=True)

    def call(self, name, function, *args, allow=(), **kwargs):
        """Calls `function`; returns (True, result) or (False, error). An
        error that is not an accepted refusal is a finding."""
        self.log(f"  {name}{self.describe(args, kwargs)}")
        self.in_call = name
        try:
            result = function(*args, **kwargs)
        except BaseException as error:  # noqa: BLE001 - every escape is judged
            self.in_call = None
            if isinstance(error, KeyboardInterrupt):
                raise
            if not acceptable(error, allow):
                detail = f"{name} raised {type(error).__name__}: {str(error)[:300]} [episode {self.current_episode}]"
                self.report.add("unexpected exception", detail + "\n" + "".join(
                    traceback.format_exception(error))[-1500:])
            self.report.count(name, type(error).__name__ + (
                ": " + str(error)[:70] if self.report.detailed and isinstance(error, (ValueError, RuntimeError))
                else ""))
            self.log(f"    -> {type(error).__name__}: {str(error)[:200]}")
            return False, error
        self.in_call = None
        self.report.count(name, "ok")
        return True, result

    @staticmethod
    def describe(args, kwargs):
        def short(value):
            text = repr(value) if not isinstance(value, (str, bytes)) or len(value) < 60 else \
                f"<{type(value).__name__} of {len(value)}>"
            return text[:80]
        parts = [short(a) for a in args[1:]] + [f"{k}={short(v)}" for k, v in kwargs.items()]
        return "(" + ", ".join(parts) + ")"

    def finding(self, title, detail):
        self.report.add(title, f"{detail} [episode {self.current_episode}]")

    def callback(self):
        return Callback(self, self.rng.choice(["none", "none", "raise", "reenter", "gc", "base"]))

    def reenter(self):
        """Calls one engine function on the world's engine from inside a call."""
        if self.reentry_depth > 2 or self.world is None:
            return
        self.reentry_depth += 1
        try:
            w = self.world
            rng = self.rng
            choice = rng.randrange(9)
            state = rng.choice(w.states) if w.states else None
            try:
                if choice == 0:
                    native.engine_close(w.engine)
                    w.closed_self = True
                elif choice == 1 and state is not None:
                    native.assembly_state_snapshot(w.engine, state)
                elif choice == 2:
                    native.register_template_package_v2_source(w.engine, rng.choice(VALID_SOURCES))
                elif choice == 3 and state is not None:
                    native.assembly_state_apply_request_batch(w.engine, state, [])
                elif choice == 4 and state is not None:
                    native.assembly_state_materialize_to_python_ast(w.engine, state, {})
                elif choice == 5 and w.templates:
                    native.lower_template_package_v2_from_registered_template(w.engine, rng.choice(w.templates))
                elif choice == 6 and w.workspaces:
                    native.materialization_workspace_to_source(w.engine, rng.choice(w.workspaces))
                elif choice == 7:
                    native.assembly_state_create(w.engine)
                elif choice == 8 and state is not None:
                    native.assembly_state_index_snapshot(w.engine, state)
            except BaseException as error:  # noqa: BLE001
                if isinstance(error, KeyboardInterrupt):
                    raise
                if not acceptable(error, self.allowed_in_reentry):
                    self.finding("unexpected exception in a re-entrant call",
                                 f"{type(error).__name__}: {error}")
                if self.rng.random() < 0.3:
                    raise
        finally:
            self.reentry_depth -= 1

    # ------------------------------------------------------------- values

    def hostile_int(self, good):
        rng = self.rng
        return rng.choice([good, good, None, -1, 2 ** 64, 2 ** 64 - 1, 2 ** 63, -2 ** 63 - 1, True, False, 1.0,
                           "1", IntSub(good if isinstance(good, int) and good >= 0 else 0),
                           Index(good, self.callback()), Index(-5, self.callback()), Index(2 ** 70, lambda: None),
                           float("nan"), object(), b"1", [good]])

    def hostile_str(self, good):
        rng = self.rng
        return rng.choice([good, good, StrSub(good), None, 1, b"bytes", "\ud800", "", "x" * 100_000,
                           good + "\x00", "\u00e9\u0301", ["a"], object()])

    def hostile_list(self, good):
        rng = self.rng
        return rng.choice([good, good, "ab", 5, None, [1], ["a", None], Iterable(good, self.callback()),
                           Iterable(ListSub(good), self.callback(), mutate=True), ["\ud800"], iter(good),
                           tuple(good), ["*"] * 200, ["+", "*", "?", "."] * 20, ["a.b"], [""], ["/"],
                           ["*"] * 5000])

    # ----------------------------------------------------------- episodes

    def new_world(self):
        rng = self.rng
        w = World(rng, with_bundle=rng.random() > 0.05)
        self.world = w
        w.foreign = native.engine_create()
        native.register_surface_bundle(w.foreign, make_bundle())
        w.closed = native.engine_create()
        native.register_surface_bundle(w.closed, make_bundle())
        foreign_templates = [native.register_template_package_v2_source(w.foreign, s) for s in
                             (TARGETS["displays"], PRODUCTIONS["expr_sum"])]
        foreign_state = native.assembly_state_create(w.foreign)
        foreign_occ = native.assembly_state_append_occurrence(w.foreign, foreign_state, foreign_templates[0], [])
        w.foreign_handles = [*foreign_templates, foreign_state, foreign_occ,
                             native.assembly_state_record_handle(w.foreign, foreign_state, foreign_occ, 0),
                             native.materialization_workspace_create(w.foreign, foreign_templates[0])]
        closed_template = native.register_template_package_v2_source(w.closed, PRODUCTIONS["block_plain"])
        closed_state = native.assembly_state_create(w.closed)
        w.closed_handles = [closed_template, closed_state,
                            native.assembly_state_append_occurrence(w.closed, closed_state, closed_template, []),
                            native.materialization_workspace_create(w.closed, closed_template)]
        native.engine_close(w.closed)
        for source in rng.sample(VALID_SOURCES, rng.randint(4, len(VALID_SOURCES))):
            self.register(source)
        if rng.random() < 0.3:
            self.register_snapshot_template()
        for _ in range(rng.randint(1, 2)):
            self.op_create_state()
        return w

    def register(self, source, filename=None, line_number=1):
        w = self.world
        ok, handle = self.call("register_template_package_v2_source", native.register_template_package_v2_source,
                               w.engine, source, filename, line_number)
        if not ok:
            return None
        w.templates.append(handle)
        w.template_sources[handle.index] = source
        ok, snapshot = self.call("template_package_v2_snapshot", native.template_package_v2_snapshot,
                                 w.engine, handle)
        if ok:
            w.records[handle.index] = [(r["inventory_kind"], r["resource_name"], r["surface_key"])
                                       for r in snapshot["records"]]
            if self.rng.random() < 0.2 and len(source) < 5000:
                ok2, extracted = self.call("extract_template_package_v2_snapshot",
                                           native.extract_template_package_v2_snapshot, w.engine, source,
                                           filename, line_number)
                if ok2 and extracted != snapshot:
                    self.finding("extracted and registered package snapshots differ", repr(source[:200]))
        workspace = self.new_workspace(handle)
        if workspace is not None:
            ok, text = self.call("materialization_workspace_to_source", native.materialization_workspace_to_source,
                                 w.engine, workspace)
            if ok:
                w.template_trees[handle.index] = text
        return handle

    def register_snapshot_template(self):
        w = self.world
        records = [("hole.block", "b", SURFACE + "block.hole"), ("hole.expr", "v", SURFACE + "expression.hole"),
                   ("production.expression", "", SURFACE + "expression.production")]
        snapshot = {
            "schema": "velmora.structural-inventory.v1",
            "templates": [{"record_count": 3, "template_key": "template:0000000000000000",
                           "source_summary": "x", "template_id": 0}],
            "locators": [{"locator_id": i, "ast_path": p, "authored_summary": "", "materialization_anchor": "",
                          "parent_locator_id": None, "role_key": ""}
                         for i, p in enumerate(["body[0]/value", "body[1]/value", "body[9]/value"])],
            "records": [{"record_id": [0, i], "template_record_id": i, "code_owner": [], "inventory_kind": k,
                         "locator_id": i, "resource_name": n, "semantic_summary": "", "surface_key": s}
                        for i, (k, n, s) in enumerate(records)],
        }
        ok, handle = self.call("register_template_snapshot", native.register_template_snapshot, w.engine, snapshot)
        if ok:
            w.templates.append(handle)
            w.template_sources[handle.index] = None
            w.records[handle.index] = records

    def pick(self, ours, strangers, odds):
        """One of `ours`, or with `odds` a handle of the foreign or the closed engine."""
        if self.rng.random() < odds:
            return self.rng.choice(strangers)
        return self.rng.choice(ours) if ours else None

    def any_template(self):
        w = self.world
        return self.pick(w.templates, w.foreign_handles[:2] + w.closed_handles[:1], 0.08)

    def any_state(self):
        w = self.world
        return self.pick(w.states, [w.foreign_handles[2], w.closed_handles[1]], 0.05)

    def any_occurrence(self, state):
        w = self.world
        rng = self.rng
        occurrences = list(w.occurrences.get(state.index, {}).values()) if state in w.states else []
        if rng.random() < 0.05 or not occurrences:
            others = [o for s in w.states for o in w.occurrences.get(s.index, {}).values()]
            pool = others + [w.foreign_handles[3], w.closed_handles[2]]
            return rng.choice(pool)
        return rng.choice(occurrences)

    # ------------------------------------------------------- fingerprints

    def fingerprint(self, state):
        """Everything a failed change must leave as it was."""
        w = self.world
        if w.closed_self:
            return None
        parts = []
        for function in (native.assembly_state_snapshot, native.assembly_state_index_snapshot):
            try:
                parts.append(function(w.engine, state))
            except (ValueError, RuntimeError) as error:
                parts.append(type(error).__name__ + str(error))
        return parts

    def workspace_text(self, workspace):
        try:
            return native.materialization_workspace_to_source(self.world.engine, workspace)
        except BaseException as error:  # noqa: BLE001
            if isinstance(error, KeyboardInterrupt):
                raise
            return "error: " + type(error).__name__ + str(error)[:200]

    # ---------------------------------------------------------- operations

    def op_create_state(self):
        w = self.world
        ok, state = self.call("assembly_state_create", native.assembly_state_create, w.engine)
        if ok:
            w.states.append(state)
            w.occurrences[state.index] = {}
            w.occurrence_templates[state.index] = {}

    def op_register(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.45:
            source = rng.choice(VALID_SOURCES)
        elif roll < 0.65:
            source = mutate_source(rng, rng.choice(VALID_SOURCES))
        elif roll < 0.8:
            source = rng.choice(ODD_SOURCES)
        elif self.allow_slow:
            source = deep_source(rng)
        else:
            source = rng.choice(VALID_SOURCES)
        filename = rng.choice([None, None, "t.py", "", "\u00e9.py", "x" * 10000, StrSub("s.py")])
        line_number = rng.choice([1, 1, 0, 2 ** 32 - 1, 1000])
        if rng.random() < 0.1:
            ok, _ = self.call("extract_template_package_v2_snapshot", native.extract_template_package_v2_snapshot,
                              self.world.engine, source, filename, self.hostile_int(line_number))
            return
        self.register(source, filename, line_number)

    def op_append_occurrence(self, state):
        w = self.world
        rng = self.rng
        template = self.any_template()
        if template is None:
            return
        parent = None
        occurrences = w.occurrences.get(state.index, {}) if state in w.states else {}
        if occurrences and rng.random() < 0.6:
            parent = self.any_occurrence(state)
        build_path = self.hostile_list(rng.choice([[], ["root"], ["root", "child"], ["a"]])) \
            if rng.random() < 0.3 else rng.choice([[], ["root"], ["root", "x"]])
        ok, occurrence = self.changing_call(state, "assembly_state_append_occurrence",
                                            native.assembly_state_append_occurrence, w.engine, state, template,
                                            build_path, parent)
        if ok:
            if state not in w.states or template not in w.templates:
                self.finding("append_occurrence accepted a foreign or closed handle", repr((state, template)))
                return
            self.remember(state, occurrence, template.index)

    def remember(self, state, occurrence, template_index):
        self.world.occurrences[state.index][occurrence.index] = occurrence
        self.world.occurrence_templates[state.index][occurrence.index] = template_index

    def occurrence_count(self, state):
        known = self.world.occurrences.get(state.index, {}) if state in self.world.states else {}
        return max(known, default=-1) + 1

    def note_edge(self, state, target, source, key):
        """Keeps the occurrences the default root reaches, and what each edge aims at."""
        w = self.world
        if state not in w.states:
            return
        w.edge_targets[w.edges[-1]] = (state.index, target.occurrence_index, key)
        reachable = w.reachable.setdefault(state.index, [0])
        if target.occurrence_index in reachable and source.index not in reachable:
            reachable.append(source.index)

    def changing_call(self, state, name, function, *args):
        """A call that changes `state` (one of ours, or any handle): when it
        fails, the state must be as it was."""
        w = self.world
        before = self.fingerprint(state) if state in w.states else None
        ok, result = self.call(name, function, *args)
        if not ok and before is not None and not w.closed_self and self.fingerprint(state) != before:
            self.finding("failed call changed the assembly state", name)
        return ok, result

    def random_record_handle(self, state):
        w = self.world
        rng = self.rng
        if rng.random() < 0.1 and w.record_handles:
            return rng.choice(w.record_handles)
        if rng.random() < 0.03:
            return w.foreign_handles[4]
        occurrence = self.any_occurrence(state)
        reachable = w.reachable.get(state.index, []) if state in w.states else []
        if reachable and rng.random() < 0.6:
            known = w.occurrences[state.index]
            candidates = [known[i] for i in reachable if i in known]
            occurrence = rng.choice(candidates) if candidates else occurrence
        if occurrence is None:
            return None
        try:
            template_index = w.occurrence_templates[occurrence.state_index][occurrence.index]
            records = w.template_records(template_index)
            count = len(records)
        except (KeyError, IndexError):
            records, count = [], 3
        holes = [i for i, (kind, _, _) in enumerate(records) if kind in KIND_OF_OPERATION]
        if holes and rng.random() < 0.7:
            index = rng.choice(holes)
        else:
            index = rng.choice([rng.randrange(max(count, 1)), count, count + 1, 0])
        index = self.hostile_int(index) if rng.random() < 0.1 else index
        ok, record = self.call("assembly_state_record_handle", native.assembly_state_record_handle, w.engine,
                               state, occurrence, index)
        if ok:
            w.record_handles.append(record)
            return record
        return None

    def op_append_edge(self, state):
        w = self.world
        rng = self.rng
        target = self.random_record_handle(state)
        if target is None:
            return
        source = self.any_occurrence(state)
        key = rng.choice(EDGE_KEYS * 4 + ODD_KEYS)
        if rng.random() < 0.7:
            # The operation the target's kind asks for.
            try:
                template_index = w.occurrence_templates[target.snapshot()["state_index"]][target.occurrence_index]
                kind = w.template_records(template_index)[target.template_record_index][0]
                key = KIND_OF_OPERATION.get(kind, key)
            except (KeyError, IndexError):
                pass
        order = rng.choice([0, 0, 1, -1, 5, 2 ** 63 - 1, -2 ** 63])
        if rng.random() < 0.05:
            order = self.hostile_int(order)
        if rng.random() < 0.05:
            key = self.hostile_str(key)
        if rng.random() < 0.5 and state in w.states and w.templates:
            # A fresh source occurrence, of any template.
            template = rng.choice(w.templates)
            ok, occurrence = self.call("assembly_state_append_occurrence", native.assembly_state_append_occurrence,
                                       w.engine, state, template, ["src"], None)
            if ok:
                self.remember(state, occurrence, template.index)
                source = occurrence
        ok, edge = self.changing_call(state, "assembly_state_append_edge", native.assembly_state_append_edge,
                                      w.engine, state, target, source, key, order)
        if ok:
            w.edges.append(edge)
            self.note_edge(state, target, source, key)

    def op_append_overlay(self, state):
        w = self.world
        rng = self.rng
        target = self.random_record_handle(state)
        if target is None:
            return
        kind = rng.choice(OVERLAY_KINDS + ["identifier", "external"] * 3)
        label = rng.choice(["renamed", "y", "", "x" * 1000, "a.b", "\u00e9", "class", "1x", "velmora_hole",
                            "deque", "helper"])
        if rng.random() < 0.05:
            kind = self.hostile_str(kind)
        if rng.random() < 0.05:
            label = self.hostile_str(label)
        ok, overlay = self.changing_call(state, "assembly_state_append_overlay", native.assembly_state_append_overlay,
                                         w.engine, state, target, kind, label)
        if ok:
            w.overlays.append(overlay)
            w.overlay_targets[overlay] = (state.index, target.occurrence_index)
            if kind == "external":
                w.external_overlay_ids.setdefault(state.index, []).append(overlay.index)

    def op_mark_satisfied(self, state):
        w = self.world
        record = self.random_record_handle(state)
        if record is None:
            return
        self.changing_call(state, "assembly_state_mark_satisfied", native.assembly_state_mark_satisfied, w.engine,
                           state, record)

    def valid_request(self, state):
        """A batch entry aimed at a hole, demand or external record of `state`."""
        w = self.world
        rng = self.rng
        occurrences = w.occurrence_templates.get(state.index, {})
        names = []
        for template_index in occurrences.values():
            for kind, name, _ in w.template_records(template_index):
                if kind in KIND_OF_OPERATION or kind in ("identifier.demand", "external.bind"):
                    names.append((kind, name))
        kind, name = rng.choice(names) if names else ("hole.block", "body")
        entry = {"name": name if rng.random() < 0.9 else None, "build_match": rng.choice([None, None, ["*"],
                 ["root", "*"], ["+"], ["?"], ["*", "src", "*"]]),
                 "owner_match": rng.choice([None, None, ["*"], ["run"], []]),
                 "allow_equivalent_demand_sites": rng.random() < 0.3}
        if kind == "identifier.demand":
            entry.update(resource_kind="identifier", identifier=rng.choice(["renamed", "y", "deque", ""]))
        elif kind == "external.bind":
            entry.update(resource_kind="external", value_token=rng.randrange(10))
        else:
            fitting = self.fitting_productions(kind)
            template = rng.choice(fitting) if fitting and rng.random() < 0.9 else self.any_template()
            entry.update(resource_kind="composable", source_template=template,
                         source_instance_name=rng.choice(["child", "src", "", "a/b", "a.b", "\u00e9"]),
                         operation_order=rng.choice([0, 1, -1, 2 ** 63 - 1]))
        return entry

    def fitting_productions(self, hole_kind):
        w = self.world
        wanted = {"hole.block": "production.block", "hole.expr": "production.expression",
                  "hole.params": "production.supply", "hole.elif": "production.elif",
                  "hole.positional_variadic": "production.funcargs",
                  "hole.named_variadic": "production.expression"}[hole_kind]
        return [t for t in w.templates if any(kind == wanted for kind, _, _ in w.template_records(t.index))]

    def mutate_request(self, entry):
        rng = self.rng
        keys = list(entry)
        for _ in range(rng.randint(1, 3)):
            key = rng.choice(keys + ["resource_kind", "extra"])
            roll = rng.randrange(7)
            if roll == 0:
                entry.pop(key, None)
            elif roll == 1:
                entry[key] = self.hostile_int(entry.get(key, 0))
            elif roll == 2:
                entry[key] = self.hostile_str(entry.get(key, "x") if isinstance(entry.get(key), str) else "x")
            elif roll == 3:
                entry[key] = self.hostile_list(["a"])
            elif roll == 4:
                entry["resource_kind"] = rng.choice(["Composable", "", "identifier", "external", "composable",
                                                     StrSub("composable"), None])
            elif roll == 5:
                entry[key] = rng.choice([self.world.foreign_handles[0], self.world.closed_handles[0], None,
                                         self.world.states[0] if self.world.states else None])
            else:
                name = rng.choice(["name", "resource_kind", "build_match", "allow_equivalent_demand_sites",
                                   "source_template", "identifier"])
                entry[CollidingKey(name, entry, self.callback(), rng.random() < 0.3)] = 1
        if rng.random() < 0.15:
            entry = OddDict(entry)
        arm(entry)
        return entry

    def op_batch(self, state):
        w = self.world
        rng = self.rng
        requests = []
        for _ in range(rng.choice([0, 1, 1, 2, 3, 5])):
            if state in w.states:
                entry = self.valid_request(state)
            else:
                entry = self.valid_request(w.states[0]) if w.states else {}
            if rng.random() < 0.35:
                entry = self.mutate_request(entry)
            requests.append(entry)
            del entry
        container = rng.choice(["list", "list", "list", "tuple", "iter", "callback", "mutating", "none", "dict"])
        tracked = [weakref.ref(r) for r in requests if isinstance(r, OddDict)]
        if container == "tuple":
            argument = tuple(requests)
        elif container == "iter":
            argument = iter(requests)
        elif container == "callback":
            argument = Iterable(requests, self.callback())
        elif container == "mutating":
            argument = Iterable(ListSub(requests), self.callback(), mutate=True)
        elif container == "none":
            argument = None
        elif container == "dict":
            argument = {0: requests}
        else:
            argument = requests
        ok, result = self.changing_call(state, "assembly_state_apply_request_batch",
                                        native.assembly_state_apply_request_batch, w.engine, state, argument)
        del argument, requests
        if ok:
            self.record_batch_events(state, result)
        del result  # an error's traceback holds the frames that held the requests
        self.check_released(tracked, "a request dict of a batch")

    def record_batch_events(self, state, result):
        w = self.world
        for event in result["events"]:
            if event["kind"] == "composable":
                handle = event["source_occurrence_handle"]
                if state not in w.states:
                    continue
                if handle.index in w.occurrences[state.index] or handle.index != event["source_occurrence_id"]:
                    self.finding("batch occurrence ids out of step", repr(event))
                    continue
                self.remember(state, handle, self.template_of_new_occurrence(state, handle.index))
                reachable = w.reachable.setdefault(state.index, [0])
                if event["target_record"][0] in reachable:
                    reachable.append(handle.index)
            elif event["kind"] == "external":
                w.external_overlay_ids.setdefault(state.index, []).append(event["overlay_id"])

    def template_of_new_occurrence(self, state, index):
        snapshot = native.assembly_state_snapshot(self.world.engine, state) if self.world.bundle else None
        if snapshot is None:
            return 0
        return snapshot["occurrences"][index]["template_id"]

    def check_released(self, refs, what):
        gc.collect()
        alive = [ref() for ref in refs if ref() is not None]
        if alive:
            holders = [type(holder).__name__ for holder in gc.get_referrers(*alive) if holder is not alive]
            self.finding("caller object kept alive", f"{what} (held by {holders[:8]})")
            self.log(f"    alive: {[(dict.__repr__(a)[:800] if isinstance(a, dict) else repr(a)[:300], sys.getrefcount(a)) for a in alive]}")

    def op_query(self, state):
        w = self.world
        rng = self.rng
        request = {"name": rng.choice([None, "body", "value", "", "helper", "nested"]),
                   "build_match": rng.choice([None, ["*"], ["root", "*"], "ab", ["a", ""], ["a.b"]]),
                   "owner_match": rng.choice([None, ["*"], ["run", "*"], []]),
                   "target_inventory_kinds": rng.choice([HOLE_KINDS, ["hole.expr", "hole.expr"], [],
                                                         ["identifier.demand"], ["external.bind"]]),
                   "identifier_bindings": rng.choice([None, [], [(0, "body", "renamed")], [(0, "a")], ["abc"],
                                                      [(-1, "a", "b")], [(2 ** 64, "a", "b")],
                                                      [(Index(0, self.callback()), "a", "b")]])}
        if rng.random() < 0.4:
            request = self.mutate_request(request)
        if rng.random() < 0.5:
            self.call("assembly_state_query_demand_candidates", native.assembly_state_query_demand_candidates,
                      w.engine, state, request)
        else:
            self.call("assembly_state_query_composable_candidates",
                      native.assembly_state_query_composable_candidates, w.engine, state, self.any_template(),
                      request)

    def op_plan(self, state):
        w = self.world
        rng = self.rng
        count = self.occurrence_count(state)
        root = rng.choice([None, None, 0, count, max(count - 1, 0), 2 ** 64 - 1])
        if rng.random() < 0.05:
            root = self.hostile_int(root)
        ok, plan = self.call("assembly_state_materialization_plan_snapshot",
                             native.assembly_state_materialization_plan_snapshot, w.engine, state, root)
        if ok and state in w.states:
            ok2, again = self.call("assembly_state_materialization_plan_snapshot",
                                   native.assembly_state_materialization_plan_snapshot, w.engine, state, root)
            if ok2 and again != plan:
                self.finding("two plans of an unchanged state differ", "")

    def external_literals(self, state):
        w = self.world
        rng = self.rng
        literals = {}
        ids = w.external_overlay_ids.get(state.index, []) if state in w.states else []
        for overlay_id in ids:
            if rng.random() < 0.9:
                literals[overlay_id] = rng.choice(["'world'", "50", "a.b", "[1, 2]", "(x + 1)", "NAME"]) \
                    if rng.random() < 0.8 else rng.choice(EXTERNAL_TEXTS)
        roll = rng.random()
        if roll < 0.05:
            literals["0"] = "x"
        elif roll < 0.1:
            literals[0] = 5
        elif roll < 0.15:
            literals[Index(0, self.callback())] = "1"
        elif roll < 0.2:
            literals[-1] = "1"
        elif roll < 0.25:
            literals[CollidingKey("x", literals, self.callback(), True)] = "1"
            arm(literals)
        elif roll < 0.3:
            literals = OddDict(literals)
        elif roll < 0.32:
            literals = [(0, "1")]
        return literals

    def op_materialize(self, state):
        w = self.world
        rng = self.rng
        count = self.occurrence_count(state)
        kwargs = {}
        if rng.random() < 0.3:
            kwargs["root_occurrence_index"] = rng.choice([None, 0, count, max(count - 1, 0), -1, 2 ** 64])
        if rng.random() < 0.1:
            kwargs["location_policy"] = rng.choice(["native", "fix_missing", "bogus", StrSub("native"), None, 1])
        literals = self.external_literals(state)
        tracked = [weakref.ref(literals)] if isinstance(literals, OddDict) else []
        before = self.fingerprint(state) if state in w.states and rng.random() < 0.3 else None
        ok, module = self.call("assembly_state_materialize_to_python_ast",
                               native.assembly_state_materialize_to_python_ast, w.engine, state, literals, **kwargs)
        del literals
        if not ok:
            module = None  # an error's traceback holds the frames that held the literals
        self.check_released(tracked, "the external literal dict")
        if before is not None and not w.closed_self and self.fingerprint(state) != before:
            self.finding("materialization changed the assembly state", "")
        if ok:
            self.check_module(module, "assembly_state_materialize_to_python_ast")

    def check_module(self, module, name):
        if not isinstance(module, ast.Module):
            self.finding("materialization returned something else than ast.Module", f"{name}: {type(module)}")
            return
        try:
            text = ast.unparse(module)
        except RecursionError:
            return
        except Exception as error:  # noqa: BLE001
            self.finding("ast.unparse fails on a materialized module", f"{name}: {type(error).__name__}: {error}")
            return
        try:
            compile(module, "<stress>", "exec")
        except RecursionError:
            return
        except SyntaxError:
            return  # valid syntax tree, refused by the compiler's semantic checks
        except (ValueError, TypeError) as error:
            self.finding("materialized module does not compile", f"{name}: {type(error).__name__}: {error}\n"
                                                                    f"{text[:1500]}")
            return
        try:
            compile(text, "<stress-unparsed>", "exec")
        except SyntaxError as error:
            if "too many levels of indentation" in str(error) or "too many nested" in str(error):
                return  # the tokenizer's limits, not the tree's
            self.finding("unparsed text of a compiling module does not compile",
                         f"{name}: {error}\n{text[:1500]}")
        except (RecursionError, MemoryError, ValueError):
            pass

    # -------------------------------------------------------- workspaces

    def any_workspace(self):
        w = self.world
        return self.pick(w.workspaces, [w.foreign_handles[5], w.closed_handles[3]], 0.05)

    def any_edge(self):
        w = self.world
        return self.rng.choice(w.edges) if w.edges else None

    def any_overlay(self):
        w = self.world
        return self.rng.choice(w.overlays) if w.overlays else None

    WORKSPACE_EDGE_FUNCTIONS = {BLOCK: "apply_block_edge", EXPRESSION: "apply_expression_edge",
                                PARAMETERS: "apply_parameter_edge", CALL_ARGUMENTS: "apply_call_argument_edge"}

    def new_workspace(self, template):
        w = self.world
        ok, handle = self.call("materialization_workspace_create", native.materialization_workspace_create,
                               w.engine, template)
        if ok:
            w.workspaces.append(handle)
            w.workspace_templates[handle] = template.index
            return handle
        return None

    def workspace_for(self, template_index):
        """A workspace of the template, an existing one (edits pile up) or a new one."""
        w = self.world
        rng = self.rng
        existing = [ws for ws, t in w.workspace_templates.items() if t == template_index]
        if existing and rng.random() < 0.8:
            return rng.choice(existing)
        template = next((t for t in w.templates if t.index == template_index), None)
        return self.new_workspace(template) if template is not None else None

    def op_workspace(self):
        w = self.world
        rng = self.rng
        name = rng.choice(["snapshot", "resolve_locator", "resolve_ast_path", "replace_statement_with_pass",
                           "lower_literal_refs", "copy_to_python_ast", "to_source", "create"]
                          + ["edge"] * 6 + ["apply_external_overlay_literal", "apply_identifier_overlay"] * 2)
        workspace = self.any_workspace()
        edge = self.any_edge()
        overlay = self.any_overlay()
        if name == "edge":
            name = rng.choice(list(self.WORKSPACE_EDGE_FUNCTIONS.values()))
            if w.edge_targets and rng.random() < 0.85:
                # An edge aimed at the workspace's template, by the function of its key.
                edge = rng.choice(list(w.edge_targets))
                state_index, occurrence, key = w.edge_targets[edge]
                if rng.random() < 0.9:
                    name = self.WORKSPACE_EDGE_FUNCTIONS.get(key, name)
                template_index = w.occurrence_templates.get(state_index, {}).get(occurrence)
                if template_index is not None:
                    workspace = self.workspace_for(template_index) or workspace
        elif name in ("apply_external_overlay_literal", "apply_identifier_overlay") and w.overlay_targets \
                and rng.random() < 0.85:
            overlay = rng.choice(list(w.overlay_targets))
            state_index, occurrence = w.overlay_targets[overlay]
            template_index = w.occurrence_templates.get(state_index, {}).get(occurrence)
            if template_index is not None:
                workspace = self.workspace_for(template_index) or workspace
        if workspace is None:
            return
        function = getattr(native, "materialization_workspace_" + name)
        if name == "create":
            self.new_workspace(self.any_template())
            return
        args = [w.engine, workspace]
        if name in ("resolve_locator", "replace_statement_with_pass"):
            args.append(rng.choice([0, 1, 2, 3, 5, 50, 2 ** 64 - 1]) if rng.random() > 0.05 else self.hostile_int(0))
        elif name == "resolve_ast_path":
            args.append(random_ast_path(rng))
        elif name.endswith("_edge"):
            if edge is None:
                return
            state = self.state_of(edge)
            if rng.random() < 0.05:
                state = self.any_state()
            args += [state, edge]
        elif name.endswith("_overlay") or name.endswith("_overlay_literal"):
            if overlay is None:
                return
            args += [self.state_of(overlay), overlay]
            if name == "apply_external_overlay_literal":
                args.append(rng.choice(EXTERNAL_TEXTS) if rng.random() < 0.5 else rng.choice(
                    ["'v'", "12", "a.b", "[1]"]))
        elif name in ("copy_to_python_ast", "to_source") and rng.random() < 0.2:
            args.append(rng.choice(["native", "fix_missing", "other", ""]))
        editing = name in ("replace_statement_with_pass", "apply_expression_edge", "apply_block_edge",
                           "apply_parameter_edge", "apply_call_argument_edge", "lower_literal_refs",
                           "apply_external_overlay_literal", "apply_identifier_overlay")
        own = workspace in w.workspaces and not w.closed_self
        before = self.workspace_text(workspace) if editing and own else None
        ok, result = self.call("materialization_workspace_" + name, function, *args)
        if ok and name == "copy_to_python_ast":
            self.check_workspace_module(result)
        if editing and own and not ok and not w.closed_self:
            # A failed edit changes nothing, but for the edits that stop
            # part-way by design (parameter tails, literal refs).
            if name not in ("apply_parameter_edge", "lower_literal_refs"):
                after = self.workspace_text(workspace)
                if after != before:
                    self.finding("failed workspace edit changed the workspace", f"{name}: {result}")
        if ok and editing and own:
            text = self.workspace_text(workspace)
            if text.startswith("error: ") and "RecursionError" not in text:
                self.finding("workspace unreadable after a successful edit", f"{name}: {text}")

    def state_of(self, handle):
        w = self.world
        index = handle.state_index
        return w.states[index] if index < len(w.states) else (w.states[0] if w.states else None)

    def check_workspace_module(self, module):
        try:
            ast.unparse(module)
        except RecursionError:
            pass
        except Exception as error:  # noqa: BLE001
            self.finding("ast.unparse fails on a workspace module", f"{type(error).__name__}: {error}")

    # ---------------------------------------------------------- lowering

    def op_lower(self):
        w = self.world
        rng = self.rng
        template = self.any_template()
        if template is None:
            return
        behaviour = rng.choice(["record", "record", "raise", "odd_return", "delete_module", "reenter", "base",
                                "drop_class", "gc", "raise_third", "replace_module"])
        counter = {"n": 0}
        tracked = []

        def hook(builder, method, keywords):
            counter["n"] += 1
            if behaviour == "raise" and rng.random() < 0.2:
                raise Hostile(method)
            if behaviour == "raise_third" and counter["n"] == 3:
                raise Hostile("third")
            if behaviour == "odd_return":
                odd = Weakrefable()
                tracked.append(weakref.ref(odd))
                return rng.choice([odd, None, 1, NotImplemented, builder, keywords])
            if behaviour == "delete_module":
                sys.modules.pop(BUILDER_MODULE, None)
            if behaviour == "replace_module" and counter["n"] == 2:
                sys.modules[BUILDER_MODULE] = type(sys)("replaced")
            if behaviour == "drop_class":
                builder_module.__dict__.pop("LowerTemplatePackageV2", None)
            if behaviour == "reenter":
                self.reenter()
            if behaviour == "gc":
                gc.collect()
            if behaviour == "base" and counter["n"] == 2:
                raise KeyboardInterruptLike()
            return None

        saved_class = builder_module.LowerTemplatePackageV2
        builder_module.HOOK = hook
        if rng.random() < 0.15:
            builder_module.LowerTemplatePackageV2 = rng.choice(ODD_BUILDERS)
            AttributeBuilder.value = rng.choice([5, None, "x", raise_hostile])
        try:
            ok, builder = self.call("lower_template_package_v2_from_registered_template",
                                    native.lower_template_package_v2_from_registered_template, w.engine, template,
                                    allow=(AttributeError, ImportError, KeyError))
        finally:
            builder_module.HOOK = None
            builder_module.LowerTemplatePackageV2 = saved_class
            sys.modules[BUILDER_MODULE] = builder_module
        if ok and behaviour == "record" and template in w.templates and w.template_sources.get(template.index):
            ok2, snapshot = self.call("template_package_v2_snapshot", native.template_package_v2_snapshot,
                                      w.engine, template)
            if ok2:
                expected = sum(len(snapshot[t]) for t in ("locators", "records", "scopes", "markers",
                                                          "pyimport_markers", "comment_markers", "ref_markers",
                                                          "unroll_markers"))
                if len(builder.calls) != expected:
                    self.finding("lowering passed a different number of rows than the package holds",
                                 f"{len(builder.calls)} != {expected}")
        del builder, hook
        self.check_released(tracked, "a builder method's return value")

    # -------------------------------------------------- larger structures

    def op_chain(self):
        """A long chain or a wide star of occurrences, built by hand."""
        w = self.world
        rng = self.rng
        if not w.states or not self.allow_slow:
            return
        state = rng.choice(w.states)
        shape = rng.choice(["block_chain", "expr_chain", "star", "nested_chain", "elif_chain", "cycle"])
        sources = {"block_chain": ("counter += 1\nvelmora_hole(next)\n", BLOCK, "next"),
                   "expr_chain": ("[velmora_hole(inner)]\n", EXPRESSION, "inner"),
                   "nested_chain": ("def f():\n    velmora_hole(next)\n", BLOCK, "next"),
                   "elif_chain": ("def velmora_elif():\n    if c:\n        velmora_hole(deep)\n", CLAUSE, None)}
        length = rng.choice([10, 100, 1000, 3000])
        engine = w.engine
        templates = {}

        def register(source):
            if source not in templates:
                templates[source] = native.register_template_package_v2_source(engine, source)
            return templates[source]

        def place(template, path, parent=None):
            occurrence = native.assembly_state_append_occurrence(engine, state, template, path, parent)
            self.remember(state, occurrence, template.index)
            return occurrence

        try:
            if shape in sources:
                source, key, hole = sources[shape]
                template = register(source)
                records = native.template_package_v2_snapshot(engine, template)["records"]
                if shape == "elif_chain":
                    root_template = register(
                        "if a:\n    pass\nelif velmora_elif(more):\n    pass\n")
                    previous = place(root_template, [])
                    hole_index = 0
                    key = CLAUSE
                    deep_hole = [r["resource_name"] for r in records].index("deep")
                    link = register(
                        "if a:\n    pass\nelif velmora_elif(more):\n    pass\n")
                    for _ in range(length // 10):
                        source_occurrence = place(template, [])
                        native.assembly_state_append_edge(
                            engine, state, native.assembly_state_record_handle(engine, state, previous, hole_index),
                            source_occurrence, key, 0)
                        inner = place(link, [])
                        native.assembly_state_append_edge(
                            engine, state, native.assembly_state_record_handle(engine, state, source_occurrence,
                                                                               deep_hole), inner, BLOCK, 0)
                        previous = inner
                else:
                    hole_index = [r["resource_name"] for r in records].index(hole)
                    previous = place(template, [])
                    first = previous
                    for _ in range(length):
                        occurrence = place(template, [], previous)
                        native.assembly_state_append_edge(
                            engine, state, native.assembly_state_record_handle(engine, state, previous, hole_index),
                            occurrence, key, 0)
                        previous = occurrence
                    root = first.index
            elif shape == "star":
                hub = register("velmora_hole(b)\nx = velmora_hole(v)\n")
                leaf = register(rng.choice(list(PRODUCTIONS.values())))
                center = place(hub, ["hub"])
                root = center.index
                shared = place(leaf, ["leaf"])
                block_hole = native.assembly_state_record_handle(engine, state, center, 0)
                for _ in range(length):
                    source_occurrence = shared if rng.random() < 0.5 else place(leaf, ["leaf"])
                    native.assembly_state_append_edge(engine, state, block_hole, source_occurrence, BLOCK,
                                                      rng.randint(-3, 3))
                if rng.random() < 0.7:
                    native.assembly_state_append_edge(engine, state,
                                                      native.assembly_state_record_handle(engine, state, center, 1),
                                                      shared, EXPRESSION, 0)
            else:
                loop = register("velmora_hole(b)\n")
                a = place(loop, [])
                b = place(loop, [])
                native.assembly_state_append_edge(engine, state, native.assembly_state_record_handle(
                    engine, state, a, 0), b, BLOCK, 0)
                native.assembly_state_append_edge(engine, state, native.assembly_state_record_handle(
                    engine, state, b, 0), rng.choice([a, b]), BLOCK, 0)
                root = a.index
        except BaseException as error:  # noqa: BLE001
            if isinstance(error, KeyboardInterrupt):
                raise
            if not acceptable(error):
                self.finding("unexpected exception while building a chain", f"{type(error).__name__}: {error}")
            return
        if shape == "elif_chain":
            root = None
        ok, module = self.call("assembly_state_materialize_to_python_ast(" + shape + ")",
                               native.assembly_state_materialize_to_python_ast, engine, state, {},
                               root_occurrence_index=root)
        if ok:
            self.check_module(module, shape)
        elif shape == "cycle" and "cycle detected" not in str(module):
            self.finding("cycle not reported as a cycle", str(module))

    def op_locator_walk(self):
        """Every locator of a template resolved in a workspace, markers replaced
        by `pass` one after the other, refs lowered, the tree read back."""
        w = self.world
        rng = self.rng
        template = self.any_template()
        if template is None or template not in w.templates:
            return
        workspace = self.new_workspace(template)
        if workspace is None:
            return
        ok, snapshot = self.call("materialization_workspace_snapshot", native.materialization_workspace_snapshot,
                                 w.engine, workspace)
        if not ok:
            return
        count = snapshot["locator_count"]
        order = list(range(count + 1))
        rng.shuffle(order)
        for locator in order[:60]:
            self.call("materialization_workspace_resolve_locator", native.materialization_workspace_resolve_locator,
                      w.engine, workspace, locator)
            if rng.random() < 0.4:
                self.call("materialization_workspace_replace_statement_with_pass",
                          native.materialization_workspace_replace_statement_with_pass, w.engine, workspace, locator)
        if rng.random() < 0.5:
            self.call("materialization_workspace_lower_literal_refs", native.materialization_workspace_lower_literal_refs,
                      w.engine, workspace)
        for policy in ("native", "fix_missing"):
            ok, module = self.call("materialization_workspace_copy_to_python_ast",
                                   native.materialization_workspace_copy_to_python_ast, w.engine, workspace, policy)
            if ok:
                self.check_module(module, "materialization_workspace_copy_to_python_ast(" + policy + ")")

    def op_fill_all(self):
        """One target template with every hole, demand and external filled by
        one batch of named requests, then planned and materialized."""
        w = self.world
        rng = self.rng
        if not w.bundle:
            return
        ok, state = self.call("assembly_state_create", native.assembly_state_create, w.engine)
        if not ok:
            return
        w.states.append(state)
        w.occurrences[state.index] = {}
        w.occurrence_templates[state.index] = {}
        targets = [t for t in w.templates if w.template_sources.get(t.index) in TARGETS.values()]
        if not targets:
            return
        root_template = rng.choice(targets)
        ok, root = self.call("assembly_state_append_occurrence", native.assembly_state_append_occurrence, w.engine,
                             state, root_template, ["root"], None)
        if not ok:
            return
        self.remember(state, root, root_template.index)
        requests = []
        for kind, name, _ in w.template_records(root_template.index):
            common = {"name": name, "build_match": ["root"], "owner_match": None,
                      "allow_equivalent_demand_sites": True}
            if kind in KIND_OF_OPERATION:
                fitting = self.fitting_productions(kind)
                if kind == "hole.named_variadic":
                    fitting = [t for t in fitting if "{" in (w.template_sources.get(t.index) or "")]
                for _ in range(rng.choice([1, 1, 2]) if kind != "hole.expr" else 1):
                    if fitting:
                        requests.append(dict(common, resource_kind="composable", source_template=rng.choice(fitting),
                                             source_instance_name=name, operation_order=rng.randint(-2, 2)))
            elif kind == "identifier.demand" and rng.random() < 0.7:
                requests.append(dict(common, resource_kind="identifier", identifier=name + "_bound"))
            elif kind == "external.bind":
                requests.append(dict(common, resource_kind="external", value_token=len(requests)))
        rng.shuffle(requests)
        ok, result = self.call("assembly_state_apply_request_batch", native.assembly_state_apply_request_batch,
                               w.engine, state, requests)
        if not ok:
            return
        self.record_batch_events(state, result)
        literals = {event["overlay_id"]: rng.choice(["'v'", "7", "cfg.value", "[1, 2]"])
                    for event in result["events"] if event["kind"] == "external"}
        self.call("assembly_state_materialization_plan_snapshot", native.assembly_state_materialization_plan_snapshot,
                  w.engine, state, None)
        policy = rng.choice(["native", "fix_missing"])
        ok, module = self.call("assembly_state_materialize_to_python_ast(fill_all)",
                               native.assembly_state_materialize_to_python_ast, w.engine, state, literals,
                               location_policy=policy)
        if ok:
            self.check_module(module, "fill_all")
            ok2, again = self.call("assembly_state_materialize_to_python_ast(fill_all)",
                                   native.assembly_state_materialize_to_python_ast, w.engine, state, literals,
                                   location_policy=policy)
            if ok2 and ast.dump(again) != ast.dump(module):
                self.finding("two materializations of one state differ", "fill_all")

    def op_gc_storm(self):
        """Another operation with the cyclic garbage collector running at every
        container allocation, and garbage whose finalizers call back into the
        engine: native code that allocates Python objects meets Python code of
        the caller in the middle of its work."""
        rng = self.rng
        driver = self

        class Finalized:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                if driver.in_call is None:
                    return  # between calls it would change what the driver compares
                try:
                    driver.reenter()
                except BaseException:  # noqa: BLE001 - a finalizer's error is only printed
                    pass

        operation = rng.choice(["op_batch", "op_materialize", "op_workspace", "op_plan", "op_query", "op_lower",
                                "op_append_occurrence", "op_fill_all"])
        previous = gc.get_threshold()
        stderr = sys.stderr
        try:
            sys.stderr = open(os.devnull, "w")  # "Exception ignored in" lines of the finalizers
            for _ in range(rng.randint(1, 20)):
                Finalized()
            gc.set_threshold(1, 1, 1)
            self.run_operation(operation)
        finally:
            gc.set_threshold(*previous)
            sys.stderr.close()
            sys.stderr = stderr
        gc.collect()

    def op_patch_ast(self):
        """A conversion to Python `ast` objects while the `ast` module is patched."""
        w = self.world
        rng = self.rng
        workspace = self.any_workspace()
        state = self.any_state()
        name = rng.choice(["Name", "Module", "Load", "Store", "Constant", "Call", "keyword", "arguments", "arg",
                           "Expr", "Assign", "fix_missing_locations", "unparse", "FunctionDef", "If"])
        original = getattr(ast, name)

        def raising(*args, **kwargs):
            raise Hostile("patched ast." + name)

        def reentering(*args, **kwargs):
            self.reenter()
            return original(*args, **kwargs)

        replacement = rng.choice([raising, reentering, None, 5, lambda *a, **k: None, lambda *a, **k: "text"])
        if replacement is None:
            delattr(ast, name)
        else:
            setattr(ast, name, replacement)
        self.allowed_in_reentry = (AttributeError, NameError, TypeError)
        try:
            policy = rng.choice(["native", "fix_missing"])
            if rng.random() < 0.5 and state is not None:
                self.call("assembly_state_materialize_to_python_ast(patched ast)",
                          native.assembly_state_materialize_to_python_ast, w.engine, state,
                          self.external_literals(state), location_policy=policy,
                          allow=(AttributeError, NameError, TypeError))
            elif workspace is not None:
                function = rng.choice([native.materialization_workspace_copy_to_python_ast,
                                       native.materialization_workspace_to_source])
                self.call(function.__name__ + "(patched ast)", function, w.engine, workspace, policy,
                          allow=(AttributeError, NameError, TypeError))
        finally:
            setattr(ast, name, original)
            self.allowed_in_reentry = ()

    # -------------------------------------------------------- invariants

    def check_world(self):
        w = self.world
        if w.closed_self:
            return
        for state in w.states:
            for function in (native.assembly_state_snapshot, native.assembly_state_index_snapshot):
                ok, _ = self.call(function.__name__, function, w.engine, state)
                if not ok and not (function is native.assembly_state_snapshot and not w.bundle):
                    self.finding("snapshot of a state fails", function.__name__)
        ok, _ = self.call("engine_snapshot", native.engine_snapshot, w.engine)
        if not ok:
            self.finding("engine snapshot fails", "")
        # Stored template trees are never edited.
        for index, text in list(w.template_trees.items())[:6]:
            template = next(t for t in w.templates if t.index == index)
            workspace = self.new_workspace(template)
            if workspace is not None:
                again = self.workspace_text(workspace)
                if again != text:
                    self.finding("a stored template tree changed", f"template {index}")

    OPERATIONS = [("op_register", 6), ("op_append_occurrence", 6), ("op_append_edge", 10), ("op_append_overlay", 4),
                  ("op_mark_satisfied", 2), ("op_batch", 10), ("op_query", 4), ("op_plan", 4),
                  ("op_materialize", 10), ("op_workspace", 14), ("op_lower", 3), ("op_chain", 1), ("op_locator_walk", 2), ("op_fill_all", 3), ("op_gc_storm", 2), ("op_patch_ast", 1),
                  ("op_create_state", 1)]

    # Operations that act on one assembly state get it as their argument.
    STATE_OPERATIONS = ("op_append_occurrence", "op_append_edge", "op_append_overlay", "op_mark_satisfied",
                        "op_batch", "op_query", "op_plan", "op_materialize")

    def run_operation(self, name):
        if name not in self.STATE_OPERATIONS:
            getattr(self, name)()
            return
        state = self.any_state()
        if state is not None:
            getattr(self, name)(state)

    def episode(self, seed, episode, steps):
        self.rng = random.Random(f"{seed}:{episode}")
        self.current_episode = episode
        self.log(f"episode {episode}")
        self.new_world()
        names = [name for name, _ in self.OPERATIONS]
        weights = [weight for _, weight in self.OPERATIONS]
        for _ in range(steps):
            self.run_operation(self.rng.choices(names, weights)[0])
            if self.world.closed_self:
                self.log("  (engine closed by a re-entrant call)")
                self.check_closed_engine()
                break
        self.check_world()
        self.world = None

    def check_closed_engine(self):
        w = self.world
        for function, args in [(native.engine_snapshot, ()), (native.assembly_state_create, ())]:
            ok, error = self.call(function.__name__, function, w.engine, *args)
            if ok or "already closed" not in str(error):
                self.finding("a closed engine still answers", function.__name__)


# ------------------------------------------------------------------- modes

def run_random(args, report):
    driver = Driver(report, trace=args.trace, allow_slow=not args.fast)
    deadline = time.monotonic() + args.seconds
    episode = args.episode if args.episode is not None else args.start
    done = 0
    while True:
        driver.episode(args.seed, episode, args.steps)
        done += 1
        if args.episode is not None or (args.iterations and done >= args.iterations):
            break
        if not args.iterations and time.monotonic() > deadline:
            break
        episode += 1
    print(f"random: {done} episodes, {report.calls} calls", flush=True)
    if args.stats:
        for name, outcomes in sorted(report.outcomes.items()):
            print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items(), key=lambda i: -i[1])))


def run_threads(args, report):
    """16 threads share one engine and race: borrow conflicts must be the
    binding's clean errors, and the engine must stay whole."""
    engine = native.engine_create()
    native.register_surface_bundle(engine, make_bundle())
    templates = [native.register_template_package_v2_source(engine, s) for s in VALID_SOURCES]
    state = native.assembly_state_create(engine)
    root = native.assembly_state_append_occurrence(
        engine, state, templates[VALID_SOURCES.index(TARGETS["flow"])], [])
    blocks = [templates[VALID_SOURCES.index(PRODUCTIONS[name])] for name in ("block_plain", "block_def", "block_loop")]
    deadline = time.monotonic() + args.seconds
    lock = threading.Lock()
    outcomes = {}

    def yielding(items):
        for item in items:
            time.sleep(0)
            yield item

    def worker(number):
        rng = random.Random(f"{args.seed}:thread:{number}")
        while time.monotonic() < deadline:
            choice = rng.randrange(10)
            try:
                if choice == 0:
                    native.register_template_package_v2_source(engine, rng.choice(VALID_SOURCES))
                elif choice == 1:
                    native.assembly_state_apply_request_batch(engine, state, yielding([
                        {"resource_kind": "composable", "source_template": rng.choice(blocks),
                         "source_instance_name": "t", "operation_order": 0, "name": rng.choice(["attempt", "loop"]),
                         "build_match": None, "owner_match": None, "allow_equivalent_demand_sites": True}]))
                elif choice == 2:
                    native.assembly_state_materialize_to_python_ast(engine, state, {Index(0, lambda: time.sleep(0)):
                                                                                     "1"})
                elif choice == 3:
                    native.assembly_state_snapshot(engine, state)
                elif choice == 4:
                    native.assembly_state_query_demand_candidates(engine, state, {
                        "name": None, "build_match": yielding(["*"]), "owner_match": None,
                        "target_inventory_kinds": HOLE_KINDS, "identifier_bindings": None})
                elif choice == 5:
                    builder_module.HOOK = lambda b, m, k: time.sleep(0)
                    native.lower_template_package_v2_from_registered_template(engine, rng.choice(templates))
                elif choice == 6:
                    workspace = native.materialization_workspace_create(engine, rng.choice(templates))
                    native.materialization_workspace_lower_literal_refs(engine, workspace)
                    native.materialization_workspace_to_source(engine, workspace)
                elif choice == 7:
                    native.assembly_state_append_occurrence(engine, state, rng.choice(templates),
                                                            yielding(["a", "b"]), root)
                elif choice == 8:
                    native.assembly_state_materialization_plan_snapshot(engine, state, None)
                else:
                    native.assembly_state_index_snapshot(engine, state)
                outcome = "ok"
            except BaseException as error:  # noqa: BLE001
                outcome = f"{type(error).__name__}: {str(error)[:60]}"
                borrow = isinstance(error, RuntimeError) and "borrow" in str(error)
                if borrow and str(error) not in ("Already borrowed", "Already mutably borrowed"):
                    report.add("unclean borrow error", str(error))
                elif not borrow and not acceptable(error):
                    report.add("unexpected exception under threads", outcome)
            with lock:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    builder_module.HOOK = None
    native.assembly_state_snapshot(engine, state)
    native.assembly_state_index_snapshot(engine, state)
    try:
        native.assembly_state_materialize_to_python_ast(engine, state, {})
    except ValueError as error:
        if not acceptable(error):
            report.add("materialization after the race fails oddly", str(error))
    for outcome, count in sorted(outcomes.items(), key=lambda item: -item[1])[:12]:
        print(f"threads: {count:6d} {outcome}")
    if not any("borrow" in outcome for outcome in outcomes):
        report.add("threads never met a borrow conflict", "the race did not happen; the check proved nothing")


CHILD_WORK = r'''
import sys, ast, signal, time
sys.path.insert(0, {stand_ins!r})
sys.path.insert(0, {module_dir!r})
import _velmora_native_engine as native
sys.path.insert(0, {scripts!r})
import engine_stress as stress

# When Ctrl-C is acted on (its handler runs) and when the call it stopped has
# ended (the exception reached the top), on the clock the parent reads too.
def acted(signum, frame):
    print("acted", time.monotonic(), flush=True)
    raise KeyboardInterrupt

def ended(*error):
    print("ended", time.monotonic(), flush=True)
    sys.__excepthook__(*error)

signal.signal(signal.SIGINT, acted)
sys.excepthook = ended

def ready():
    print("ready", flush=True)  # the long call starts now

engine = native.engine_create()
native.register_surface_bundle(engine, stress.make_bundle())
state = native.assembly_state_create(engine)
kind = {kind!r}


def materialize_natively_forever(literals=None):
    """The native materialization alone, again and again (an unknown location
    policy is refused once the tree is finished, before any Python object)."""
    print("materializing", flush=True)
    while True:
        try:
            native.assembly_state_materialize_to_python_ast(engine, state, literals or {{}}, location_policy="none")
        except ValueError:
            pass


def materialize_after_each_interrupt():
    """Materializes natively without end, starting again after each Ctrl-C
    until stdin closes: one child times many interrupts of a call that takes
    long to set up."""
    while True:
        try:
            materialize_natively_forever()
        except KeyboardInterrupt:
            print("stopped", flush=True)
        if not sys.stdin.readline():
            break


def materialize_imports_then(count, own):
    """materialize_after_each_interrupt() of one module: `count` managed
    imports of the names n0, n1, ..., then `own` (a format of `i`) for each."""
    t = native.register_template_package_v2_source(engine, "".join(
        f"velmora_pyimport(module=json, as_=n{{i}})\n" for i in range(count)) + "".join(
        own.format(i=i) for i in range(count)))
    native.assembly_state_append_occurrence(engine, state, t, [])
    materialize_after_each_interrupt()


def apply_batch(requests):
    # A batch that raises (SIGINT, out of memory) leaves the state as it was.
    before = native.assembly_state_snapshot(engine, state)
    try:
        native.assembly_state_apply_request_batch(engine, state, requests)
    except BaseException:
        if native.assembly_state_snapshot(engine, state) != before:
            print(stress.BATCH_KEPT_CHANGES, flush=True)
        raise


if kind == "huge_source":
    source = "x = velmora_hole(v)\n" * 400000
    ready()
    native.register_template_package_v2_source(engine, source)
elif kind == "big_conversion":
    composable = native.compile_composable("y = [1, 2, 3]\n" * 500000)
    ready()
    for _ in range(5):
        native.copy_to_python_ast(composable)
elif kind in ("long_chain", "chain_walk"):
    t = native.register_template_package_v2_source(engine, "counter += 1\nvelmora_hole(next)\n")
    prev = native.assembly_state_append_occurrence(engine, state, t, [])
    for _ in range(60000):
        occ = native.assembly_state_append_occurrence(engine, state, t, [], prev)
        native.assembly_state_append_edge(engine, state, native.assembly_state_record_handle(engine, state, prev, 0),
                                          occ, stress.BLOCK, 0)
        prev = occ
    if kind == "chain_walk":
        materialize_natively_forever()
    for _ in range(5):
        native.assembly_state_materialize_to_python_ast(engine, state, {{}})
elif kind in stress.DEEP_CHAINS:
    # Each occurrence nests the next one level deeper: the tree is as deep as
    # the chain is long, and the conversion's recursion meets the stack limit.
    source, key = stress.DEEP_CHAINS[kind]
    t = native.register_template_package_v2_source(engine, source)
    prev = native.assembly_state_append_occurrence(engine, state, t, [])
    for _ in range(30000):
        occ = native.assembly_state_append_occurrence(engine, state, t, [], prev)
        native.assembly_state_append_edge(engine, state, native.assembly_state_record_handle(engine, state, prev, 0),
                                          occ, key, 0)
        prev = occ
    try:
        native.assembly_state_materialize_to_python_ast(engine, state, {{}})
    except RecursionError:
        print("RecursionError")
elif kind in ("wide_star", "star_splices"):
    hub = native.register_template_package_v2_source(engine, "velmora_hole(b)\n")
    leaf = native.register_template_package_v2_source(engine, "y = [1, 2, 3]\n" * 50)
    center = native.assembly_state_append_occurrence(engine, state, hub, [])
    shared = native.assembly_state_append_occurrence(engine, state, leaf, [])
    target = native.assembly_state_record_handle(engine, state, center, 0)
    for i in range(10000):
        native.assembly_state_append_edge(engine, state, target, shared, stress.BLOCK, 0)
    if kind == "star_splices":
        materialize_natively_forever()
    ready()
    for _ in range(5):
        native.assembly_state_materialize_to_python_ast(engine, state, {{}})
elif kind == "big_batch":
    hub = native.register_template_package_v2_source(engine, "velmora_hole(b)\n")
    leaf = native.register_template_package_v2_source(engine, "y = 1\n")
    native.assembly_state_append_occurrence(engine, state, hub, [])
    requests = ({{"resource_kind": "composable", "source_template": leaf, "source_instance_name": "c",
                 "operation_order": 0, "name": "b", "build_match": None, "owner_match": None,
                 "allow_equivalent_demand_sites": True}} for _ in range(200000))
    apply_batch(requests)
    native.assembly_state_materialization_plan_snapshot(engine, state, None)
    native.assembly_state_materialize_to_python_ast(engine, state, {{}})
elif kind == "growing_batch":
    # Every request's search meets the holes of the occurrences placed before it.
    t = native.register_template_package_v2_source(engine, "velmora_hole(b)\n")
    native.assembly_state_append_occurrence(engine, state, t, [])
    apply_batch([
        {{"resource_kind": "composable", "source_template": t, "source_instance_name": "c", "operation_order": 0,
          "name": "b", "build_match": [], "owner_match": None, "allow_equivalent_demand_sites": False}}
        for _ in range(60000)])
elif kind == "long_selector":
    # Distinct build paths, each matched once against a long selector.
    t = native.register_template_package_v2_source(engine, "velmora_hole(b)\n")
    for i in range(5000):
        native.assembly_state_append_occurrence(engine, state, t, ["s"] * 300 + [str(i)])
    native.assembly_state_query_demand_candidates(engine, state, {{
        "name": None, "build_match": ["*", "s"] * 2000 + ["*", "x"], "owner_match": None,
        "target_inventory_kinds": ["hole.block"], "identifier_bindings": None}})
elif kind == "selector":
    t = native.register_template_package_v2_source(engine, "velmora_hole(b)\n")
    for i in range(3000):
        native.assembly_state_append_occurrence(engine, state, t, ["s"] * 300)
    native.assembly_state_query_demand_candidates(engine, state, {{
        "name": None, "build_match": ["*"] * 2000 + ["x"], "owner_match": None,
        "target_inventory_kinds": ["hole.block"], "identifier_bindings": None}})
elif kind == "workspaces":
    t = native.register_template_package_v2_source(engine, "x = velmora_ref('a.b')\n" * 20000)
    while True:
        w = native.materialization_workspace_create(engine, t)
        native.materialization_workspace_lower_literal_refs(engine, w)
elif kind == "many_overlays":
    # One identifier overlay per function of a 24,000-function template.
    t = native.register_template_package_v2_source(engine, "".join(
        f"def f{{i}}__velmora_arg__(a):\n    return f{{i}}__velmora_arg__(a) + 1\n" for i in range(24000)))
    occurrence = native.assembly_state_append_occurrence(engine, state, t, [])
    for i in range(24000):
        native.assembly_state_append_overlay(
            engine, state, native.assembly_state_record_handle(engine, state, occurrence, 2 * i), "identifier", f"g{{i}}")
    materialize_natively_forever()
elif kind == "moving_reads":
    # Hygiene of 16,000 reads of a name that the template's own binding moves
    # out of the way of a managed import: a decision each, in one scope.
    t = native.register_template_package_v2_source(
        engine, "velmora_pyimport(module=os)\nos = 1\n" + "if c:\n    x = os\n" * 16000)
    native.assembly_state_append_occurrence(engine, state, t, [])
    materialize_natively_forever()
elif kind == "many_moving_reads":
    # 1,600,000 reads of a name whose binding moves: every stretch of the
    # materialization that grows with the template must ask whether to stop.
    t = native.register_template_package_v2_source(
        engine, "velmora_pyimport(module=os)\nos = 1\n" + "if c:\n    x = os\n" * 1600000)
    native.assembly_state_append_occurrence(engine, state, t, [])
    materialize_after_each_interrupt()
elif kind == "many_managed_imports":
    # 240,000 managed imports in one module, each of a name the module binds and reads.
    materialize_imports_then(240000, "n{{i}} = {{i}}\nprint(n{{i}})\n")
elif kind == "colliding_names":
    # 100,000 managed imports whose names the module's own code then binds,
    # each in a `try` of its own: every flow state is as wide as the names.
    materialize_imports_then(100000, "try:\n    n{{i}} = {{i}}\nexcept E:\n    pass\n")
elif kind == "big_passes":
    # The passes over one large template: renames, an external literal, marker and ref lowering.
    t = native.register_template_package_v2_source(engine, "velmora_bind_external(conf)\n" + "".join(
        f"def f{{i}}__velmora_arg__(a):\n    return velmora_ref('m.n')(conf, f{{i}}__velmora_arg__)\n"
        for i in range(60000)))
    occurrence = native.assembly_state_append_occurrence(engine, state, t, [])
    for i in range(40):  # renames and literals in turn: a walk each
        native.assembly_state_append_overlay(
            engine, state, native.assembly_state_record_handle(engine, state, occurrence, 2 * i + 1), "identifier", f"g{{i}}")
        native.assembly_state_append_overlay(
            engine, state, native.assembly_state_record_handle(engine, state, occurrence, 0), "external", "conf")
    materialize_natively_forever({{2 * i + 1: "settings.conf" for i in range(40)}})
print("child done")
print("peak", open("/proc/self/status").read().split("VmPeak:")[1].split()[0], "kB")
'''

BATCH_KEPT_CHANGES = "a batch that raised left the state changed"
# Chains of 30,000 occurrences, each filling its predecessor's hole one level
# deeper: through an expression hole and through a block hole in a def.
DEEP_CHAINS = {"deep_expression_chain": ("[velmora_hole(inner)]\n", EXPRESSION),
               "deep_block_chain": ("def f():\n    velmora_hole(inner)\n", BLOCK)}
CHILD_KINDS = ["huge_source", "long_chain", "wide_star", "big_batch", "selector", "workspaces", "growing_batch",
               "long_selector", "big_conversion"] + list(DEEP_CHAINS)
# Children that materialize natively without end once they print "materializing":
# a signal sent then must end the call within MATERIALIZING_LATENCY seconds.
MATERIALIZING_KINDS = ["many_overlays", "star_splices", "chain_walk", "big_passes", "moving_reads"]
MATERIALIZING_LATENCY = 0.5
# Long single calls whose answer to Ctrl-C is timed, with the seconds after
# the call starts at which the signal is sent: a registration of 400,000
# lines, conversions of 500,000 statements, and the materialization of a
# 10,000 x 50-statement star once its conversion runs.
TIMED_INTERRUPTS = {"huge_source": [0.1, 0.5, 1.5, 3.0], "big_conversion": [0.2, 1.0, 2.5, 4.0],
                    "wide_star": [2.0, 3.0]}
# Seconds within which Ctrl-C must be acted on.
ACT_WITHIN = 0.5
# Materializations too large to set up for each signal: one child is
# interrupted again and again, the signal sent this many seconds into each of
# its materializations (several rounds each, so these fall at many points of a
# round), and each must be acted on within ACT_WITHIN.
REPEATED_INTERRUPTS = {"many_moving_reads": [0.05 + 0.29 * i for i in range(24)],
                       "many_managed_imports": [0.05 + 0.23 * i for i in range(24)],
                       "colliding_names": [0.05 + 0.31 * i for i in range(24)]}
# Where Ctrl-C must be acted on sooner than ACT_WITHIN.
ACT_WITHIN_KIND = {"colliding_names": 0.25}


def child_command(kind):
    # the child imports the very build this process imported
    code = CHILD_WORK.format(stand_ins=STAND_INS, module_dir=os.path.dirname(native.__file__),
                             scripts=os.path.dirname(os.path.abspath(__file__)), kind=kind)
    return [sys.executable, "-c", code]


def judge_child(report, label, process, output, allowed_signal=None):
    if process.returncode < 0 and -process.returncode != allowed_signal:
        report.add("child died by a signal", f"{label}: signal {-process.returncode}\n{output[-2000:]}")
    elif "AddressSanitizer" in output or "runtime error:" in output or "NativeInternalFault" in output \
            or "SystemError" in output or "Fatal Python error" in output or "terminate called" in output \
            or BATCH_KEPT_CHANGES in output:
        report.add("child reported a fault", f"{label}:\n{output[-3000:]}")


def run_capped_child(report, kind, cap_kb):
    """One child under an address-space cap of `cap_kb` KiB (None: uncapped);
    returns its outcome and output."""
    def limit():
        if cap_kb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (cap_kb * 1024, cap_kb * 1024))

    process = subprocess.run(child_command(kind), preexec_fn=limit, capture_output=True, text=True,
                             timeout=300, env=os.environ)
    output = process.stdout + process.stderr
    label = f"memcap {kind} {cap_kb} kB"
    judge_child(report, label, process, output)
    if process.returncode < 0:
        return f"signal {-process.returncode}", output
    if process.returncode != 0 and "MemoryError" not in output and "child done" not in output:
        if "Could not import" in output or "ModuleNotFoundError" in output or "Fatal Python error: _Py" in output:
            return "too small to start", output
        report.add("child failed otherwise than by MemoryError", f"{label}: {output[-1500:]}")
    for outcome in ("MemoryError", "RecursionError"):
        if outcome in output:
            return outcome, output
    return "done" if "child done" in output else f"exit {process.returncode}", output


def probe_deep_chain_band(report, kind):
    """The caps just below the uncapped peak of a deep chain: the heap fits
    there but the main thread's stack may not grow any further. Every cap
    must end in MemoryError or RecursionError."""
    uncapped, output = run_capped_child(report, kind, None)
    if "peak" not in output:
        report.add("uncapped deep chain did not finish", f"{kind}: {uncapped}: {output[-1500:]}")
        return
    peak_kb = int(output.split("peak")[-1].split()[0])
    outcomes = {}
    for below_kb in range(16 * 1024, -1, -1024):
        outcome, _ = run_capped_child(report, kind, peak_kb - below_kb)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(f"memcap: {kind} uncapped {uncapped}, peak {peak_kb // 1024} MB; "
          f"caps up to 16 MB below it: {outcomes}", flush=True)


def run_memcap(args, report):
    """Each long job in a child whose address space is capped a little above
    what the interpreter needs: running out must be a MemoryError. The deep
    chains first step their caps through the band below their peak."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        print("memcap: skipped under the address sanitizer (it reserves the address space itself)")
        return
    for kind in DEEP_CHAINS:
        probe_deep_chain_band(report, kind)
    rng = random.Random(f"{args.seed}:memcap")
    deadline = time.monotonic() + args.seconds
    runs = 0
    while time.monotonic() < deadline:
        kind = rng.choice(CHILD_KINDS)
        cap_mb = rng.choice([120, 160, 200, 260, 400])
        outcome, _ = run_capped_child(report, kind, cap_mb * 1024)
        runs += 1
        print(f"memcap: {kind} at {cap_mb} MB -> {outcome}", flush=True)
    print(f"memcap: {runs} children")


def time_interrupt(report, kind, delay):
    """Sends SIGINT `delay` seconds into the child's long call; returns the
    seconds until the handler ran and until the call had ended, or None when
    the call was over before the signal came."""
    process = subprocess.Popen(child_command(kind), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if process.stdout.readline() != "ready\n":
            report.add("child never started its long call", kind)
            return None
        time.sleep(delay)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        report.add("SIGINT did not end a long call within 60 s", kind)
        return None
    finally:
        process.kill()
        process.wait()
    output = stdout + stderr
    judge_child(report, f"sigint {kind} after {delay:.1f}s", process, output, allowed_signal=signal.SIGINT)
    times = {line.split()[0]: float(line.split()[1]) for line in stdout.splitlines()
             if line.startswith(("acted ", "ended "))}
    if "acted" not in times:
        if "child done" not in output:
            report.add("child neither finished nor was interrupted", f"{kind}: {output[-1500:]}")
        return None
    return times["acted"] - sent, times.get("ended", float("nan")) - sent


def time_repeated_interrupts(report, kind, delays):
    """Interrupts one child's materializations once per delay; returns the
    seconds until each interrupt was acted on, in the order of `delays`."""
    process = subprocess.Popen(child_command(kind), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    latencies = []
    try:
        for round_index, delay in enumerate(delays):
            if round_index:
                process.stdin.write("again\n")
                process.stdin.flush()
            line = process.stdout.readline()
            if line != "materializing\n":
                report.add("child did not start materializing", f"{kind}: {line}{process.stderr.read()[-1500:]}")
                break
            time.sleep(delay)
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            line = process.stdout.readline()
            if not line.startswith("acted "):
                report.add("child did not act on SIGINT", f"{kind}: {line}{process.stderr.read()[-1500:]}")
                break
            latencies.append(float(line.split()[1]) - sent)
            if process.stdout.readline() != "stopped\n":
                report.add("SIGINT did not stop the materialization", kind)
                break
        process.stdin.close()
        process.wait(timeout=120)
    finally:
        process.kill()
        process.wait()
    return latencies


def run_sigint(args, report):
    """Long calls in children, interrupted by SIGINT: each must end with a
    KeyboardInterrupt in time, never crash or keep running, and a batch that
    raises must not keep any of its requests. First the timed calls: Ctrl-C
    must be acted on within ACT_WITHIN seconds; the call then ends once it has
    dropped what it built (for a conversion, CPython's freeing of the Python
    objects made so far, which takes a while itself)."""
    kinds = args.kinds or CHILD_KINDS + MATERIALIZING_KINDS + list(REPEATED_INTERRUPTS)
    for kind, delays in TIMED_INTERRUPTS.items():
        for delay in delays if kind in kinds else []:
            latency = time_interrupt(report, kind, delay)
            if latency is None:
                print(f"sigint: {kind} at {delay:.1f}s: the call was over", flush=True)
                continue
            acted, ended = latency
            print(f"sigint: {kind} at {delay:.1f}s: acted on after {acted:.3f}s, call ended after {ended:.3f}s",
                  flush=True)
            if acted > ACT_WITHIN:
                report.add(f"SIGINT acted on later than {ACT_WITHIN}s", f"{kind} at {delay:.1f}s: {acted:.2f}s")
    for kind, delays in REPEATED_INTERRUPTS.items():
        if kind not in kinds:
            continue
        latencies = time_repeated_interrupts(report, kind, delays)
        if latencies:
            worst = max(range(len(latencies)), key=latencies.__getitem__)
            print(f"sigint: {kind}: {len(latencies)} interrupts acted on after {min(latencies):.3f}s to "
                  f"{latencies[worst]:.3f}s (the latest sent {delays[worst]:.2f}s into a materialization)", flush=True)
            print("  ms after each delay: " + ", ".join(f"{delay:.2f}s {acted * 1000:.0f}"
                                                        for delay, acted in zip(delays, latencies)), flush=True)
        limit = ACT_WITHIN_KIND.get(kind, ACT_WITHIN)
        for delay, acted in zip(delays, latencies):
            if acted > limit:
                report.add(f"SIGINT acted on later than {limit}s", f"{kind} at {delay:.2f}s: {acted:.2f}s")
    kinds = [kind for kind in kinds if kind not in REPEATED_INTERRUPTS]
    rng = random.Random(f"{args.seed}:sigint")
    deadline = time.monotonic() + args.seconds
    while kinds and time.monotonic() < deadline:
        kind = rng.choice(kinds)
        process = subprocess.Popen(child_command(kind), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        materializing = kind in MATERIALIZING_KINDS
        if materializing:
            # Interrupt the materialization, not the building of its state.
            started = process.stdout.readline()
            if started != "materializing\n":
                stdout, stderr = process.communicate()
                report.add("child did not start materializing", f"{kind}: {started + stdout + stderr}"[-1500:])
                continue
            delay = rng.uniform(0.05, 1.5)
        else:
            delay = rng.uniform(0.3, 3.0)
        time.sleep(delay)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        try:
            stdout, stderr = process.communicate(timeout=20)
            waited = time.monotonic() - sent
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            report.add("SIGINT did not end a long call within 20 s", kind)
            continue
        output = stdout + stderr
        judge_child(report, f"sigint {kind} after {delay:.1f}s", process, output, allowed_signal=signal.SIGINT)
        interrupted = "KeyboardInterrupt" in output
        if not interrupted and "child done" not in output:
            report.add("child neither finished nor was interrupted", f"{kind}: {output[-1500:]}")
        print(f"sigint: {kind} after {delay:.1f}s -> {'interrupted' if interrupted else 'finished'} "
              f"{waited:.2f}s after the signal", flush=True)
        # Work proportional to the output (a huge tree converted to Python
        # objects and freed again) takes seconds; longer means it was stuck.
        if interrupted and waited > 10:
            report.add("SIGINT took long to end a call", f"{kind}: {waited:.1f}s")
        if materializing and (not interrupted or waited > MATERIALIZING_LATENCY):
            report.add(f"SIGINT did not end a materialization within {MATERIALIZING_LATENCY} s",
                       f"{kind}: {waited:.2f}s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=["random", "threads", "memcap", "sigint"], default="random")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--iterations", type=int, default=0, help="episodes to run (overrides --seconds)")
    parser.add_argument("--episode", type=int, help="replay this one episode")
    parser.add_argument("--start", type=int, default=0, help="first episode")
    parser.add_argument("--steps", type=int, default=40, help="calls per episode")
    parser.add_argument("--trace", action="store_true", help="print every call")
    parser.add_argument("--expect-build", help="refuse to run unless the module comes from this build directory")
    parser.add_argument("--stats", action="store_true", help="print the outcome counts of each function")
    parser.add_argument("--fast", action="store_true", help="leave out huge templates and long chains")
    parser.add_argument("--kinds", nargs="+", choices=CHILD_KINDS + MATERIALIZING_KINDS + list(REPEATED_INTERRUPTS),
                        help="sigint: the long calls to interrupt (default: all)")
    args = parser.parse_args()
    if args.expect_build and f"/{args.expect_build}/" not in native.__file__:
        print(f"expected the module of {args.expect_build}, imported {native.__file__}")
        return 2
    report = Report()
    report.detailed = args.stats
    {"random": run_random, "threads": run_threads, "memcap": run_memcap, "sigint": run_sigint}[args.mode](
        args, report)
    if report.findings:
        print(f"{len(report.findings)} finding(s):")
        for title, first, _ in report.findings:
            print(f"  {title}: {first}")
        return 1
    print("no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
