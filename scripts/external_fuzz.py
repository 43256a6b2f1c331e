"""External overlays against execution, on the random modules of
hygiene_fuzz.py: the module's code binds, deletes and reads NAME in every
construct the generator knows (module-level statements, class bodies, defs
that bind it as their local or declare it `global`, closures, generators,
comprehensions, annotations, handlers' names and types, captures, imports),
only reads it (then nothing but the declaration binds it, and the external
is substituted), or never names it. The declaration
`velmora_bind_external(NAME)` stands first in the module, and now and then
first in a def whose code binds NAME as its local as well; now and then a
managed import of NAME stands beside the module's declaration, which must be
refused.

The composition runs beside the code it stands for (external_code.py: each
declaration written as `NAME = <literal>`), with the same epilogue calling
the module's later code: the reads must find the same values and the run end
the same way (a substituted external is no attribute of the module, which
the reads do not look at). A refusal must be one that external_code.py also
finds: an external bound beside a managed import of its name."""

import ast
import collections
import symtable

from external_code import beside_managed_import, stands_for
from hygiene_compare import refusal_line
from hygiene_fuzz import PRELUDE, Generator, difference_kind, indent, run, without_prelude

DECLARATION = "velmora_bind_external({})"
MARKER = "velmora_pyimport(module=json, as_={})"
LITERALS = ["(lambda s: 'ext')", "(lambda s: [c for c in 'ext'] and 'ext')", "(lambda s: (w := 'ext'))"]
BESIDE = "is bound where the managed import of"


class ReadingGenerator(Generator):
    """Code that only reads NAME at module level and in class bodies (defs
    may bind it as their local): what nothing but the declaration binds."""

    KINDS = ["if", "for", "while", "class", "def body"]

    def simple(self):
        n = self.name
        if self.in_def and self.rng.random() < 0.3:
            return f"{n} = (lambda s: 'def')"
        return self.rng.choice([
            self.read(),
            self.read(),
            f"_g = (_call({n}) for _ in range(1))",
            f"def _f():\n    return _call({n})",
            f"_l = lambda: _call({n})",
            self.read(f"[{n} for _ in range(1)][0]"),
            self.read(f"(lambda: {n})()"),
        ])

    def statement(self, depth, in_loop):
        if depth <= 0 or self.rng.random() < 0.35:
            return self.simple()
        kind = self.rng.choice(self.KINDS)
        inner = lambda: indent(self.block(depth - 1, in_loop))  # noqa: E731
        if kind == "if":
            return f"if {self.condition()}:\n{inner()}"
        if kind == "for":
            return f"for _i in range({self.rng.randint(0, 2)}):\n{inner()}"
        if kind == "while":
            counter = self.fresh()
            return f"{counter} = 0\nwhile {counter} < 2:\n    {counter} += 1\n{inner()}"
        if kind == "class":
            self.in_class += 1
            body = self.block(depth - 1, False)
            self.in_class -= 1
            return f"class _K{self.fresh()}:\n{indent(body)}"
        if self.in_class or self.in_def:
            return self.simple()
        self.in_def += 1
        body = self.block(depth - 1, False)
        self.in_def -= 1
        return f"def _e{self.fresh()}():\n{indent(body)}"


def binds_locally(code, def_name, name):
    """Whether def `def_name` at module level binds `name` as its own local."""
    try:
        top = symtable.symtable(code, "<fuzzed>", "exec")
    except SyntaxError:
        return False
    for child in top.get_children():
        if child.get_name() == def_name and child.get_type() == "function":
            try:
                symbol = child.lookup(name)
            except KeyError:
                return False
            return symbol.is_local() and not symbol.is_global()
    return False


def external_case(rng):
    """(name, template, literal, what the case holds)."""
    name = rng.choice(["len", "codec"])
    shape = rng.choices(["rebinds", "reads", "never names"], [6, 3, 1])[0]
    generator = (Generator if shape == "rebinds" else ReadingGenerator)(rng, name)
    body = ("r.append(1)\n" if shape == "never names" else
            "\n".join(generator.statement(3, False) for _ in range(rng.randint(2, 5))) + "\n")
    hits = set(generator.hits) | {f"code that {shape} the name"}
    code = PRELUDE + body
    declarations = [DECLARATION.format(name)]
    local = [node.name for node in ast.parse(code).body
             if isinstance(node, ast.FunctionDef) and node.name.startswith("_e") and binds_locally(code, node.name,
                                                                                                   name)]
    if local and rng.random() < 0.4:
        # Where a def binds the name, its declaration is that def's.
        tree = ast.parse(code)
        target = next(node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == local[0])
        target.body.insert(0, ast.parse(DECLARATION.format(name)).body[0])
        code = ast.unparse(tree) + "\n"
        hits.add("a declaration in a def that binds the name")
    if rng.random() < 0.05:
        declarations.insert(rng.randint(0, 1), MARKER.format(name))
        hits.add("a managed import beside the declaration")
    return name, "\n".join(declarations) + "\n" + code, rng.choice(LITERALS), hits


def compose(Assembly, template, name, literal):
    """The composed module's text, with an external overlay on each record of `name`."""
    from support import native  # noqa: PLC0415

    a = Assembly()
    occurrence = a.place(template)
    names = a._records[a._occurrence_templates[occurrence.index]]
    literals = {}
    for index, record in enumerate(names):
        if record == name:
            handle = native.assembly_state_record_handle(a.engine, a.state, occurrence, index)
            literals[native.assembly_state_append_overlay(a.engine, a.state, handle, "external", name).index] = literal
    return ast.unparse(a.materialize(literals))


def check(Assembly, name, template, literal):
    """(outcome, detail): "skip" (no code Python accepts), "composed",
    "refused", "needless refusal", "missed refusal" or "runs otherwise"."""
    try:
        compiled = compile(stands_for(template, {name: literal}), "<fuzzed>", "exec")
    except SyntaxError:
        return "skip", None
    expected = beside_managed_import(template, {name})
    try:
        composed = compose(Assembly, template, name, literal)
    except ValueError as error:
        if "native schema error" not in str(error):
            raise
        if expected and BESIDE in str(error) and refusal_line(str(error)) == expected[1]:
            return "refused", str(error)
        return "needless refusal", str(error)
    if expected:
        return "missed refusal", f"line {expected[1]}: the managed import of line {expected[2]}"
    expected_r, expected_outcome, _ = run(compiled)
    got_r, got_outcome, _ = run(composed)
    if (got_r, got_outcome) != (expected_r, expected_outcome):
        kind = difference_kind(expected_r, expected_outcome, got_r, got_outcome)
        return "runs otherwise", f"{kind}: code {(expected_r, expected_outcome)}, composition " \
                                 f"{(got_r, got_outcome)}\n{without_prelude(composed)}"
    bound = ast.unparse(ast.parse(f"{name} = {literal}")) in composed
    return "composed", "bound" if bound else "substituted"


def run_cases(Assembly, rng, count, shown=10):
    """Runs `count` cases; prints the faults and a summary; the number of faults."""
    counts = collections.Counter()
    constructs = collections.defaultdict(collections.Counter)
    printed = 0
    for index in range(count):
        name, template, literal, hits = external_case(rng)
        try:
            outcome, detail = check(Assembly, name, template, literal)
        except Exception as error:  # noqa: BLE001 - an engine fault: anything but a refusal
            outcome, detail = "fault", f"{type(error).__name__}: {error}"
        key = f"composed, {detail}" if outcome == "composed" else outcome
        counts[key] += 1
        for construct in hits:
            constructs[construct][key] += 1
        if outcome in ("runs otherwise", "needless refusal", "missed refusal", "fault") and printed < shown:
            printed += 1
            print(f"external case {index} ({name}, literal {literal}): {outcome}\n{detail}\ntemplate:\n"
                  f"{template.replace(PRELUDE, '<prelude>' + chr(10))}\n", flush=True)
    for construct in sorted(constructs):
        tally = constructs[construct]
        print(f"  {construct}: {sum(tally.values())} modules ("
              + ", ".join(f"{number} {outcome}" for outcome, number in sorted(tally.items())) + ")")
    faults = counts["runs otherwise"] + counts["needless refusal"] + counts["missed refusal"] + counts["fault"]
    print(f"external fuzz: {count} cases ({counts['skip']} skipped), {counts['composed, bound']} bound and "
          f"{counts['composed, substituted']} substituted ran as the code, {counts['refused']} refused as the "
          f"code asks, {faults} faults ({counts['runs otherwise']} run otherwise, {counts['needless refusal']} "
          f"needless refusals, {counts['missed refusal']} missed refusals, {counts['fault']} engine faults)")
    return faults
