"""The CPython interpreters, standard library and engine build that the
standard-library sweeps and benchmarks run against."""

import argparse
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MODULE_DIR = os.path.join(ROOT, "build", "python")


def find_python(version):
    """VELMORA_PYTHON_<major><minor> if set, else pyenv's interpreter of that version."""
    override = os.environ.get("VELMORA_PYTHON_" + version.replace(".", ""))
    if override:
        return override
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv"), "/root/.pyenv"]
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for name in sorted(os.listdir(versions), reverse=True):
            candidate = os.path.join(versions, name, "bin", "python3")
            if name.startswith(version + ".") and os.access(candidate, os.X_OK):
                return candidate
    return shutil.which("python" + version)


def stdlib_of(python):
    """The standard-library directory of an interpreter."""
    return subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"], text=True
    ).strip()


def add_interpreter_arguments(parser, verb):
    """--python, --corpus, --module-dir and the hidden --worker of a script that
    re-runs itself under each interpreter (see run_under_each)."""
    parser.add_argument("--python", action="append", help=f"interpreter to {verb} (repeatable)")
    parser.add_argument("--corpus", help="directory of *.py files (default: the 3.12 standard library)")
    parser.add_argument("--module-dir", default=os.environ.get("VELMORA_MODULE_DIR", DEFAULT_MODULE_DIR))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)


def run_under_each(script, args, worker_options):
    """Re-runs `script` with --worker under each interpreter named with --python
    (else 3.12 and 3.13), passing on the corpus (default: 3.12's standard
    library), the module directory and the arguments named in `worker_options`.
    The workers' exit statuses or-ed together; 2 when an interpreter is missing."""
    pythons = args.python or [find_python("3.12"), find_python("3.13")]
    if not all(pythons):
        print("CPython 3.12 and 3.13 are needed (or name interpreters with --python)")
        return 2
    args.corpus = args.corpus or stdlib_of(find_python("3.12") or pythons[0])
    status = 0
    for python in pythons:
        command = [python, os.path.abspath(script), "--worker", "--corpus", args.corpus,
                   "--module-dir", args.module_dir]
        for name in worker_options:
            command += ["--" + name, str(getattr(args, name))]
        status |= subprocess.call(command)
    return status
