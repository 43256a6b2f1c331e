"""Comparing the engine's converted trees with the running interpreter's own
ast.parse: dumps, the 3.13 format-spec difference, position removal and the
node classes that node_counts() covers; a source file read as Python reads it."""

import ast
import collections
import io
import sys
import tokenize

LOCATION_FIELDS = ("lineno", "col_offset", "end_lineno", "end_col_offset")
UNCOUNTED_BASES = (ast.expr_context, ast.boolop, ast.operator, ast.unaryop, ast.cmpop)


def read_source(path):
    """The text of a source file as Python reads it (PEP 263)."""
    with open(path, "rb") as handle:
        data = handle.read()
    encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    return data.decode(encoding)


def dump(tree):
    return ast.dump(tree, include_attributes=True)


def as_running_python_parses(tree):
    """Our trees follow Python 3.12; from 3.13 on, CPython no longer leaves an
    empty string Constant in the JoinedStr of a format spec. Drops those."""
    if sys.version_info >= (3, 13):
        for node in ast.walk(tree):
            if isinstance(node, ast.FormattedValue) and isinstance(node.format_spec, ast.JoinedStr):
                spec = node.format_spec
                spec.values = [v for v in spec.values if not (isinstance(v, ast.Constant) and v.value == "")]
    return tree


def without_positions(tree):
    for node in ast.walk(tree):
        for name in LOCATION_FIELDS:
            if hasattr(node, name):
                delattr(node, name)
    return tree


def counted_classes(tree):
    """The multiset of class names node_counts() reports for a tree: contexts and operators left out."""
    return collections.Counter(
        type(node).__name__ for node in ast.walk(tree) if not isinstance(node, UNCOUNTED_BASES)
    )
