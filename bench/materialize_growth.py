"""Time per unit of assembly_state_materialize_to_python_ast as the units of
one kind grow in one template, from 1,000 to 16,000: what must stay flat is
the time per unit, whatever their number.

- reads: a managed import of `os` that the template's own `os = 1` moves out
  of the way of, and N reads of `os`, each in an `if` block (hygiene decides
  each read, and would name its place only in a refusal);
- externals: N externals declared and read once each, with one external
  overlay per external on the one occurrence;
- mixed: the same, with an identifier overlay before each external overlay
  that renames the name each read is bound to;
- lambdas, comprehensions, walruses: the externals' shape, each literal
  opening a scope of its own (`(lambda: i)`, `[i for _ in ()]`) or binding
  a name of its own by `:=` (`(w := i)`), which no later external reads;
- scoped: N externals, each bound in one def and read in another (where it
  finds the module's binding): each def's scopes are read for the names it binds;
- methods: the same in one class, each external bound in one method and read
  in another: one statement of the module opens every scope and binds every name;
- imports: N managed imports in one module, each of a name the module binds
  and reads (each identifier the hygiene walk meets is looked up among N names);
- colliding: N managed imports of which the module binds one, read in N `if`
  blocks: the flow follows only the names that collide.

Each time is the native materialization alone (a call whose unknown location
policy is refused only once the tree is finished), the best of --rounds; the
last column gives the time per unit at the largest size against the
smallest. With --clock process the times are the process's CPU time, which
a loaded machine disturbs less than the wall clock.

    PYTHONPATH=build/python python3.12 bench/materialize_growth.py [--rounds R] [--sizes N ...] [--kinds K ...]
                                                                   [--clock wall|process]
"""

import argparse

import _velmora_native_engine as native
import materialize_assembly
from materialize_assembly import CLOCKS, POLICY_REFUSAL, best_seconds, print_per_unit

BUNDLE = {"schema_version": 1, "bundle_key": "bench.growth", "bundle_signature": "bench-signature",
          "surfaces": [], "operations": [], "patterns": [], "compatibility_rules": []}
SIZES = (1000, 2000, 4000, 8000, 16000)


def one_occurrence(source):
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    template = native.register_template_package_v2_source(engine, source)
    state = native.assembly_state_create(engine)
    occurrence = native.assembly_state_append_occurrence(engine, state, template, [])
    return engine, template, state, occurrence


def reads(size):
    source = "velmora_pyimport(module=os)\nos = 1\n" + "if c:\n    x = os\n" * size
    engine, _, state, _ = one_occurrence(source)
    return engine, state, {}


def overlaid(size, renamed, source=None, literal="settings[{}]"):
    """N externals declared and read once each, with an external overlay per
    external; where `renamed`, each read is bound to a marked name too, and
    an identifier overlay renaming it comes before each external overlay."""
    source = source or "".join(f"velmora_bind_external(e{i})\nx{i}__velmora_arg__ = e{i}\n" for i in range(size))
    engine, template, state, occurrence = one_occurrence(source)
    records = {record["resource_name"]: index
               for index, record in enumerate(native.template_package_v2_snapshot(engine, template)["records"])}
    literals = {}
    for i in range(size):
        if renamed:
            handle = native.assembly_state_record_handle(engine, state, occurrence, records[f"x{i}"])
            native.assembly_state_append_overlay(engine, state, handle, "identifier", f"y{i}")
        handle = native.assembly_state_record_handle(engine, state, occurrence, records[f"e{i}"])
        overlay = native.assembly_state_append_overlay(engine, state, handle, "external", f"e{i}")
        literals[overlay.index] = literal.format(i)
    return engine, state, literals


def externals(size):
    return overlaid(size, False)


def mixed(size):
    return overlaid(size, True)


def lambdas(size):
    return overlaid(size, False, literal="(lambda: {})")


def comprehensions(size):
    return overlaid(size, False, literal="[{} for _ in ()]")


def walruses(size):
    return overlaid(size, False, literal="(w := {})")


def scoped(size):
    return overlaid(size, False, "".join(f"velmora_bind_external(e{i})\ndef f{i}():\n    e{i} = 1\n    return e{i}\n"
                                         f"def g{i}():\n    return e{i}\n" for i in range(size)))


def methods(size):
    return overlaid(size, False, "".join(f"velmora_bind_external(e{i})\n" for i in range(size)) + "class C:\n" +
                    "".join(f"    def f{i}(self):\n        e{i} = 1\n        return e{i}\n"
                            f"    def g{i}(self):\n        return e{i}\n" for i in range(size)))


def imports(size):
    source = ("".join(f"velmora_pyimport(module=json, as_=n{i})\n" for i in range(size)) +
              "".join(f"n{i} = {i}\nprint(n{i})\n" for i in range(size)))
    engine, _, state, _ = one_occurrence(source)
    return engine, state, {}


def colliding(size):
    source = ("".join(f"velmora_pyimport(module=json, as_=n{i})\n" for i in range(size)) + "n0 = 0\n" +
              "if c:\n    x = n0\n" * size)
    engine, _, state, _ = one_occurrence(source)
    return engine, state, {}


KINDS = {"reads": reads, "externals": externals, "mixed": mixed, "scoped": scoped, "methods": methods,
         "imports": imports, "colliding": colliding, "lambdas": lambdas, "comprehensions": comprehensions,
         "walruses": walruses}


def native_only(engine, state, literals):
    try:
        native.assembly_state_materialize_to_python_ast(engine, state, literals, location_policy="none")
    except ValueError as error:
        if str(error) != POLICY_REFUSAL:
            raise
    else:
        raise AssertionError('location policy "none" was not refused: the native time is not what it says')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--kinds", nargs="+", choices=list(KINDS), default=list(KINDS))
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall")
    args = parser.parse_args()
    materialize_assembly.clock = CLOCKS[args.clock]

    def per_unit(kind, size):
        engine, state, literals = KINDS[kind](size)
        native.assembly_state_materialize_to_python_ast(engine, state, literals)  # it composes
        seconds, _ = best_seconds(lambda: native_only(engine, state, literals), args.rounds)
        return seconds * 1e6 / size

    print_per_unit(f"unit ({args.clock} clock)", "kind", args.kinds, args.sizes, per_unit)

if __name__ == "__main__":
    main()
