"""Build backend for pip (PEP 517): builds _velmora_native_engine with the
project's CMake build and packs it into one abi3 wheel. It uses only the
standard library, so pip's isolated build needs no package index."""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Kept apart from scripts/build.sh's build/, which also builds the C++ tests and benchmarks.
BUILD_DIR = os.path.join(ROOT, "build-wheel")
MODULE = "_velmora_native_engine"
MODULE_FILE = MODULE + ".abi3.so"
CMAKE_OPTIONS = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_TESTS=OFF", "-DVELMORA_BENCH=OFF"]
# Compiled against the 3.12 limited API: one wheel serves CPython 3.12 and later.
PYTHON_ABI_TAG = "cp312-abi3"
SDIST_CONTENTS = ["pyproject.toml", "README.md", "CMakeLists.txt", "cmake", "src", "packaging"]

# What a failed build prints when a tool or library is missing: the pattern, what
# is missing, and the Debian package that brings it. The first match is reported.
MISSING_PACKAGES = [
    (r"^cmake: command not found", "CMake", "cmake"),
    (r'unable to find a build program corresponding to "Ninja"', "Ninja", "ninja-build"),
    (r"No CMAKE_CXX_COMPILER could be found|Could not find compiler set in environment variable CXX",
     "a C++20 compiler", "g++"),
    (r"Could NOT find PkgConfig", "pkg-config", "pkg-config"),
    (r"Package 'icu-uc'.* not found|unicode/\w+\.h: No such file", "the ICU headers", "libicu-dev"),
    (r"Could NOT find OpenSSL|openssl/\w+\.h: No such file", "the OpenSSL headers", "libssl-dev"),
    (r'provided by "fmt"|fmt/\w+\.h: No such file', "the fmt library", "libfmt-dev"),
    (r"No CPython >= 3\.12 with development headers|Python\.h: No such file",
     "the headers of a CPython >= 3.12",
     "python3.12-dev (or python3-dev where python3 is 3.12 or later; VELMORA_PYTHON names another interpreter)"),
]
BUILD_NEEDS = "cmake ninja-build g++ pkg-config libicu-dev libssl-dev libfmt-dev, and a CPython >= 3.12 with its headers"


def build_failure_message(output):
    """The last words of a failed build: which package to install, judged from the build's output."""
    for pattern, what, package in MISSING_PACKAGES:
        if re.search(pattern, output, re.MULTILINE):
            return f"error: missing {what}: install the Debian package {package}, then build again."
    return f"error: the build of {MODULE} failed (see above); it needs the Debian packages {BUILD_NEEDS}."


def _run(command):
    """Runs a build command, passing its output on; a failure ends the build with build_failure_message."""
    output = []
    try:
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace") as process:
            for line in process.stdout:
                sys.stdout.write(line)
                output.append(line)
        failed = process.returncode != 0
    except FileNotFoundError:
        output.append(f"{command[0]}: command not found\n")
        failed = True
    sys.stdout.flush()  # the message must come after the output when both go to one pipe
    if failed:
        raise SystemExit(build_failure_message("".join(output)))


def _discard_foreign_build_dir(build_dir):
    """A build directory copied along with the source tree (as older pip versions
    do) names another source directory, which CMake refuses: start afresh."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), errors="replace") as cache:
            home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read(), re.MULTILINE)
    except FileNotFoundError:
        return
    if home is None or os.path.realpath(home.group(1)) != os.path.realpath(ROOT):
        shutil.rmtree(build_dir)


def build_extension(build_dir=BUILD_DIR):
    """Builds the module as scripts/build.sh does, without the C++ tests and
    benchmarks, and returns its path. The build directory is reused."""
    _discard_foreign_build_dir(build_dir)
    # Headers of CPython 3.12 are preferred; the interpreter running this backend is the last resort.
    _run(["cmake", "-S", ROOT, "-B", build_dir, *CMAKE_OPTIONS, f"-DVELMORA_PYTHON_FALLBACK={sys.executable}"])
    jobs = os.environ.get("VELMORA_JOBS")
    _run(["cmake", "--build", build_dir] + (["-j", jobs] if jobs else []))
    return os.path.join(build_dir, "python", MODULE_FILE)


def version():
    """The version that the module's version() returns, read from its one definition."""
    with open(os.path.join(ROOT, "src", "module", "module_info.h")) as header:
        found = re.search(r'kEngineVersion = "([^"]+)"', header.read())
    if found is None:
        raise SystemExit("error: no kEngineVersion in src/module/module_info.h")
    return found.group(1)


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as pyproject:
        return tomllib.load(pyproject)["project"]


def _base_name():
    """Distribution name and version as file names spell them."""
    return re.sub(r"[-_.]+", "_", _project()["name"]).lower() + "-" + version()


def _tag():
    return PYTHON_ABI_TAG + "-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _metadata_files():
    project = _project()
    metadata = (f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {version()}\n"
                f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n")
    wheel = f"Wheel-Version: 1.0\nGenerator: velmora_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"
    return {"METADATA": metadata, "WHEEL": wheel}


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = _base_name() + ".dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, text in _metadata_files().items():
        with open(os.path.join(metadata_directory, dist_info, name), "w") as file:
            file.write(text)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(build_extension(), "rb") as module:
        entries = [(MODULE_FILE, module.read(), 0o755)]
    dist_info = _base_name() + ".dist-info"
    entries += [(f"{dist_info}/{name}", text.encode(), 0o644) for name, text in _metadata_files().items()]
    record = "".join(f"{path},{_record_hash(data)},{len(data)}\n" for path, data, _ in entries)
    entries.append((f"{dist_info}/RECORD", (record + f"{dist_info}/RECORD,,\n").encode(), 0o644))
    wheel_name = f"{_base_name()}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as wheel:
        for path, data, mode in entries:
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))  # fixed: reproducible wheels
            info.external_attr = (0o100000 | mode) << 16
            wheel.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = _base_name()
    with tarfile.open(os.path.join(sdist_directory, base + ".tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name in SDIST_CONTENTS:
            sdist.add(os.path.join(ROOT, name), f"{base}/{name}",
                      filter=lambda info: None if "__pycache__" in info.name else info)
        pkg_info = _metadata_files()["METADATA"].encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        sdist.addfile(info, io.BytesIO(pkg_info))
    return base + ".tar.gz"
