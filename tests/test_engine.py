"""Engines: owner ids, snapshots, closing, owner comparison, borrows."""

import os
import subprocess
import sys
import textwrap
import unittest

import _velmora_native_engine as native

EMPTY_BUNDLE = {"schema_version": 1, "surfaces": [], "operations": [], "patterns": [],
                "compatibility_rules": [], "bundle_key": "k", "bundle_signature": "s"}


def owner_id(engine):
    return engine.snapshot()["owner_id"]


class OwnerIdTest(unittest.TestCase):
    def test_fresh_process_sequence(self):
        # Owner ids are process-wide: check the first values in a fresh interpreter.
        script = textwrap.dedent("""
            import _velmora_native_engine as n
            ids = [n.engine_snapshot(n.engine_create())["owner_id"]]
            ids.append(n.engine_snapshot(n.engine_create({"ignored": 1}))["owner_id"])
            n.self_test()
            try:
                n.engine_create([])
            except ValueError:
                pass
            ids.append(n.engine_snapshot(n.engine_create(None))["owner_id"])
            print(ids)
        """)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=dict(os.environ), check=True)
        self.assertEqual(result.stdout.strip(), "[1, 2, 4]")

    def test_self_test_consumes_one_id(self):
        first = owner_id(native.engine_create())
        self.assertIs(native.self_test(), True)
        self.assertEqual(owner_id(native.engine_create()), first + 2)


class EngineCreateTest(unittest.TestCase):
    def test_new_engine(self):
        e = native.engine_create()
        self.assertIsInstance(e, native.EngineHandle)
        snapshot = native.engine_snapshot(e)
        self.assertEqual(list(snapshot), ["engine_epoch", "owner_id", "kind", "index", "generation", "closed",
                                          "surface_bundle_registered", "surface_count", "operation_count",
                                          "pattern_count"])
        self.assertEqual({k: v for k, v in snapshot.items() if k != "owner_id"}, {
            "engine_epoch": 1, "kind": "engine", "index": 0, "generation": 0, "closed": False,
            "surface_bundle_registered": False, "surface_count": 0, "operation_count": 0, "pattern_count": 0})
        self.assertEqual((e.engine_epoch, e.kind, e.generation, e.closed), (1, "engine", 0, False))
        self.assertEqual(e.snapshot(), snapshot)
        self.assertIsNot(e.snapshot(), e.snapshot())

    def test_request_dicts_are_accepted_unread(self):
        class Sub(dict):
            def __getitem__(self, key):
                raise AssertionError("the request must not be read")
        request = Sub(anything=1)
        for value in ({}, {"owner_id": 99}, request):
            self.assertNotEqual(owner_id(native.engine_create(value)), 99)
        self.assertEqual(native.engine_create(request=None).kind, "engine")
        before = sys.getrefcount(request)
        for _ in range(3):
            native.engine_create(request)
            native.engine_create(request=request)
        self.assertEqual(sys.getrefcount(request), before, "the borrowed request keeps its references")

    def test_refused_request_takes_no_owner_id(self):
        before = owner_id(native.engine_create())
        for value in ([], 5, "x"):
            with self.subTest(value=value), self.assertRaises(ValueError) as caught:
                native.engine_create(value)
            self.assertIs(type(caught.exception), ValueError)
            self.assertEqual(str(caught.exception),
                             "native schema error: engine_create request must be a dict or None")
        self.assertEqual(owner_id(native.engine_create()), before + 1)


class EngineCloseTest(unittest.TestCase):
    def test_close(self):
        e = native.engine_create()
        self.assertIsNone(native.engine_close(e))
        with self.assertRaises(RuntimeError) as caught:
            native.engine_snapshot(e)
        self.assertEqual(str(caught.exception), "native stale handle: engine handle is already closed")
        snapshot = e.snapshot()
        self.assertEqual((snapshot["closed"], snapshot["generation"]), (True, 1))
        self.assertEqual((e.closed, e.generation), (True, 1))
        with self.assertRaisesRegex(RuntimeError, "^native stale handle: engine handle is already closed$"):
            native.engine_close(e)
        self.assertEqual(e.generation, 1)

    def test_wrong_arguments(self):
        with self.assertRaises(TypeError) as caught:
            native.engine_close(5)
        self.assertEqual(str(caught.exception), "'int' object is not an instance of 'EngineHandle'")
        self.assertEqual(caught.exception.__notes__, ["while processing 'handle'"])
        with self.assertRaises(TypeError) as caught:
            native.engine_close(None)
        self.assertEqual(str(caught.exception), "'None' is not an instance of 'EngineHandle'")


class SameOwnerTest(unittest.TestCase):
    def test_same_owner(self):
        a, b = native.engine_create(), native.engine_create()
        self.assertIs(native.engine_assert_same_owner(a, a), True)
        with self.assertRaisesRegex(RuntimeError, "^native stale handle: handle belongs to another native engine$"):
            native.engine_assert_same_owner(a, b)
        native.engine_close(b)
        for left, right in ((a, b), (b, a), (b, b)):
            with self.assertRaisesRegex(RuntimeError, "engine handle is already closed"):
                native.engine_assert_same_owner(left, right)

    def test_argument_notes_name_the_parameter(self):
        e = native.engine_create()
        for args, name in (((1, e), "left"), ((e, 1), "right"), ((1, 2), "left")):
            with self.subTest(args=args), self.assertRaises(TypeError) as caught:
                native.engine_assert_same_owner(*args)
            self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])


class EngineBorrowTest(unittest.TestCase):
    def test_reentrant_calls_meet_the_exclusive_borrow(self):
        e = native.engine_create()
        seen = []
        def surfaces():
            for call in (lambda: e.kind, e.snapshot, lambda: native.engine_snapshot(e),
                         lambda: native.engine_close(e), lambda: native.surface_bundle_snapshot(e),
                         lambda: native.register_surface_bundle(e, EMPTY_BUNDLE)):
                try:
                    call()
                    seen.append("ran")
                except RuntimeError as error:
                    seen.append((str(error), getattr(error, "__notes__", None)))
            yield {"surface_key": "s", "version": 1, "summary": ""}
        native.register_surface_bundle(e, dict(EMPTY_BUNDLE, surfaces=surfaces()))
        self.assertEqual(seen, [
            ("Already mutably borrowed", None),
            ("Already mutably borrowed", None),
            ("Already mutably borrowed", ["while processing 'handle'"]),
            ("Already borrowed", ["while processing 'handle'"]),
            ("Already mutably borrowed", ["while processing 'engine'"]),
            ("Already borrowed", ["while processing 'engine'"]),
        ])
        self.assertFalse(e.closed)
        self.assertEqual(native.engine_snapshot(e)["surface_count"], 1)

    def test_dict_subclass_key_calling_back_meets_the_borrow(self):
        e = native.engine_create()
        seen = []
        class Key(str):
            def __hash__(self):
                return hash("schema_version")
            def __eq__(self, other):
                try:
                    native.engine_snapshot(e)
                except RuntimeError as error:
                    seen.append(str(error))
                return False
        class Bundle(dict):
            pass
        bundle = Bundle({Key("other"): 1})  # probed before the real key
        bundle.update(EMPTY_BUNDLE)
        native.register_surface_bundle(e, bundle)
        # How often the dict compares keys during one lookup differs between versions.
        self.assertTrue(seen)
        self.assertEqual(set(seen), {"Already mutably borrowed"})
        self.assertTrue(native.engine_snapshot(e)["surface_bundle_registered"])

    def test_borrow_released_after_failures(self):
        e = native.engine_create()
        def failing():
            raise KeyError("stop")
            yield
        with self.assertRaises(KeyError):
            native.register_surface_bundle(e, dict(EMPTY_BUNDLE, surfaces=failing()))
        native.engine_close(e)  # needs the exclusive borrow
        self.assertTrue(e.closed)

    def test_snapshot_counts_registered_bundle(self):
        e = native.engine_create()
        bundle = dict(EMPTY_BUNDLE,
                      surfaces=[{"surface_key": k, "version": 1, "summary": ""} for k in "ab"],
                      operations=[{"operation_key": "o", "version": 1, "summary": ""}],
                      patterns=[{"pattern_key": p, "template_key": "t", "version": 1, "surface_key": "a",
                                 "operation_key": "o", "summary": "", "enabled": True, "diagnostic_only": False}
                                for p in "xyz"])
        native.register_surface_bundle(e, bundle)
        snapshot = native.engine_snapshot(e)
        self.assertEqual((snapshot["surface_bundle_registered"], snapshot["surface_count"],
                          snapshot["operation_count"], snapshot["pattern_count"]), (True, 2, 1, 3))


if __name__ == "__main__":
    unittest.main()
