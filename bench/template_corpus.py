"""A deterministic set of realistic template sources for benchmarks.

Each template is ordinary Python with marker calls and marker names in many
positions: statement, expression and argument holes, defaulted block holes,
parameter holes, elif targets, decorator shells, declarations, external
references, managed imports and identifier suffixes, nested in defs, classes,
loops, comprehensions and try statements.
"""

import random

NAMES = ["body", "setup", "teardown", "value", "limit", "payload", "items", "handler", "config", "result",
         "extra", "options", "record", "target", "source"]


def _name(rng):
    return rng.choice(NAMES) + str(rng.randrange(100))


def _expression(rng, depth=0):
    choice = rng.randrange(10 if depth < 2 else 5)
    if choice == 0:
        return f"velmora_hole({_name(rng)})"
    if choice == 1:
        return f"{_name(rng)}__velmora_arg__"
    if choice == 2:
        return f"velmora_ref('pkg.mod.{_name(rng)}', external={_name(rng)})"
    if choice == 3:
        return str(rng.randrange(1000))
    if choice == 4:
        return f"'{_name(rng)}'"
    if choice == 5:
        return f"f({_expression(rng, depth + 1)}, *velmora_hole({_name(rng)}), key={_expression(rng, depth + 1)})"
    if choice == 6:
        return f"[{_expression(rng, depth + 1)} for x in {_expression(rng, depth + 1)} if x]"
    if choice == 7:
        return f"{{'k': {_expression(rng, depth + 1)}, **velmora_hole({_name(rng)})}}"
    if choice == 8:
        return f"({_expression(rng, depth + 1)} + {_expression(rng, depth + 1)}) * 2"
    return f"obj.attr[{_expression(rng, depth + 1)}]"


def _statements(rng, indent, depth, count):
    pad = "    " * indent
    lines = []
    for _ in range(count):
        choice = rng.randrange(12 if depth < 3 else 6)
        if choice == 0:
            lines.append(f"{pad}velmora_hole({_name(rng)})")
        elif choice == 1:
            lines.append(f"{pad}{_name(rng)} = {_expression(rng)}")
        elif choice == 2:
            lines.append(f"{pad}return {_expression(rng)}" if depth else f"{pad}print({_expression(rng)})")
        elif choice == 3:
            lines.append(f"{pad}velmora_keep({_name(rng)})")
        elif choice == 4:
            lines.append(f"{pad}{_name(rng)}__velmora_arg__ += {rng.randrange(9)}")
        elif choice == 5:
            lines.append(f"{pad}log.info('step %s', {_expression(rng)})")
        elif choice == 6:
            lines.append(f"{pad}with velmora_hole({_name(rng)}) as velmora_fallback:")
            lines.extend(_statements(rng, indent + 1, depth + 1, 2))
        elif choice == 7:
            lines.append(f"{pad}if {_expression(rng)}:")
            lines.extend(_statements(rng, indent + 1, depth + 1, 2))
            lines.append(f"{pad}elif velmora_elif({_name(rng)}):")
            lines.append(f"{pad}    pass")
        elif choice == 8:
            lines.append(f"{pad}for item__velmora_arg__ in {_expression(rng)}:")
            lines.extend(_statements(rng, indent + 1, depth + 1, 2))
        elif choice == 9:
            lines.append(f"{pad}def {_name(rng)}(self, {_name(rng)}__velmora_param_hole__, "
                         f"limit={_expression(rng)}, *args, **kwargs):")
            lines.extend(_statements(rng, indent + 1, depth + 1, 3))
        elif choice == 10:
            lines.append(f"{pad}try:")
            lines.extend(_statements(rng, indent + 1, depth + 1, 2))
            lines.append(f"{pad}except ({_name(rng)}__velmora_arg__, ValueError) as error:")
            lines.extend(_statements(rng, indent + 1, depth + 1, 1))
        else:
            lines.append(f"{pad}class {_name(rng).title()}__velmora_keep__(Base, metaclass={_name(rng)}__velmora_arg__):")
            lines.extend(_statements(rng, indent + 1, depth + 1, 3))
    return lines


def _block_template(rng):
    lines = ['"""Generated template."""', "from __future__ import annotations"]
    for _ in range(rng.randrange(3)):
        lines.append(f"velmora_pyimport('pkg.{_name(rng)}')")
    lines.append(f"velmora_import({_name(rng)})")
    lines.append(f"velmora_export({_name(rng)})")
    lines.append("import os")
    lines.extend(_statements(rng, 0, 0, rng.randrange(4, 12)))
    if rng.random() < 0.3:
        hole = _name(rng)
        lines.append(f"velmora_hole({hole})")
        lines.append(f"@velmora_insert({hole}, kind='block', order=1)")
        lines.append(f"def {_name(rng)}():")
        lines.extend(_statements(rng, 1, 1, 2))
    return "\n".join(lines) + "\n"


def _small_template(rng):
    kind = rng.randrange(3)
    if kind == 0:
        return f"{_expression(rng)}\n"
    if kind == 1:
        return (f"velmora_funcargs({_expression(rng)}, __velmora_ph_0__=velmora_import({_name(rng)}), "
                f"__velmora_ph_1__=velmora_export({_name(rng)}))\n")
    return (f"def velmora_params(self, {_name(rng)}__velmora_param_hole__, "
            f"{_name(rng)}: int = {_expression(rng)}, *, flag__velmora_arg__=False):\n    pass\n")


def template_sources(count=400, seed=20261212):
    """`count` template sources, about one in five a small expression, funcargs or params template."""
    rng = random.Random(seed)
    return [_small_template(rng) if rng.random() < 0.2 else _block_template(rng) for _ in range(count)]
