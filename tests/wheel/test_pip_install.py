"""pip builds the wheel through the project's own build backend, with no package
index; the wheel holds only the module and its metadata, and installs and
imports in fresh virtual environments of CPython 3.12 and 3.13. A failed build
names the package to install.

Builds the wheel once (reusing build-wheel/ of the checkout), so it runs as its
own test step: `python3.12 -m unittest discover -s tests/wheel`."""

import base64
import contextlib
import csv
import hashlib
import io
import os
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zipfile
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "packaging"), os.path.join(ROOT, "scripts")]
import velmora_backend as backend  # noqa: E402
from interpreters import find_python  # noqa: E402

# Offline, no cache, and no PYTHONPATH that could put a build's module in front of the installed one.
PIP_ENV = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"} | {
    "PIP_NO_INDEX": "1",
    "PIP_NO_CACHE_DIR": "1",
    "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    "PIP_NO_INPUT": "1",
}

# Run isolated (-I) in an installed environment, from outside the source tree.
IMPORT_CHECK = """
import ast, importlib.metadata, sys
import _velmora_native_engine as engine
assert engine.__file__.startswith(sys.prefix + "/"), engine.__file__
assert engine.self_test() is True
installed = importlib.metadata.version("velmora-native-engine")
assert installed == engine.version(), (installed, engine.version())
source = "def f(a, *b, k=1):\\n    return {x: [y async for y in b] for x in a if x}\\n"
native, reference = (ast.dump(tree, include_attributes=True) for tree in (engine.parse_module(source), ast.parse(source)))
assert native == reference, native
print(engine.__file__)
"""


def run(command, cwd=ROOT, env=None):
    result = subprocess.run(command, cwd=cwd, env=env or PIP_ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{result.stdout}")
    return result.stdout


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


class PipWheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pythons = {version: find_python(version) for version in ("3.12", "3.13")}
        missing = [version for version, python in cls.pythons.items() if not python]
        if missing:
            raise AssertionError(f"no CPython {', '.join(missing)} found")
        cls.tmp = cls.enterClassContext(tempfile.TemporaryDirectory())
        dist = os.path.join(cls.tmp, "dist")
        run([cls.pythons["3.12"], "-m", "pip", "wheel", ".", "--no-deps", "-w", dist])
        (name,) = os.listdir(dist)
        cls.wheel = os.path.join(dist, name)

    def venv(self, version):
        """A fresh virtual environment of that CPython (pip comes from ensurepip, offline)."""
        directory = tempfile.mkdtemp(prefix=f"venv{version}-", dir=self.tmp)
        run([self.pythons[version], "-m", "venv", directory])
        return os.path.join(directory, "bin", "python")

    def check_import(self, python):
        """Imports the installed module from outside the source tree; returns its path."""
        return run([python, "-I", "-c", IMPORT_CHECK], cwd=self.tmp).strip()

    def test_wheel_holds_only_the_module_and_its_metadata(self):
        version = backend.version()
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertEqual(os.path.basename(self.wheel),
                         f"velmora_native_engine-{version}-cp312-abi3-{platform}.whl")
        dist_info = f"velmora_native_engine-{version}.dist-info"
        with zipfile.ZipFile(self.wheel) as wheel:
            self.assertEqual(sorted(wheel.namelist()), sorted([
                "_velmora_native_engine.abi3.so",
                f"{dist_info}/METADATA", f"{dist_info}/WHEEL", f"{dist_info}/RECORD"]))
            metadata = wheel.read(f"{dist_info}/METADATA").decode().splitlines()
            for line in ("Name: velmora-native-engine", f"Version: {version}", "Requires-Python: >=3.12"):
                self.assertIn(line, metadata)
            self.assertIn(f"Tag: cp312-abi3-{platform}", wheel.read(f"{dist_info}/WHEEL").decode().splitlines())
            self.assertIn("Root-Is-Purelib: false", wheel.read(f"{dist_info}/WHEEL").decode().splitlines())
            record = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
            self.assertEqual(sorted(row[0] for row in record), sorted(wheel.namelist()))
            for path, digest, size in record:
                with self.subTest(path=path):
                    if path.endswith("/RECORD"):
                        self.assertEqual((digest, size), ("", ""))
                    else:
                        data = wheel.read(path)
                        self.assertEqual((digest, size), (record_hash(data), str(len(data))))
            self.assertTrue(wheel.getinfo("_velmora_native_engine.abi3.so").external_attr >> 16 & 0o111)

    def test_wheel_installs_and_imports_under_each_python(self):
        for version in self.pythons:
            with self.subTest(python=version):
                python = self.venv(version)
                run([python, "-m", "pip", "install", self.wheel])
                self.assertIn("site-packages", self.check_import(python))

    def test_pip_install_from_the_checkout_under_3_13(self):
        # The backend then runs under 3.13; the module still comes from the 3.12 headers and the same build.
        python = self.venv("3.13")
        run([python, "-m", "pip", "install", "."])
        with open(self.check_import(python), "rb") as installed, zipfile.ZipFile(self.wheel) as wheel:
            self.assertEqual(installed.read(), wheel.read("_velmora_native_engine.abi3.so"))


class BuildFailure(unittest.TestCase):
    def test_message_names_the_missing_package(self):
        # Excerpts of what CMake and the compiler print when a package is missing.
        cases = [
            ("cmake: command not found", "cmake"),
            ('CMake Error: CMake was unable to find a build program corresponding to "Ninja".  '
             "CMAKE_MAKE_PROGRAM is not set.\nCMake Error: CMAKE_CXX_COMPILER not set, after EnableLanguage",
             "ninja-build"),
            ("CMake Error at CMakeLists.txt:2 (project):\n  No CMAKE_CXX_COMPILER could be found.", "g++"),
            ("-- Checking for module 'icu-uc'\n--   Package 'icu-uc', required by 'virtual:world', not found",
             "libicu-dev"),
            ("src/pyparse/x.cpp:3:10: fatal error: unicode/uchar.h: No such file or directory", "libicu-dev"),
            ("Could NOT find OpenSSL, try to set the path to OpenSSL root folder in the\n"
             "  system variable OPENSSL_ROOT_DIR (missing: Crypto)", "libssl-dev"),
            ('Could not find a package configuration file provided by "fmt" with any of\n'
             "  the following names:", "libfmt-dev"),
            ("Could NOT find PkgConfig (missing: PKG_CONFIG_EXECUTABLE)", "pkg-config"),
            ("No CPython >= 3.12 with development headers found; set VELMORA_PYTHON", "python3.12-dev"),
        ]
        for output, package in cases:
            with self.subTest(package=package):
                message = backend.build_failure_message("-- Configuring\n" + output + "\n-- Configuring incomplete")
                self.assertIn(f"install the Debian package {package}", message)
        self.assertIn("libicu-dev libssl-dev", backend.build_failure_message("ld: something else went wrong"))

    def test_failed_build_ends_with_the_package_to_install(self):
        empty_dir = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty_dir)
        for environment, package in [({"CXX": "/nonexistent/c++"}, "g++"), ({"PATH": empty_dir}, "cmake")]:
            with self.subTest(package=package), tempfile.TemporaryDirectory() as build_dir, \
                    mock.patch.dict(os.environ, environment), contextlib.redirect_stdout(io.StringIO()):
                with self.assertRaises(SystemExit) as failure:
                    backend.build_extension(build_dir)
                self.assertIn(f"install the Debian package {package},", str(failure.exception))

    def test_build_directory_of_another_checkout_is_discarded(self):
        for home, kept in [("/elsewhere/checkout", False), (backend.ROOT, True)]:
            with self.subTest(home=home), tempfile.TemporaryDirectory() as tmp:
                build_dir = os.path.join(tmp, "build")
                os.mkdir(build_dir)
                with open(os.path.join(build_dir, "CMakeCache.txt"), "w") as cache:
                    cache.write(f"CMAKE_BUILD_TYPE:STRING=Release\nCMAKE_HOME_DIRECTORY:INTERNAL={home}\n")
                backend._discard_foreign_build_dir(build_dir)
                self.assertEqual(os.path.isdir(build_dir), kept)


if __name__ == "__main__":
    unittest.main()
