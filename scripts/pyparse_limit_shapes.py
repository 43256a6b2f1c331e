"""Sources at the nesting limits of CPython 3.12's ast.parse.

Each shape is a family of sources of growing size n. CPython refuses the large
ones for one of its own limits: the depth of the ast objects it builds (left-
and right-nested operators, attribute chains, calls, conditional expressions,
elif chains), its parser's stack of rule calls (lambdas, powers and lambda
defaults, which nest deeper in the parser than in the tree, so that their
limit moves with the statement around them), or its tokenizer (brackets,
indentation, f-strings). For each shape the largest n that CPython accepts is
found by asking CPython, and the sources for that n and the next one are
compared by scripts/pyparse_compare.py --nesting-limits and seed the parser
fuzzer (scripts/pyparse_fuzz.sh). They are made afresh on each run rather
than kept in the snippet corpus: 150 sources of some 10 kB of repeated text.

Left out: lambdas and powers inside brackets or in the blocks of def, class,
else, elif and case, whose limit our parser does not follow to the rule call
(it accepts a few levels more there).
"""
import threading

from pyparse_snippets import accepted

# Statements an expression may stand in, each with its share of the limits.
EXPRESSION_CONTEXTS = {
    "expression statement": lambda e: e,
    "assigned": lambda e: "y = " + e,
    "if block": lambda e: "if x:\n    " + e,
    "two blocks in": lambda e: "while x:\n    for y in x:\n        " + e,
}

TREE_SHAPES = {
    "additions": lambda n: "x" + "+x" * n,
    "mixed operators": lambda n: "x" + "".join(("*x", "/x", "%x", "//x", "@x")[i % 5] for i in range(n)),
    "unary minus": lambda n: "-" * n + "x",
    "inversions": lambda n: "~" * n + "x",
    "not": lambda n: "not " * n + "x",
    "attributes": lambda n: "x" + ".a" * n,
    "calls": lambda n: "f" + "()" * n,
    "subscripts": lambda n: "x" + "[0]" * n,
    "conditionals": lambda n: "x if x else " * n + "x",
    "negated powers": lambda n: "x" + "**-x" * n,
}

STACK_SHAPES = {
    "lambdas": lambda n: "lambda: " * n + "x",
    "powers": lambda n: "x" + "**x" * n,
    "lambda defaults": lambda n: "lambda a=" * n + "0" + ": 0" * n,
}

STATEMENT_SHAPES = {
    "elif chain": lambda n: "if x:\n    pass\n" + "elif x:\n    pass\n" * n,
    "decorator attributes": lambda n: "@x" + ".a" * n + "\ndef f():\n    pass\n",
    "default value sum": lambda n: "def f(a=x" + "+x" * n + "):\n    pass\n",
    "with item sum": lambda n: "with x" + "+x" * n + ":\n    pass\n",
    "class base attributes": lambda n: "class C(x" + ".a" * n + "):\n    pass\n",
    "value pattern": lambda n: "match x:\n    case x" + ".a" * n + ":\n        pass\n",
    "f-string field sum": lambda n: "f'{x" + "+x" * n + "}'",
    "returned sum": lambda n: "def f():\n    return x" + "+x" * n,
    "comprehension element sum": lambda n: "[x" + "+x" * n + " for x in y]",
    "annotated lambdas": lambda n: "y: " + "lambda: " * n + "x",
    "annotated value lambdas": lambda n: "y: int = " + "lambda: " * n + "x",
    "augmented lambdas": lambda n: "y += " + "lambda: " * n + "x",
    "lambdas after a one-line if": lambda n: "if x: " + "lambda: " * n + "x",
    "keyword-only lambda defaults": lambda n: "lambda *, a=" * n + "0" + ": 0" * n,
    "parentheses": lambda n: "(" * n + "x" + ")" * n,
    "lists": lambda n: "[" * n + "x" + "]" * n,
    "nested calls": lambda n: "f(" * n + "x" + ")" * n,
    "nested subscripts": lambda n: "x[" * n + "0" + "]" * n,
    "dict values": lambda n: "{x: " * n + "x" + "}" * n,
    "sequence patterns": lambda n: "match x:\n    case " + "[" * n + "y" + "]" * n + ":\n        pass\n",
    "indented blocks": lambda n: "".join(" " * i + "if x:\n" for i in range(n)) + " " * n + "pass\n",
    "nested f-strings": lambda n: "f'{" * n + "x" + "}'" * n,
}


def shapes():
    """(name, build) for every shape: the expression shapes in each context."""
    for table in (TREE_SHAPES, STACK_SHAPES):
        for shape, build in table.items():
            for context, wrap in EXPRESSION_CONTEXTS.items():
                yield f"{shape}, {context}", (lambda n, b=build, w=wrap: w(b(n)))
    yield from STATEMENT_SHAPES.items()


def largest_accepted(build, high=8000):
    """The largest n for which CPython accepts build(n) (build(1) must parse)."""
    low = 1
    while low < high:
        middle = (low + high + 1) // 2
        if accepted(build(middle)):
            low = middle
        else:
            high = middle - 1
    return low


def near_limit_snippets():
    """Snippets {source, origin} at each shape's limit and one beyond.

    ast.parse builds fewer levels the deeper the native calls around it (a
    generator resumed by list(), a pool worker's task), so the limits are
    found on a new thread, which starts with none, as a script does; and the
    first parse of a process, which builds one level less, is made first.
    """
    snippets = []

    def collect():
        accepted("x")
        for name, build in shapes():
            limit = largest_accepted(build)
            for n in (limit, limit + 1):
                snippets.append({"source": build(n), "origin": f"nesting limit: {name}, n={n}"})

    thread = threading.Thread(target=collect)
    thread.start()
    thread.join()
    return snippets
