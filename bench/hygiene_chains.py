"""Hygiene over chains of templates that each hold a managed import beside
the hole their child fills: time per level of the native materialization
from 100 to 1,000 levels (bench/assembly_shapes.py, shapes `imports` and
`nested`). Each scope of the composed module is decided once, where it is
complete: the levels of `imports` all land in the module's one scope,
decided by the root, so the time per level stays flat; in `nested` each
level's def holds every level below it, and its hygiene reads them all, so
the time per level grows with the depth. The best of --rounds.

    PYTHONPATH=build/python python3.12 bench/hygiene_chains.py [--rounds R] [--sizes N ...] [--shapes S ...]
                                                              [--clock wall|process]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import materialize_assembly  # noqa: E402
from assembly_shapes import SHAPES  # noqa: E402
from materialize_assembly import CLOCKS, best_seconds, native_only, print_per_unit  # noqa: E402

SIZES = (100, 200, 400, 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--shapes", nargs="+", default=["imports", "nested"], choices=["imports", "nested"])
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall")
    args = parser.parse_args()
    materialize_assembly.clock = CLOCKS[args.clock]

    def per_level(name, size):
        engine, state = SHAPES[name].build(size)
        seconds, _ = best_seconds(lambda: native_only(engine, state), args.rounds)
        return seconds * 1e6 / size

    print_per_unit(f"level ({args.clock} clock)", "shape", args.shapes, args.sizes, per_level, digits=1)

if __name__ == "__main__":
    main()
