"""Fixtures shared by the test modules: the engine module of the build, an
engine with a registered surface bundle, the schema error text, and running
code on a small thread stack or under an interval-timer alarm."""

import contextlib
import os
import signal
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
try:
    # The module on PYTHONPATH wins (the test script points it at each build).
    import _velmora_native_engine as native
except ImportError:  # run directly from a checkout: use the default build
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import _velmora_native_engine as native

# Tests run under the sanitizers with their runtimes preloaded (scripts/test.sh);
# child interpreters inherit them. Frames are then several times larger, and
# running out of memory ends the process.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# A minimal valid surface bundle for tests that only need one registered.
BLOCK_HOLE_BUNDLE = {
    "schema_version": 1,
    "bundle_key": "tests.bundle",
    "bundle_signature": "tests-signature",
    "surfaces": [{"surface_key": "velmora.surface.block.hole", "version": 1, "summary": "block hole"}],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [],
}


def engine_with_bundle(bundle):
    engine = native.engine_create()
    native.register_surface_bundle(engine, bundle)
    return engine


def schema_error(message):
    return "native schema error: " + message


def run_on_small_stack(function, stack_size=64 * 1024):
    """Runs `function` to its end on a new thread with a stack of `stack_size` bytes."""
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=function)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)


class Alarm(Exception):
    """Raised by the SIGALRM handler that `alarm_after` installs."""


def _raise_alarm(signum, frame):
    raise Alarm()


@contextlib.contextmanager
def alarm_after(seconds):
    """Raises Alarm in the main thread `seconds` after entry, wherever it then runs;
    the timer is stopped and the previous handler put back on exit."""
    previous = signal.signal(signal.SIGALRM, _raise_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
