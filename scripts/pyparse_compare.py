#!/usr/bin/env python3
"""Compare the pyparse dump tool with CPython 3.12's own ast module.

For every file, the output of `pyparse_dump` must equal
ast.dump(ast.parse(text), include_attributes=True), where text is the file
decoded as Python decodes source files (PEP 263), and a file CPython refuses
(it cannot be decoded, or ast.parse raises) must be refused too.
Snippet corpora (JSON lists of {"source": ..., "origin": ...}) are checked the
same way, each snippet parsed as a str, and so are, with --nesting-limits,
sources at CPython's nesting limits and one step beyond them
(scripts/pyparse_limit_shapes.py, found by asking this CPython).

Run with CPython 3.12:
    python3.12 scripts/pyparse_compare.py                 # the whole stdlib
    python3.12 scripts/pyparse_compare.py --snippets tests/data/pyparse/snippets.json --no-stdlib
    python3.12 scripts/pyparse_compare.py --nesting-limits --no-stdlib
    python3.12 scripts/pyparse_compare.py some/file.py other/file.py

Exit status 0 when everything agrees.
"""
import argparse
import ast
import glob
import io
import json
import multiprocessing
import os
import subprocess
import sys
import sysconfig
import threading
import tokenize
import warnings

from pyparse_limit_shapes import near_limit_snippets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DUMP = os.path.join(ROOT, "build", "src", "pyparse", "pyparse_dump")


def source_text(data):
    """The text of a source file as Python reads it (PEP 263, strict).

    pyparse parses text, as the engine hands it a str; a file that cannot be
    decoded has no text, and CPython refuses it as it reads it.
    """
    encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    return data.decode(encoding)


def prepare_cpython():
    """Lets dump_tree walk the deepest trees ast.parse builds (about 3000
    levels; Python-to-Python calls take no native stack), and gets the
    process's first parse, which builds one level less than later ones, out
    of the way."""
    sys.setrecursionlimit(100_000)
    ast.parse("x")


def on_fresh_thread(function):
    """Runs a task on a new thread and returns its result. ast.parse builds
    fewer levels the deeper the native calls around it, and a pool worker's
    task runs below a few; a new thread starts with none, as a script does."""
    result = []
    thread = threading.Thread(target=lambda: result.append(function()))
    thread.start()
    thread.join()
    return result[0]


def dump_tree(node):
    """ast.dump(node, include_attributes=True), recursing through Python calls
    only: ast.dump joins a generator at every list, and resuming a generator
    is a native call, so that it exceeds the native call limit (near 1500)
    on the deepest trees."""
    if isinstance(node, list):
        return "[%s]" % ", ".join([dump_tree(item) for item in node])
    if not isinstance(node, ast.AST):
        return repr(node)
    cls = type(node)
    args = []
    for names in (node._fields, node._attributes):
        for name in names:
            try:
                value = getattr(node, name)
            except AttributeError:
                continue
            if value is None and getattr(cls, name, ...) is None:
                continue
            args.append("%s=%s" % (name, dump_tree(value)))
    return "%s(%s)" % (cls.__name__, ", ".join(args))


def cpython_dump(source):
    """('OK', dump) or ('ERR', message) for bytes (a file) or str (a snippet)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            if isinstance(source, bytes):
                source = source_text(source)
            tree = ast.parse(source)
            return "OK", dump_tree(tree)
        except (SyntaxError, ValueError, MemoryError, RecursionError, OverflowError, LookupError) as e:
            return "ERR", f"{type(e).__name__}: {e}"


def run_tool(dump, mode, payload):
    proc = subprocess.run([dump, mode], input=payload, capture_output=True, check=True)
    lines = proc.stdout.decode("utf-8", "surrogateescape").split("\n")
    results = []
    for line in lines[:-1]:
        status, _, rest = line.partition(" ")
        results.append((status, rest))
    return results


def first_difference(a, b):
    n = min(len(a), len(b))
    i = next((k for k in range(n) if a[k] != b[k]), n)
    return i


def classify(name, ours, theirs):
    if theirs[0] == "ERR":
        if ours[0] == "ERR":
            return None
        return (name, "accepted by pyparse, refused by CPython", theirs[1])
    if ours[0] == "ERR":
        return (name, "refused by pyparse, accepted by CPython", ours[1])
    if ours[1] != theirs[1]:
        i = first_difference(ours[1], theirs[1])
        lo = max(0, i - 150)
        detail = f"at char {i}\n    cpython: ...{theirs[1][lo:i + 150]}\n    pyparse: ...{ours[1][lo:i + 150]}"
        return (name, "dumps differ", detail)
    return None


def check_files(args):
    return on_fresh_thread(lambda: compare_files(*args))


def compare_files(dump, files):
    payload = "".join(f + "\n" for f in files).encode("utf-8", "surrogateescape")
    ours = run_tool(dump, "--files", payload)
    problems = []
    refused = 0
    for name, mine in zip(files, ours):
        with open(name, "rb") as f:
            theirs = cpython_dump(f.read())
        refused += theirs[0] == "ERR"
        p = classify(name, mine, theirs)
        if p:
            problems.append(p)
    if len(ours) != len(files):
        problems.append(("<batch>", "dump tool stopped early", f"{len(ours)} of {len(files)} results"))
    return len(files), refused, problems


def native_lines(text):
    """The text with its line ends made LF when it has a lone CR.

    Positions are compared by the native rule, where only LF ends a line;
    CPython also ends lines at a lone CR, so such texts are compared with LF.
    """
    if "\r" in text.replace("\r\n", ""):
        return text.replace("\r\n", "\n").replace("\r", "\n")
    return text


def check_snippets(args):
    return on_fresh_thread(lambda: compare_snippets(*args))


def compare_snippets(dump, snippets):
    snippets = [dict(s, source=native_lines(s["source"])) for s in snippets]
    payload = bytearray()
    for s in snippets:
        data = s["source"].encode("utf-8", "surrogatepass")
        payload += str(len(data)).encode() + b"\n" + data
    ours = run_tool(dump, "--records", bytes(payload))
    problems = []
    refused = 0
    for s, mine in zip(snippets, ours):
        theirs = cpython_dump(s["source"])
        refused += theirs[0] == "ERR"
        p = classify(f"{s.get('origin', '?')}: {s['source'][:200]!r}", mine, theirs)
        if p:
            problems.append(p)
    if len(ours) != len(snippets):
        problems.append(("<batch>", "dump tool stopped early", f"{len(ours)} of {len(snippets)} results"))
    return len(snippets), refused, problems


def chunks(items, n):
    size = max(1, (len(items) + n - 1) // n)
    return [items[i:i + size] for i in range(0, len(items), size)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", help="files to compare (default: the whole standard library)")
    ap.add_argument("--dump", default=os.environ.get("PYPARSE_DUMP", DEFAULT_DUMP))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--snippets", action="append", default=[], help="JSON snippet corpus")
    ap.add_argument("--nesting-limits", action="store_true",
                    help="also compare sources at CPython's nesting limits")
    ap.add_argument("--file-list", help="a file naming the files to compare, one per line")
    ap.add_argument("--no-stdlib", action="store_true")
    ap.add_argument("--max-report", type=int, default=50)
    args = ap.parse_args()

    if sys.version_info[:2] != (3, 12):
        sys.exit("run this with CPython 3.12")
    warnings.simplefilter("ignore")
    if not os.path.exists(args.dump):
        sys.exit(f"dump tool not found: {args.dump} (build it or pass --dump)")

    files = list(args.files)
    if args.file_list:
        with open(args.file_list, encoding="utf-8", errors="surrogateescape") as f:
            files += [line.rstrip("\n") for line in f if line.strip()]
    if not files and not args.no_stdlib:
        lib = sysconfig.get_paths()["stdlib"]
        files = sorted(glob.glob(os.path.join(lib, "**", "*.py"), recursive=True))

    tasks = []
    # Many small chunks keep the workers evenly busy.
    for part in chunks(files, args.jobs * 8) if files else []:
        tasks.append((check_files, (args.dump, part)))
    corpora = []
    for path in args.snippets:
        with open(path, encoding="utf-8") as f:
            corpora.append(json.load(f))
    if args.nesting_limits:
        prepare_cpython()
        corpora.append(near_limit_snippets())
    for snippets in corpora:
        for part in chunks(snippets, args.jobs * 4):
            tasks.append((check_snippets, (args.dump, part)))

    totals = {"files": [0, 0], "snippets": [0, 0]}
    problems = []
    with multiprocessing.Pool(args.jobs, initializer=prepare_cpython) as pool:
        results = [pool.apply_async(fn, (a,)) for fn, a in tasks]
        for (fn, _), r in zip(tasks, results):
            n, refused, probs = r.get()
            key = "files" if fn is check_files else "snippets"
            totals[key][0] += n
            totals[key][1] += refused
            problems.extend(probs)

    for name, what, detail in problems[: args.max_report]:
        print(f"{what}: {name}\n    {detail}")
    if len(problems) > args.max_report:
        print(f"... and {len(problems) - args.max_report} more")
    print(
        f"files: {totals['files'][0]} compared ({totals['files'][1]} refused by CPython); "
        f"snippets: {totals['snippets'][0]} compared ({totals['snippets'][1]} refused by CPython); "
        f"differences: {len(problems)}"
    )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
