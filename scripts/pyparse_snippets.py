#!/usr/bin/env python3
"""Build the snippet corpus for scripts/pyparse_compare.py.

Collects code snippets from CPython 3.12's own grammar tests: every str
constant of test_syntax.py, test_grammar.py, test_fstring.py and
test_exceptions.py (the sources they pass to compile/eval/exec and their
assertion helpers), the same text dedented when that differs, and the
doctest examples of their docstrings. Each snippet records whether CPython's
ast.parse accepts it (for reading the corpus; the comparison asks CPython
again). Output: tests/data/pyparse/snippets.json.

Run with CPython 3.12:  python3.12 scripts/pyparse_snippets.py
"""
import ast
import doctest
import json
import os
import sys
import sysconfig
import textwrap
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["test_syntax.py", "test_grammar.py", "test_fstring.py", "test_exceptions.py"]
OUTPUT = os.path.join(ROOT, "tests", "data", "pyparse", "snippets.json")


def accepted(source):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ast.parse(source)
            return True
        except Exception:
            return False


def snippets_of(path):
    name = os.path.basename(path)
    with open(path, "rb") as f:
        tree = ast.parse(f.read())
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            text = node.value
            origin = f"{name}:{node.lineno}"
            found.append((text, origin))
            dedented = textwrap.dedent(text)
            if dedented != text:
                found.append((dedented, origin + " (dedented)"))
            if ">>>" in text:
                try:
                    examples = doctest.DocTestParser().get_examples(text)
                except ValueError:
                    examples = []
                for ex in examples:
                    found.append((ex.source, f"{origin} (doctest line {node.lineno + ex.lineno})"))
    return found


def main():
    if sys.version_info[:2] != (3, 12):
        sys.exit("run this with CPython 3.12")
    test_dir = os.path.join(sysconfig.get_paths()["stdlib"], "test")
    seen = set()
    corpus = []
    for name in SOURCES:
        for text, origin in snippets_of(os.path.join(test_dir, name)):
            if text in seen or not text.strip():
                continue
            seen.add(text)
            corpus.append({"source": text, "origin": origin, "accepted": accepted(text)})
    os.makedirs(os.path.dirname(OUTPUT), exist_ok=True)
    with open(OUTPUT, "w", encoding="utf-8") as f:
        json.dump(corpus, f, ensure_ascii=True, indent=0)
        f.write("\n")
    refused = sum(not s["accepted"] for s in corpus)
    print(f"{len(corpus)} snippets ({refused} refused by CPython) -> {os.path.relpath(OUTPUT, ROOT)}")


if __name__ == "__main__":
    main()
