#!/usr/bin/env bash
# Bounded fuzz run of the parser (libFuzzer with ASan and UBSan, clang).
#
#   scripts/pyparse_fuzz.sh [SECONDS]      (default 60)
#
# Builds build-pyparse-fuzz with clang, seeds a corpus with a few standard
# library files and the grammar snippets, and runs the fuzzer for the given
# time. Fails on a crash, a sanitizer report, a timeout, a leak or running
# out of memory. Environment: PYPARSE_FUZZ_BUILD (build dir), PYTHON312.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
BUILD="${PYPARSE_FUZZ_BUILD:-$ROOT/build-pyparse-fuzz}"
PYTHON="${PYTHON312:-/root/.pyenv/versions/3.12.1/bin/python3}"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j4 parse_fuzzer >/dev/null

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus" "$WORK/seeds"
LIB="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')"
for f in keyword.py colorsys.py textwrap.py dataclasses.py test/test_patma.py test/test_fstring.py \
         test/test_grammar.py test/test_type_params.py; do
  [ -f "$LIB/$f" ] && cp "$LIB/$f" "$WORK/seeds/$(echo "$f" | tr / _)"
done
"$PYTHON" - "$ROOT/tests/data/pyparse/snippets.json" "$WORK/seeds" "$ROOT/scripts" <<'PY'
import json, os, sys
sys.path.insert(0, sys.argv[3])
from pyparse_limit_shapes import near_limit_snippets
seeds = [s["source"] for s in json.load(open(sys.argv[1], encoding="utf-8"))]
# Nesting at CPython's limits and one step beyond, and brackets around deep
# nesting, for the mutations to push over the limits.
seeds += [s["source"] for s in near_limit_snippets()]
seeds += [
    "(-" * 199 + "x" + ")" * 199,
    "(" * 150 + "lambda: " * 500 + "x" + ")" * 150,
    "[" * 100 + "x" + "**x" * 2500 + "]" * 100,
]
for i, text in enumerate(seeds):
    with open(os.path.join(sys.argv[2], f"snippet{i}.py"), "wb") as f:
        f.write(text.encode("utf-8", "surrogatepass"))
PY

LOG="$WORK/fuzz.log"
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$BUILD/src/pyparse/parse_fuzzer" "$WORK/corpus" "$WORK/seeds" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" >"$LOG" 2>&1 || status=$?
tail -n 20 "$LOG"
if [ "$status" -ne 0 ] || grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: " "$LOG"; then
  echo "pyparse fuzz: FAILED (status $status); reproducers are kept in $BUILD/"
  exit 1
fi
echo "pyparse fuzz: clean run of ${SECONDS_TO_RUN}s"
