#!/usr/bin/env python3
"""Differential mutation check of pyparse against CPython 3.12's ast.parse.

Takes the snippet corpus and statements cut from standard-library files,
mutates them (tokens deleted, repeated, replaced or moved; characters such
as quotes, braces, backslashes and line ends inserted), and checks that
pyparse accepts exactly the mutants CPython accepts, with identical dumps.
A deeper, slower companion to scripts/pyparse_compare.py.

    python3.12 scripts/pyparse_mutate.py [--count N] [--seed S]
"""
import argparse
import ast
import glob
import io
import json
import os
import random
import subprocess
import sys
import sysconfig
import tokenize
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DUMP = os.path.join(ROOT, "build", "src", "pyparse", "pyparse_dump")
SNIPPETS = os.path.join(ROOT, "tests", "data", "pyparse", "snippets.json")

WORDS = ["(", ")", "[", "]", "{", "}", ",", ":", ";", "=", ":=", "*", "**", ".", "...", "->", "@",
         "|", "if", "else", "for", "in", "not", "is", "lambda", "yield", "await", "async", "from",
         "as", "and", "or", "del", "return", "x", "_", "match", "case", "type", "1", "'s'",
         "f'{x}'", "\n", "+", "-", "~", "with", "def", "class", "global", "try", "except", "!",
         "!r", "None", "\\\n", "\n    ", "#c\n", "<>", "==", "elif"]
CHARS = list("'\"{}[]()\\#\n \t:=!*,.;fbru0x_") + ["\u00e9", "{{", "}}", '"""', "'''", "\\N{DIGIT ONE}"]


def statements(count, rng):
    files = sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "**", "*.py"), recursive=True))
    out = []
    for name in rng.sample(files, min(count, len(files))):
        try:
            with open(name, encoding="utf-8") as f:
                text = f.read()
            tree = ast.parse(text)
        except Exception:
            continue
        nodes = [n for n in ast.walk(tree) if isinstance(n, ast.stmt)]
        for n in rng.sample(nodes, min(10, len(nodes))):
            seg = ast.get_source_segment(text, n)
            if seg and len(seg) < 1500:
                out.append(seg)
    return out


def token_spans(text):
    try:
        toks = list(tokenize.generate_tokens(io.StringIO(text).readline))
    except Exception:
        return None
    starts = [0]
    for line in text.splitlines(keepends=True):
        starts.append(starts[-1] + len(line))

    def offset(pos):
        row, col = pos
        return starts[row - 1] + col if row - 1 < len(starts) else len(text)

    return [(offset(t.start), offset(t.end)) for t in toks if t.string]


def mutate(text, rng):
    for _ in range(rng.randint(1, 3)):
        spans = token_spans(text) if rng.random() < 0.6 else None
        if spans:
            a, b = rng.choice(spans)
            m = rng.randrange(5)
            if m == 0:
                text = text[:a] + text[b:]
            elif m == 1:
                text = text[:a] + text[a:b] + " " + text[a:b] + text[b:]
            elif m == 2:
                text = text[:a] + rng.choice(WORDS) + text[b:]
            elif m == 3:
                text = text[:a] + rng.choice(WORDS) + " " + text[a:]
            else:
                c, d = rng.choice(spans)
                if b <= c:
                    text = text[:a] + text[c:d] + text[b:c] + text[a:b] + text[d:]
        else:
            i = rng.randrange(len(text) + 1)
            if rng.random() < 0.7:
                text = text[:i] + rng.choice(CHARS) + text[i:]
            else:
                text = text[:i] + text[i + rng.randint(1, 3):]
    return text


def cpython(text):
    try:
        return "OK " + ast.dump(ast.parse(text), include_attributes=True)
    except Exception:
        return "ERR"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dump", default=os.environ.get("PYPARSE_DUMP", DEFAULT_DUMP))
    ap.add_argument("--count", type=int, default=50000)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    if sys.version_info[:2] != (3, 12):
        sys.exit("run this with CPython 3.12")
    warnings.simplefilter("ignore")
    rng = random.Random(args.seed)
    with open(SNIPPETS, encoding="utf-8") as f:
        seeds = [s["source"] for s in json.load(f)]
    seeds += statements(400, rng)

    mutants = []
    while len(mutants) < args.count:
        text = mutate(rng.choice(seeds), rng)
        # Lone CR line ends and NUL are compared elsewhere (native line rule,
        # CPython's refusal of NUL in str input).
        if "\0" in text or "\r" in text:
            continue
        mutants.append(text)
    payload = bytearray()
    for text in mutants:
        data = text.encode("utf-8", "surrogatepass")
        payload += str(len(data)).encode() + b"\n" + data
    proc = subprocess.run([args.dump, "--records"], input=bytes(payload), capture_output=True)
    if proc.returncode != 0:
        sys.exit(f"dump tool failed with status {proc.returncode}")
    ours = proc.stdout.decode("utf-8", "surrogateescape").split("\n")[:-1]
    if len(ours) != len(mutants):
        sys.exit(f"dump tool gave {len(ours)} results for {len(mutants)} mutants")
    differences = 0
    accepted = 0
    for text, mine in zip(mutants, ours):
        theirs = cpython(text)
        accepted += theirs != "ERR"
        if theirs == mine or (theirs == "ERR" and mine.startswith("ERR")):
            continue
        differences += 1
        if differences <= 10:
            print(f"difference for {text!r}\n    cpython: {theirs[:300]}\n    pyparse: {mine[:300]}")
    print(f"mutants: {len(mutants)} ({accepted} accepted by CPython); differences: {differences}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
