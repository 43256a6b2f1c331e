"""The binding layer: argument binding, parameter kinds, classes and borrows,
error conversion, dict readers and writers, the quoted form.

Most cases go through `_velmora_binding_probe`, a test-only module built
beside the engine that exposes the layer's pieces directly; the argument
errors are also checked on real engine functions.
"""

import importlib.util
import inspect
import itertools
import operator
import pathlib
import signal
import sys
import types
import unittest

import _velmora_native_engine as native
from support import Alarm, alarm_after


def _load_probe():
    folder = pathlib.Path(native.__file__).resolve().parent.parent / "binding-probe"
    matches = sorted(folder.glob("_velmora_binding_probe*.so"))
    if not matches:
        return None
    spec = importlib.util.spec_from_file_location("_velmora_binding_probe", matches[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


probe = _load_probe()
needs_probe = unittest.skipIf(probe is None, "binding probe module not built")


class Index:
    """An object converted through __index__, optionally running `action` first."""

    def __init__(self, value, action=None):
        self.value = value
        self.action = action

    def __index__(self):
        if self.action:
            self.action()
        return self.value


def raiser(exception):
    def action():
        raise exception
    return action


class ArgumentMatchingTest(unittest.TestCase):
    def assert_type_error(self, call, message):
        with self.assertRaises(TypeError) as caught:
            call()
        self.assertEqual(str(caught.exception), message)
        self.assertFalse(hasattr(caught.exception, "__notes__"), "matching errors carry no note")

    def test_matching_errors_on_engine_functions(self):
        e = native.engine_create()
        cases = [
            (lambda: native.engine_snapshot(),
             "engine_snapshot() missing 1 required positional argument: 'handle'"),
            (lambda: native.engine_assert_same_owner(),
             "engine_assert_same_owner() missing 2 required positional arguments: 'left' and 'right'"),
            (lambda: native.engine_assert_same_owner(right=e),
             "engine_assert_same_owner() missing 1 required positional argument: 'left'"),
            (lambda: native.engine_close(e, e),
             "engine_close() takes 1 positional arguments but 2 were given"),
            (lambda: native.engine_create(None, None),
             "engine_create() takes from 0 to 1 positional arguments but 2 were given"),
            (lambda: native.engine_create(requests={}),
             "engine_create() got an unexpected keyword argument 'requests'"),
            (lambda: native.engine_close(e, handle=e),
             "engine_close() got multiple values for argument 'handle'"),
            (lambda: native.register_surface_bundle(e, {}, 3),
             "register_surface_bundle() takes 2 positional arguments but 3 were given"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                self.assert_type_error(call, message)

    @needs_probe
    def test_matching_errors_on_probe(self):
        p = probe.make_probe(1, "x")
        cases = [
            (lambda: probe.convert_all(),
             "convert_all() missing 4 required positional arguments: 'text', 'u64', 'u32', and 'i64'"),
            (lambda: probe.convert_all("t", 1, 2, 3, None, None, "p", 1, 9),
             "convert_all() takes from 4 to 8 positional arguments but 9 were given"),
            (lambda: probe.make_probe(1),
             "make_probe() missing 1 required positional argument: 'label'"),
            (lambda: probe.make_probe(1, "a", 2),
             "make_probe() takes 2 positional arguments but 3 were given"),
            (lambda: probe.make_probe(1, "a", **{"é": 1}),
             "make_probe() got an unexpected keyword argument 'é'"),
            (lambda: p.describe("a", "b"),
             "Probe.describe() takes from 0 to 1 positional arguments but 2 were given"),
            (lambda: p.describe(suffix="a", other=1),
             "Probe.describe() got an unexpected keyword argument 'other'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                self.assert_type_error(call, message)

    def test_no_argument_functions_use_the_interpreter_check(self):
        for name in ("version", "capabilities", "self_test"):
            with self.subTest(name=name), self.assertRaises(TypeError) as caught:
                getattr(native, name)(1)
            self.assertIn("takes no arguments", str(caught.exception))

    def test_keyword_and_positional_calls_are_equivalent(self):
        a, b = native.engine_create(), native.engine_create()
        native.engine_close(b)
        # left is checked first: b (closed) is passed as left by keyword.
        with self.assertRaisesRegex(RuntimeError, "engine handle is already closed"):
            native.engine_assert_same_owner(right=a, left=b)
        self.assertTrue(native.engine_assert_same_owner(right=a, left=a))


@needs_probe
class ParameterKindTest(unittest.TestCase):
    def test_defaults_and_conversions(self):
        result = probe.convert_all("t", True, 4294967295, -(2**63))
        self.assertEqual(result, ("t", 1, 4294967295, -(2**63), None, None, "native", 1))
        class Text(str):
            pass
        result = probe.convert_all(Text("é"), Index(2**64 - 1), Index(5), Index(-3), "f", 0, "fix_missing", 0)
        self.assertEqual(result, ("é", 2**64 - 1, 5, -3, "f", 0, "fix_missing", 0))
        by_keyword = probe.convert_all(line=7, i64=1, u32=2, u64=3, text="x", optional_text=None)
        self.assertEqual(by_keyword, ("x", 3, 2, 1, None, None, "native", 7))

    def test_conversion_failures_carry_the_parameter_note(self):
        good = ["t", 1, 1, 1]
        cases = [
            (0, 5, TypeError, "'int' object is not an instance of 'str'", "text"),
            (0, None, TypeError, "'None' is not an instance of 'str'", "text"),
            (0, "\ud800", UnicodeEncodeError, None, "text"),
            (1, -1, OverflowError, None, "u64"),
            (1, 2**64, OverflowError, None, "u64"),
            (1, 1.0, TypeError, None, "u64"),
            (1, None, TypeError, None, "u64"),
            (2, 2**32, OverflowError, "number too large to fit in target type", "u32"),
            (3, 2**63, OverflowError, None, "i64"),
            (3, "1", TypeError, None, "i64"),
        ]
        for position, value, error, message, name in cases:
            args = list(good)
            args[position] = value
            with self.subTest(name=name, value=value), self.assertRaises(error) as caught:
                probe.convert_all(*args)
            if message is not None:
                self.assertEqual(str(caught.exception), message)
            self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])

    def test_text_default_refuses_none(self):
        with self.assertRaises(TypeError) as caught:
            probe.convert_all("t", 1, 1, 1, policy=None)
        self.assertEqual(str(caught.exception), "'None' is not an instance of 'str'")

    def test_dict_kind(self):
        class Sub(dict):
            pass
        self.assertEqual(probe.dict_argument(Sub(a=1)), 1)
        with self.assertRaises(TypeError) as caught:
            probe.dict_argument([])
        self.assertEqual(str(caught.exception), "'list' object is not an instance of 'dict'")
        self.assertEqual(caught.exception.__notes__, ["while processing 'mapping'"])

    def test_optional_handle(self):
        p = probe.make_probe(1, "label")
        self.assertIsNone(probe.optional_probe())
        self.assertIsNone(probe.optional_probe(None))
        self.assertEqual(probe.optional_probe(p), "label")
        with self.assertRaises(TypeError) as caught:
            probe.optional_probe(native.engine_create())
        self.assertEqual(str(caught.exception), "'EngineHandle' object is not an instance of 'Probe'")
        self.assertEqual(caught.exception.__notes__, ["while processing 'probe'"])

    def test_exception_in_index_passes_through_with_note(self):
        for exception in (ValueError("mine"), KeyboardInterrupt()):
            with self.subTest(exception=type(exception)), self.assertRaises(type(exception)) as caught:
                probe.convert_all("t", Index(1, raiser(exception)), 1, 1)
            self.assertIs(caught.exception, exception)
            self.assertEqual(caught.exception.__notes__, ["while processing 'u64'"])


@needs_probe
class ClassMachineryTest(unittest.TestCase):
    def test_no_constructor(self):
        # Classes of the layer always belong to the engine's module.
        for cls, qualified in ((probe.Probe, "_velmora_native_engine.Probe"),
                               (native.EngineHandle, "_velmora_native_engine.EngineHandle")):
            with self.subTest(cls=cls), self.assertRaises(TypeError) as caught:
                cls()
            self.assertEqual(str(caught.exception), f"cannot create '{qualified}' instances")

    def test_getters_methods_repr(self):
        p = probe.make_probe(3, 'a"b\n')
        self.assertEqual((p.value, p.label, p.total(), p.describe(), p.describe("?")),
                         (3, 'a"b\n', 3, 'a"b\n!', 'a"b\n?'))
        self.assertEqual(repr(p), 'Probe(label="a\\"b\\n")')
        with self.assertRaises(AttributeError):
            p.value = 4
        self.assertEqual(probe.Probe.describe.__text_signature__, '($self, suffix="!")')
        self.assertEqual(probe.Probe.total.__text_signature__, "($self)")
        self.assertEqual(str(inspect.signature(p.describe)), "(suffix='!')")
        self.assertEqual(probe.Probe.__module__, "_velmora_native_engine")

    def test_function_records(self):
        self.assertEqual(native.engine_create.__text_signature__, "(request=None)")
        self.assertIsNone(native.engine_create.__doc__)
        self.assertEqual(probe.convert_all.__text_signature__,
                         '(text, u64, u32, i64, optional_text=None, optional_u64=None, policy="native", line=1)')

    def test_class_objects_are_shared_by_module_objects(self):
        spec = importlib.util.spec_from_file_location(native.__name__, native.__file__)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        self.assertIsNot(second, native)
        self.assertIs(second.EngineHandle, native.EngineHandle)
        self.assertIsNot(second.engine_create, native.engine_create)
        self.assertIs(second.engine_create.__self__, second)
        self.assertEqual(second.__all__, native.__all__)
        self.assertIsInstance(second.engine_create(), native.EngineHandle)


@needs_probe
class BorrowTest(unittest.TestCase):
    def assert_busy(self, call, message, note=None):
        with self.assertRaises(RuntimeError) as caught:
            call()
        self.assertEqual(str(caught.exception), message)
        if note:
            self.assertEqual(caught.exception.__notes__, [f"while processing '{note}'"])

    def test_conflicts_fail_at_once(self):
        p = probe.make_probe(1, "x")
        self.assertEqual(probe.with_shared(p, lambda: p.value), 1)
        self.assertEqual(probe.with_shared(p, lambda: probe.with_shared(p, p.total)), 1)
        self.assert_busy(lambda: probe.with_exclusive(p, lambda: p.value), "Already mutably borrowed")
        self.assert_busy(lambda: probe.with_exclusive(p, p.total), "Already mutably borrowed")
        self.assert_busy(lambda: probe.with_exclusive(p, lambda: repr(p)), "Already mutably borrowed")
        self.assert_busy(lambda: probe.with_exclusive(p, lambda: probe.with_shared(p, int)),
                         "Already mutably borrowed", note="probe")
        self.assert_busy(lambda: probe.with_shared(p, lambda: probe.mutate(p, 2)),
                         "Already borrowed", note="probe")
        # Every borrow was released on the error paths.
        probe.mutate(p, 5)
        self.assertEqual(p.value, 5)

    def test_reentrant_index_meets_the_borrow(self):
        p = probe.make_probe(1, "x")
        with self.assertRaises(RuntimeError) as caught:
            probe.exclusive_then_index(p, Index(3, p.total))
        self.assertEqual(str(caught.exception), "Already mutably borrowed")
        self.assertEqual(caught.exception.__notes__, ["while processing 'index'"])
        self.assertEqual(probe.exclusive_then_index(p, Index(3)), 3)

    def test_engine_reentrancy_through_index_of_a_bundle_version(self):
        e = native.engine_create()
        seen = []
        def peek():
            for call in (lambda: e.closed, e.snapshot, lambda: native.engine_snapshot(e)):
                try:
                    call()
                except RuntimeError as error:
                    seen.append(str(error))
        bundle = {"schema_version": Index(1, peek), "surfaces": [], "operations": [], "patterns": [],
                  "compatibility_rules": [], "bundle_key": "k", "bundle_signature": "s"}
        native.register_surface_bundle(e, bundle)
        self.assertEqual(seen, ["Already mutably borrowed"] * 3)
        self.assertTrue(native.engine_snapshot(e)["surface_bundle_registered"])


@needs_probe
class ErrorConversionTest(unittest.TestCase):
    def test_error_kinds(self):
        with self.assertRaises(ValueError) as caught:
            probe.fail("schema")
        self.assertIs(type(caught.exception), ValueError)
        self.assertEqual(caught.exception.args, ("native schema error: bad `input`",))
        with self.assertRaises(RuntimeError) as caught:
            probe.fail("stale")
        self.assertIs(type(caught.exception), RuntimeError)
        self.assertEqual(str(caught.exception), "native stale handle: engine handle is already closed")
        self.assertRaises(MemoryError, probe.fail, "memory")
        with self.assertRaisesRegex(LookupError, "set by python"):
            probe.fail("python")

    def test_internal_fault_escapes_except_exception(self):
        for kind in ("fault", "fault_without_text", "unknown"):
            with self.subTest(kind=kind):
                try:
                    try:
                        probe.fail(kind)
                    except Exception:  # noqa: BLE001 - must not catch the fault
                        self.fail("an internal fault was caught as Exception")
                except BaseException as fault:  # noqa: BLE001
                    self.assertEqual(type(fault).__bases__, (BaseException,))
                    self.assertTrue(str(fault))
                    if kind == "fault":
                        self.assertEqual(str(fault), "broken invariant")

    def test_failed_object_creation_propagates_the_interpreter_error(self):
        with self.assertRaises(UnicodeDecodeError):
            probe.fail("creation")


@needs_probe
class DictReaderTest(unittest.TestCase):
    def assert_refused(self, reader, mapping, key, message):
        with self.assertRaises(ValueError) as caught:
            probe.read(reader, mapping, key)
        self.assertEqual(str(caught.exception), "native schema error: " + message)
        self.assertIsNone(caught.exception.__cause__)

    def test_scalar_readers(self):
        accepted = [
            ("string", "", ""), ("string", "é", "é"),
            ("u64", True, 1), ("u64", False, 0), ("u64", 2**64 - 1, 2**64 - 1), ("u64", Index(4), 4),
            ("u32", 4294967295, 4294967295),
            ("i64", -(2**63), -(2**63)), ("i64", Index(-2), -2),
            ("bool", True, True), ("bool", False, False),
            ("required", None, None),
        ]
        for reader, value, expected in accepted:
            with self.subTest(reader=reader, value=value):
                self.assertEqual(probe.read(reader, {"k": value}, "k"), expected)
        refused = [
            ("string", None, "k must be a string"), ("string", 1, "k must be a string"),
            ("string", "\udc80", "k must be a string"),
            ("u64", 1.0, "k must be an unsigned integer"), ("u64", -1, "k must be an unsigned integer"),
            ("u64", 2**64, "k must be an unsigned integer"), ("u64", "1", "k must be an unsigned integer"),
            ("u64", None, "k must be an unsigned integer"),
            ("u32", 4294967296, "k must be an unsigned integer"),
            ("i64", 2**63, "k must be an integer"), ("i64", 1.5, "k must be an integer"),
            ("bool", 1, "k must be a bool"), ("bool", None, "k must be a bool"),
            ("dict", [], "k must be a dict"),
        ]
        for reader, value, message in refused:
            with self.subTest(reader=reader, value=value):
                self.assert_refused(reader, {"k": value}, "k", message)

    def test_missing_fields(self):
        class WithMissing(dict):
            def __missing__(self, key):
                return 1
            def get(self, key, default=None):
                return 1
            def __getitem__(self, key):
                return 1
        for reader in ("required", "string", "u64", "u32", "i64", "bool", "dict", "dict_list",
                       "string_list", "field_expectations", "handle"):
            with self.subTest(reader=reader):
                self.assert_refused(reader, WithMissing(other=1), "k", "missing field: k")
        self.assert_refused("optional_name", {}, "name", "missing field: name")

    def test_optional_name(self):
        self.assertIsNone(probe.read("optional_name", {"name": None}, "name"))
        self.assertEqual(probe.read("optional_name", {"name": "n"}, "name"), "n")
        self.assert_refused("optional_name", {"name": 3}, "name", "name must be a string or None")

    def test_dict_reader_returns_the_same_object(self):
        class Sub(dict):
            pass
        inner = Sub()
        self.assertIs(probe.read("dict", {"k": inner}, "k"), inner)

    def test_list_readers(self):
        a, b = {"a": 1}, {}
        self.assertEqual(probe.read("dict_list", {"k": (a, b)}, "k"), [a, b])
        self.assertIs(probe.read("dict_list", {"k": [a]}, "k")[0], a)
        self.assertEqual(probe.read("dict_list", {"k": ""}, "k"), [])
        self.assertEqual(probe.read("dict_list", {"k": {}}, "k"), [])
        self.assertEqual(probe.read("dict_list", {"k": (d for d in [a])}, "k"), [a])
        self.assert_refused("dict_list", {"k": "x"}, "k", "k entries must be dicts")
        self.assertEqual(probe.read("string_list", {"k": "abc"}, "k"), ["a", "b", "c"])
        self.assertEqual(probe.read("string_list", {"k": {"x": 1}}, "k"), ["x"])
        self.assert_refused("string_list", {"k": ["a", None]}, "k", "k entries must be strings")
        for reader in ("dict_list", "string_list", "field_expectations"):
            with self.subTest(reader=reader), self.assertRaises(TypeError):
                probe.read(reader, {"k": None}, "k")

    def test_refused_item_ends_the_iteration(self):
        taken = []
        def items():
            for item in ("a", 1, "c"):
                taken.append(item)
                yield item
        self.assert_refused("string_list", {"k": items()}, "k", "k entries must be strings")
        self.assertEqual(taken, ["a", 1])

    def test_iteration_errors_pass_through_and_release_items(self):
        good = {"good": 1}
        before = sys.getrefcount(good)
        def items():
            yield good
            raise LookupError("from the generator")
        with self.assertRaisesRegex(LookupError, "from the generator"):
            probe.read("dict_list", {"k": items()}, "k")
        self.assertEqual(sys.getrefcount(good), before)

    def test_lookup_errors_pass_through(self):
        class Key(str):
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                raise ArithmeticError("from __eq__")
        with self.assertRaisesRegex(ArithmeticError, "from __eq__"):
            probe.read("string", {Key("z"): "v"}, "k")

    def test_index_exceptions(self):
        # An Exception becomes the reader's refusal; KeyboardInterrupt and SystemExit pass.
        self.assert_refused("u64", {"k": Index(1, raiser(ValueError("x")))}, "k", "k must be an unsigned integer")
        self.assert_refused("i64", {"k": Index(1, raiser(RuntimeError("x")))}, "k", "k must be an integer")
        for exception in (KeyboardInterrupt(), SystemExit(3)):
            with self.subTest(exception=type(exception)), self.assertRaises(type(exception)):
                probe.read("u64", {"k": Index(1, raiser(exception))}, "k")

    def test_value_survives_a_dict_mutated_by_its_own_index(self):
        mapping = {}
        mapping["k"] = Index(7, mapping.clear)
        self.assertEqual(probe.read("u64", mapping, "k"), 7)
        self.assertEqual(mapping, {})

    def test_field_expectations(self):
        value = [{"field_name": "f", "expected_value": "v", "extra": 1}]
        self.assertEqual(probe.read("field_expectations", {"k": value}, "k"), [("f", "v")])
        cases = [
            ([1], "k entries must be dicts"),
            ([{"expected_value": "v"}], "missing field: field_name"),
            ([{"field_name": 1, "expected_value": "v"}], "field_name must be a string"),
            ([{"field_name": "f"}], "missing field: expected_value"),
            ([{"field_name": "f", "expected_value": None}], "expected_value must be a string"),
        ]
        for value, message in cases:
            with self.subTest(message=message):
                self.assert_refused("field_expectations", {"k": value}, "k", message)

    def test_handle_in_dict(self):
        p = probe.make_probe(1, "stored")
        self.assertEqual(probe.read("handle", {"k": p}, "k"), "stored")
        self.assert_refused("handle", {"k": None}, "k", "k must be a probe")
        self.assert_refused("handle", {"k": native.engine_create()}, "k", "k must be a probe")

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_endless_iterable_can_be_interrupted(self):
        with alarm_after(0.05):
            # Bounded so that a missing signal check ends in a failure, not a hang.
            items = itertools.repeat({}, 50_000_000)
            with self.assertRaises(Alarm):
                probe.read("dict_list", {"k": items}, "k")
            self.assertGreater(operator.length_hint(items), 0, "the read ran to the end")


@needs_probe
class DictWriterTest(unittest.TestCase):
    def test_writers(self):
        written = probe.write_all()
        self.assertEqual(written, {
            "str": "overwritten", "string": "owned", "u64_max": 2**64 - 1,
            "optional_absent": None, "optional_present": 7, "start_line": None, "value_token": 9,
            "order": -5, "schema_version": 1, "bool": True, "f64": 0.5, "zero": 0,
            "str_list": ["a", "b"], "owned_string_list": ["c"], "string_slice_list": ["d", "e"],
            "u64_list": [0, 2**64 - 1], "u32_list": [4294967295], "source_occurrence_handle": None,
        })
        self.assertEqual(list(written)[:3], ["str", "string", "u64_max"])

    def test_call_method_with_arg(self):
        class Builder:
            def add(self, **row):
                return row
        row = {"a": 1, "b": "x"}
        self.assertEqual(probe.call_method_with_arg(Builder(), "add", row), row)
        with self.assertRaises(AttributeError):
            probe.call_method_with_arg(Builder(), "missing", {})
        with self.assertRaises(TypeError):
            probe.call_method_with_arg(Builder(), "add", {1: 2})

    def test_module_add_str(self):
        module = types.ModuleType("fresh")
        probe.module_add_str(module, "NAME", "value")
        self.assertEqual((module.__all__, module.NAME), (["NAME"], "value"))
        probe.module_add_str(module, "OTHER", "v2")
        self.assertEqual(module.__all__, ["NAME", "OTHER"])


@needs_probe
class QuotedFormTest(unittest.TestCase):
    def test_quoted(self):
        cases = [
            ("plain", '"plain"'),
            ('a"b', '"a\\"b"'),
            ("back\\slash", '"back\\\\slash"'),
            ("it's", "\"it's\""),
            ("\t\r\n\0", '"\\t\\r\\n\\0"'),
            ("\x01\x7f", '"\\u{1}\\u{7f}"'),
            ("e\u0301", '"e\\u{301}"'),          # combining acute accent
            ("\u200b", '"\\u{200b}"'),           # zero width space (format)
            ("a\u00a0b", '"a\\u{a0}b"'),         # no-break space (separator)
            ("\u2028", '"\\u{2028}"'),           # line separator
            ("\ue000", '"\\u{e000}"'),           # private use
            ("\U000e0100", '"\\u{e0100}"'),      # variation selector (grapheme extend)
            ("é中😀 ", '"é中😀 "'),
            ("", '""'),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(probe.quoted(text), expected)

    def test_quoted_escapes_anywhere_in_long_plain_runs(self):
        # Plain ASCII is copied a word at a time: put each escaped character at
        # every position of the first few words.
        escapes = {'"': '\\"', "\\": "\\\\", "\x7f": "\\u{7f}", "\x1f": "\\u{1f}", "\n": "\\n", "é": "é"}
        for char, shown in escapes.items():
            for position in range(20):
                text = "a" * position + char + "b" * (19 - position)
                with self.subTest(char=char, position=position):
                    expected = '"' + "a" * position + shown + "b" * (19 - position) + '"'
                    self.assertEqual(probe.quoted(text), expected)

    def test_quoted_list(self):
        self.assertEqual(probe.quoted_list(["b", 'a"']), '["b", "a\\""]')
        self.assertEqual(probe.quoted_list([]), "[]")


if __name__ == "__main__":
    unittest.main()
