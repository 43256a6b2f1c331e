#!/usr/bin/env python3
"""Managed-import hygiene against execution, on random programs.

Each case is a random module built from the constructs whose flow decides
what a read finds (branches, loops with `break`, `continue` and `else`,
`try` with handlers and `finally`, `with` blocks whose manager may swallow,
`match`, `del`, `:=` in conditionals, boolean operators and comprehensions,
generators, defs that read the name or declare it `global`, class bodies).
The name NAME (a builtin's, or not) is bound, deleted and read along the
way; each read appends what it found to `r`. The module is composed behind
`velmora_pyimport(module=json, as_=NAME)` and both run: the composition must
append the same values and end the same way, with NAME the json module, or
be refused. A composition that runs otherwise is a fault; the case is
printed, shrunk to the fewest statements that still show it. A refusal of a
read must be one that the independent flow analysis of
`hygiene_compare.py` (`hygiene_judge.py`) also makes at its line, else it
is a fault too: a needless refusal.

    python3.12 scripts/hygiene_fuzz.py [--seed S] [--count N] [--module-dir DIR]

The last line is a summary; exit status 1 on any fault.
"""

import argparse
import ast
import json
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALIAS = "__velmora_scoped_"

# What the module has before its own code: what a read appends, and a
# manager that swallows what its body raises when told to.
PRELUDE = """\
r = []
class _Swallow:
    def __init__(self, swallow): self.swallow = swallow
    def __enter__(self): return 'entered'
    def __exit__(self, *exc): return self.swallow
def _seen(read):
    try:
        value = read()
        return value('ab') if callable(value) else value
    except NameError:
        return 'unbound'
    except Exception as error:
        return type(error).__name__
"""

OWN = "(lambda s: 'own')"

# Code that runs later runs once the module's own code has run: calls made
# before that are a limit hygiene lists, not what it keeps.
EPILOGUE = """\
for _later in ('_f', '_l', '_g'):
    if _later in globals():
        r.append(_seen(lambda: (lambda s: list(globals()[_later]) if _later == '_g' else globals()[_later]())))
"""


class Generator:
    def __init__(self, rng, name):
        self.rng = rng
        self.name = name
        self.counter = 0

    def fresh(self):
        self.counter += 1
        return f"_v{self.counter}"

    def condition(self):
        return self.rng.choice(["True", "False", "len(r) % 2 == 0", "len(r) > 2"])

    def read(self, what=None):
        """A read that runs where it stands (`what`: an expression that reads the name)."""
        what = what or self.name
        return (f"try:\n    r.append({what}('ab'))\nexcept NameError:\n    r.append('unbound')\nexcept TypeError:\n"
                f"    r.append('TypeError')")

    def simple(self):
        n = self.name
        return self.rng.choice([
            f"{n} = {OWN}",
            f"{n} = {OWN}",
            f"try:\n    del {n}\nexcept NameError:\n    pass",
            self.read(),
            self.read(),
            f"{self.condition()} and ({n} := {OWN})",
            f"({n} := {OWN}) if {self.condition()} else 0",
            f"[({n} := {OWN}) for _ in range({self.rng.randint(0, 2)})]",
            f"_g = ({n}('ab') for _ in range(1))",
            f"def _f():\n    return {n}('ab')",
            f"_l = lambda: {n}('ab')",
            f"def _h():\n    global {n}\n    {n} = {OWN}",
            f"def _d():\n    global {n}\n    del {n}",
            "try:\n    _h()\nexcept Exception:\n    pass",
            "try:\n    _d()\nexcept Exception:\n    pass",
            self.read(f"[{n} for _ in range(1)][0]"),
        ])

    def block(self, depth, in_loop):
        count = self.rng.randint(1, 3)
        return "\n".join(self.statement(depth, in_loop) for _ in range(count))

    def statement(self, depth, in_loop):
        if depth <= 0 or self.rng.random() < 0.35:
            if in_loop and self.rng.random() < 0.2:
                return self.rng.choice(["break", "continue", f"if {self.condition()}: break"])
            return self.simple()
        kind = self.rng.choice(["if", "for", "while", "try", "with", "match", "class", "assert"])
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
            test = "True" if self.rng.random() < 0.3 else f"{counter} < {self.rng.randint(0, 2)}"
            body = indent(f"{counter} += 1\nif {counter} > 3: break\n" + self.block(depth - 1, True))
            text = f"{counter} = 0\nwhile {test}:\n{body}"
            if self.rng.random() < 0.3:
                text += f"\nelse:\n{inner()}"
            return text
        if kind == "try":
            body = self.block(depth - 1, in_loop)
            if self.rng.random() < 0.4:
                body += "\nraise KeyError"
            text = f"try:\n{indent(body)}"
            handlers = self.rng.randint(0 if self.rng.random() < 0.5 else 1, 2)
            for _ in range(handlers):
                caught = self.rng.choice(["KeyError", "Exception", "ValueError"])
                named = f" as {self.name}" if self.rng.random() < 0.2 else ""
                text += f"\nexcept {caught}{named}:\n{inner()}"
            if handlers and self.rng.random() < 0.3:
                text += f"\nelse:\n{inner()}"
            if not handlers or self.rng.random() < 0.4:
                text += f"\nfinally:\n{inner()}"
            return text
        if kind == "with":
            swallow = self.rng.choice(["True", "False"])
            target = f" as {self.name}" if self.rng.random() < 0.3 else ""
            body = self.block(depth - 1, in_loop)
            if self.rng.random() < 0.4:
                body += "\nraise KeyError"
            text = f"with _Swallow({swallow}){target}:\n{indent(body)}"
            if swallow == "False" and "raise KeyError" in body:
                text = f"try:\n{indent(text)}\nexcept KeyError:\n    pass"
            return text
        if kind == "match":
            subject = self.rng.randint(0, 2)
            return (f"match {subject}:\n    case 1:\n{indent(inner())}\n    case {self.name} if {self.condition()}:\n"
                    f"{indent(inner())}\n    case _:\n{indent(inner())}")
        if kind == "class":
            return f"class _K{self.fresh()}:\n{indent(self.block(depth - 1, False))}"
        return f"try:\n    assert ({self.name} := {OWN})\nexcept AssertionError:\n    pass"

    def module(self):
        return "\n".join(self.statement(3, False) for _ in range(self.rng.randint(2, 6))) + "\n" + EPILOGUE


def indent(text):
    return "\n".join("    " + line if line else line for line in text.split("\n"))


def run(code):
    """What `r` holds when `code` has run, and how it ended."""
    namespace = {"__name__": "fuzzed"}
    try:
        exec(compile(code, "<fuzzed>", "exec"), namespace)
        outcome = "ok"
    except BaseException as error:  # the program's own end, compared as it is
        outcome = type(error).__name__
    return namespace.get("r"), outcome, namespace


def check(native_module, Assembly, name, code):
    """None when the composition is refused or runs as the code; else what differs."""
    try:
        compile(PRELUDE + code, "<fuzzed>", "exec")
    except SyntaxError:
        return None
    template = f"velmora_pyimport(module=json, as_={name})\n" + PRELUDE + code
    assembly = Assembly()
    assembly.place(template)
    try:
        composed = ast.unparse(assembly.materialize())
    except ValueError as error:
        if "native schema error" in str(error):
            return None
        raise
    if ALIAS not in composed:
        return None  # nothing collided: the managed import is simply there, as the code asks
    expected = run(PRELUDE + code)[:2]
    got_r, got_outcome, namespace = run(composed)
    if (got_r, got_outcome) != expected:
        return f"expected {expected}, got {(got_r, got_outcome)}\n{composed}"
    if namespace.get(name) is not json:
        return f"{name} is not the managed import\n{composed}"
    return None


def needless_refusal(template, name, message):
    """Why the judge finds no read that needs the refusal `message` names,
    or None."""
    from hygiene_compare import refusal_kind, refusal_line  # noqa: PLC0415 - the comparison's own reading
    from hygiene_judge import Judge  # noqa: PLC0415

    kind = refusal_kind(message)
    if kind not in ("builtin", "later", "class-read"):
        return None if kind != "other" else "a refusal of no known kind"
    # The judge may call a read the engine knows finds no class binding a
    # class's read: a refusal there is needed all the same.
    judge, line = Judge(template, name, None), refusal_line(message)
    justified, why = judge.justifies(kind, line)
    if not justified and any(judge.justifies(other, line)[0] for other in ("builtin", "later", "class-read")):
        return None
    return None if justified else why


def shrink(native_module, Assembly, name, code):
    """The fewest top-level statements (then lines of blocks) that still differ."""
    statements = ast.parse(code).body
    keep = list(range(len(statements)))
    changed = True
    while changed:
        changed = False
        for index in list(keep):
            trial = [i for i in keep if i != index]
            text = "\n".join(ast.unparse(statements[i]) for i in trial) + "\n"
            if trial and check(native_module, Assembly, name, text):
                keep = trial
                changed = True
    return "\n".join(ast.unparse(statements[i]) for i in keep) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--module-dir", default=os.path.join(ROOT, "build", "python"))
    args = ap.parse_args(argv)
    sys.path[:0] = [args.module_dir, os.path.join(ROOT, "tests")]
    import _velmora_native_engine as native_module
    from materialize_support import Assembly

    rng = random.Random(args.seed)
    composed = refused = faults = 0
    for index in range(args.count):
        name = rng.choice(["len", "codec"])
        code = Generator(rng, name).module()
        try:
            difference = check(native_module, Assembly, name, code)
        except Exception as error:  # an engine fault: anything but a refusal
            print(f"case {index} ({name}): engine fault {type(error).__name__}: {error}\n{code}")
            faults += 1
            continue
        if difference is None:
            # refused or equal: tell them apart for the summary
            template = f"velmora_pyimport(module=json, as_={name})\n" + PRELUDE + code
            assembly = Assembly()
            assembly.place(template)
            try:
                assembly.materialize()
                composed += 1
            except (ValueError, SyntaxError) as error:
                refused += 1
                needless = needless_refusal(template, name, str(error))
                if needless:
                    faults += 1
                    print(f"case {index} ({name}): needless-looking refusal ({needless})\n{error}\n{template}\n")
            continue
        faults += 1
        print(f"case {index} ({name}): the composition runs otherwise\n"
              f"shrunk:\n{shrink(native_module, Assembly, name, code)}\n{difference}\n")
    print(f"hygiene fuzz: {args.count} cases, {composed} composed and ran as the code, {refused} refused, "
          f"{faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
