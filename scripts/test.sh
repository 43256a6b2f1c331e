#!/usr/bin/env bash
# Installs missing Debian packages, then runs every test step in order and
# prints one summary line. Each step is a name and a shell function; a step
# whose prerequisite failed is counted as failed without running.
#
# To add a step: write a function step_<name> below and list "<name>" (or
# "<name>:<prerequisite>") in STEPS. Run a subset with: scripts/test.sh <name>...
#
# A step listed as "&<name>" starts where it stands and runs in the background,
# at a lower priority, beside the steps after it: a build or a bounded run
# that would otherwise leave processors idle while single-threaded steps run.
# Its output is printed when it ends, before the first step that needs it, or
# at the end.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$VELMORA_ROOT"

STEPS=(
  "release-build"
  "&sanitizer-build"
  "&parser-fuzz"
  "ctest:release-build"
  "python-3.12:release-build"
  "python-3.13:release-build"
  "stack-unlimited:release-build"
  "parser-differential:release-build"
  "ast-parity:release-build"
  "materialize-compare:release-build"
  "hygiene-fuzz:release-build"
  "pip-wheel"
  "sanitizer-ctest:sanitizer-build"
  "sanitizer-python:sanitizer-build"
  "engine-stress:sanitizer-build"
)

step_release-build() { configure_and_build build -DCMAKE_BUILD_TYPE=Release; }

step_ctest() { ctest --test-dir build --output-on-failure -j "$VELMORA_JOBS"; }

# The Python tests, run by "$TEST_PYTHON" (any command prefix before it, such
# as the sanitizer wrapper, comes from the caller) with "$TEST_BUILD"/python
# on the import path: every shards-th test of the discovered ones, from the
# shard-th on. The module imported must be that build's.
python_test_shard() {
  PYTHONPATH="$VELMORA_ROOT/$TEST_BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
    ${TEST_WRAPPER:-} "$TEST_PYTHON" -c 'import os, sys, unittest, _velmora_native_engine as m
build = os.path.join(sys.argv[3], "python")
assert os.path.dirname(os.path.abspath(m.__file__)) == build, "tests must import " + build + ", not " + m.__file__
def tests(suite):
    for test in suite:
        yield from tests(test) if isinstance(test, unittest.TestSuite) else [test]
shard, shards = int(sys.argv[1]), int(sys.argv[2])
found = list(tests(unittest.defaultTestLoader.discover("tests", pattern=sys.argv[4])))
result = unittest.TextTestRunner().run(unittest.TestSuite(found[shard::shards]))
sys.exit(not result.wasSuccessful())' "$1" "$2" "$VELMORA_ROOT/$TEST_BUILD" "${TEST_PATTERN:-test_*.py}"
}

# run_python_tests VERSION [-p PATTERN]: the Python tests (those of the test
# files PATTERN names; all by default) under CPython VERSION on the release
# build, in VELMORA_JOBS shards side by side.
run_python_tests() {
  local TEST_PYTHON TEST_BUILD=build TEST_PATTERN='test_*.py'
  TEST_PYTHON="$(find_python "$1")" || { echo "no CPython $1 found"; return 1; }
  [ "${2:-}" = -p ] && TEST_PATTERN="$3"
  echo "using $TEST_PYTHON"
  run_in_shards python_test_shard
}
step_python-3.12() { run_python_tests 3.12; }
step_python-3.13() { run_python_tests 3.13; }

# The tests that depend on the stack again, under an unlimited RLIMIT_STACK:
# the kernel then lays out the address space differently (the heap grows up
# towards the main thread's stack, which no longer has a fixed end).
STACK_SENSITIVE_CTESTS="StackLimit|DeepTrees|DeepNesting|AstBuilder.TreeDeeper|AstBuilder.NestingAtTheParseLimit"
STACK_SENSITIVE_CTESTS+="|Limits.NestingStops|Limits.WorstNesting"
step_stack-unlimited() {
  if [ "$(ulimit -Hs)" != unlimited ]; then
    echo "not run: the hard stack limit is $(ulimit -Hs) KiB, not unlimited"
    return 0
  fi
  (
    ulimit -s unlimited || exit 1
    ctest --test-dir build --output-on-failure -j "$VELMORA_JOBS" -R "$STACK_SENSITIVE_CTESTS" &&
      run_python_tests 3.12 -p test_deep_nesting.py
  )
}

# Our parser against CPython 3.12's ast.parse: the whole standard library, the
# snippet corpus taken from CPython's grammar tests and sources at CPython's
# nesting limits (accept/reject and dumps).
step_parser-differential() {
  "$(find_python 3.12)" scripts/pyparse_compare.py --dump build/src/pyparse/pyparse_dump \
    --snippets tests/data/pyparse/snippets.json --nesting-limits --jobs "$VELMORA_JOBS"
}

# parse_module / copy_to_python_ast / fix_missing / node counts against ast.parse
# over the standard library, under 3.12 and 3.13.
step_ast-parity() {
  "$(find_python 3.12)" scripts/parity_stdlib.py --module-dir build/python --jobs "$VELMORA_JOBS"
}

# Materialization over the 3.12 standard library: functions and statements cut
# into nested templates, composed back and compared with ast.parse (a fixed
# seed and count, about a minute; known faults and limitations are counted).
# --seconds bounds the whole run at twenty times its usual length, a guard
# against a hang: a run that it cuts short fails.
step_materialize-compare() {
  "$(find_python 3.12)" scripts/materialize_compare.py --module-dir build/python --seed 1 --count 16000 \
    --seconds 1200 --jobs "$VELMORA_JOBS"
}

# Managed-import hygiene against execution: 3,000 seeded random modules of the
# constructs that decide what a read finds and 1,000 compositions of several
# templates, each composed and run beside the code it stands for (equal, or
# refused as the judge finds it must be), 40 children holding a managed
# import spliced where no statement stands (refused), and 1,000 modules that
# declare the name an external instead.
step_hygiene-fuzz() {
  "$(find_python 3.12)" scripts/hygiene_fuzz.py --module-dir build/python --seed 1 --count 3000 \
    --compositions 1000 --splices 40 --external-count 1000 --jobs "$VELMORA_JOBS"
}

# pip builds the wheel once (into build-wheel/, offline), installs it into fresh
# virtual environments of 3.12 and 3.13 and imports it there; pip install . under 3.13.
step_pip-wheel() {
  VELMORA_JOBS="$VELMORA_JOBS" "$(find_python 3.12)" -m unittest discover -s tests/wheel -p 'test_*.py'
}

step_sanitizer-build() {
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
    -DVELMORA_BENCH=OFF -DVELMORA_TESTS=ON
}

# The C++ tests built with the sanitizers; a report fails the test that made it.
step_sanitizer-ctest() {
  ASAN_OPTIONS="abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$VELMORA_JOBS"
}

# The interpreter is not instrumented: runs a command with the sanitizer
# runtimes preloaded and the sanitizer build on the import path. Python objects
# come from malloc, not from pymalloc's pools, so that the address sanitizer
# sees a Python object used after it was freed. Any report or crash fails
# (reports are also searched in the output).
run_sanitized_python() {
  local log status
  log="$(mktemp)"
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    PYTHONPATH="$VELMORA_ROOT/build-asan/python" \
    "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer" "$log"; then
    echo "sanitizer report found"
    status=1
  fi
  rm -f "$log"
  return "$status"
}

# Runs "$1 <shard> <shards>" for each of VELMORA_JOBS shards side by side
# (Python on the sanitizer build runs about twice as long as on pymalloc);
# fails when one shard fails.
run_in_shards() {
  local shard failed=0 pid
  local -a pids=()
  for ((shard = 0; shard < VELMORA_JOBS; shard++)); do
    "$1" "$shard" "$VELMORA_JOBS" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return "$failed"
}

sanitized_test_shard() { TEST_WRAPPER=run_sanitized_python python_test_shard "$@"; }
step_sanitizer-python() {
  local TEST_PYTHON TEST_BUILD=build-asan
  TEST_PYTHON="$(find_python 3.12)" || return 1
  run_in_shards sanitized_test_shard
}

# Bounded, seeded random stress of the package, assembly-state and
# materialization functions on the sanitizer build: 250 episodes of hostile
# calls (the same ones on every machine; each stands alone, so consecutive
# runs of them are shards), then 10 s of 16 threads sharing one engine. A
# finding, a report or a crash fails.
STRESS_EPISODES=250
stress_shard() {
  local start=$(( $1 * STRESS_EPISODES / $2 )) end=$(( ($1 + 1) * STRESS_EPISODES / $2 ))
  run_sanitized_python "$SANITIZER_PYTHON" scripts/engine_stress.py --expect-build build-asan --seed 1 \
    --start "$start" --iterations "$(( end - start ))"
}

step_engine-stress() {
  SANITIZER_PYTHON="$(find_python 3.12)" || return 1
  run_in_shards stress_shard && run_sanitized_python "$SANITIZER_PYTHON" scripts/engine_stress.py \
    --expect-build build-asan --mode threads --seed 1 --seconds 10
}

# Bounded libFuzzer run of the parser (clang, ASan and UBSan).
step_parser-fuzz() { scripts/pyparse_fuzz.sh 60; }

declare -A outcome=() background_pid=() background_log=()
passed=0
failed=0

record() {
  outcome[$1]="$2"
  if [ "$2" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# Waits for a step running in the background and prints what it printed.
finish_background() {
  local name="$1" status=0
  [ -n "${background_pid[$name]:-}" ] || return 0
  wait "${background_pid[$name]}" || status=$?
  local log="${background_log[$name]}" took
  took="$(cat "$log.seconds" 2>/dev/null || echo "?")"
  echo "=== $name (ran in the background)"
  cat "$log"
  rm -f "$log" "$log.seconds"
  unset "background_pid[$name]"
  if [ "$status" -eq 0 ]; then
    echo "--- $name: passed (${took}s, in the background)"
    record "$name" ok
  else
    echo "--- $name: FAILED (${took}s, in the background)"
    record "$name" failed
  fi
}

main() {
  local selected=("$@")
  install_missing_packages || { echo "could not install the Debian packages"; exit 1; }
  local entry name needs start background
  local started=$SECONDS
  for entry in "${STEPS[@]}"; do
    background=""
    [[ "$entry" == "&"* ]] && { background=1; entry="${entry#&}"; }
    name="${entry%%:*}"
    needs=""
    [[ "$entry" == *:* ]] && needs="${entry#*:}"
    if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then continue; fi
    [ -n "$needs" ] && finish_background "$needs"
    if [ -n "$needs" ] && [ "${outcome[$needs]:-ok}" != "ok" ]; then
      echo "=== $name"
      echo "--- $name: not run, $needs failed"
      record "$name" failed
    elif [ -n "$background" ]; then
      echo "=== $name: started in the background"
      background_log[$name]="$(mktemp)"
      (
        renice -n 10 "$BASHPID" >/dev/null
        start=$SECONDS
        "step_$name"
        status=$?
        echo $((SECONDS - start)) >"${background_log[$name]}.seconds"
        exit "$status"
      ) >"${background_log[$name]}" 2>&1 &
      background_pid[$name]=$!
    else
      echo "=== $name"
      start=$SECONDS
      if "step_$name"; then
        echo "--- $name: passed ($((SECONDS - start))s)"
        record "$name" ok
      else
        echo "--- $name: FAILED ($((SECONDS - start))s)"
        record "$name" failed
      fi
    fi
  done
  for entry in "${STEPS[@]}"; do
    name="${entry#&}"
    finish_background "${name%%:*}"
  done
  local failures=""
  for entry in "${STEPS[@]}"; do
    name="${entry#&}"
    name="${name%%:*}"
    [ "${outcome[$name]:-}" = failed ] && failures+=" $name"
  done
  echo "test steps: $passed passed, $failed failed in $((SECONDS - started))s${failures:+ (failed:$failures)}"
  [ "$failed" -eq 0 ]
}

main "$@"
