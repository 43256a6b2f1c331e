"""register_template_snapshot: reading a structural-inventory snapshot back into
the engine's template store, its refusals, their order, and caller code that runs
while the snapshot is read."""

import copy
import itertools
import unittest

from support import Alarm, alarm_after, engine_with_bundle, native, schema_error

BUNDLE = {
    "schema_version": 1,
    "bundle_key": "tests.bundle",
    "bundle_signature": "tests-signature",
    "surfaces": [],
    "operations": [],
    "patterns": [],
    "compatibility_rules": [],
}
SOURCE = "def f(a__velmora_param_hole__):\n    return velmora_hole(v)\nvelmora_export(x)\n"
U64_MAX = 2**64 - 1


class StoreTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = engine_with_bundle(BUNDLE)
        self.snapshot = native.extract_template_snapshot(self.engine, SOURCE)

    def valid(self):
        return copy.deepcopy(self.snapshot)

    def register(self, snapshot):
        return native.register_template_snapshot(self.engine, snapshot)

    def assert_refused(self, snapshot, error, message=None):
        with self.assertRaises(error) as caught:
            self.register(snapshot)
        if message is not None:
            self.assertEqual(str(caught.exception), message)

    def next_index(self):
        return self.register(self.valid()).index


class RegistrationTest(StoreTestCase):
    def test_round_trip_gives_consecutive_template_handles(self):
        owner = native.engine_snapshot(self.engine)["owner_id"]
        first = self.register(self.snapshot)
        second = self.register(self.snapshot)
        self.assertEqual((first.kind, first.index, second.index), ("template", 0, 1))
        self.assertEqual(list(first.snapshot().items()),
                         [("owner_id", owner), ("kind", "template"), ("index", 0), ("generation", 0)])
        self.assertEqual(self.snapshot, native.extract_template_snapshot(self.engine, SOURCE))

    def test_accepted_shapes(self):
        snapshot = self.valid()
        for key in ("surface_bundle", "occurrences", "edges", "overlays", "materialization", "diagnostics"):
            del snapshot[key]
        snapshot["templates"][0]["template_id"] = 7
        snapshot["templates"][0]["template_key"] = ""
        snapshot["templates"][0]["source_summary"] = ""
        snapshot["locators"][0]["parent_locator_id"] = 99
        snapshot["locators"][1]["parent_locator_id"] = True
        snapshot["records"][0]["record_id"] = (0, 0)
        snapshot["records"][1]["code_owner"] = "ab"
        snapshot["records"][2]["locator_id"] = 12345
        snapshot["locators"] = tuple(snapshot["locators"][:-1])
        snapshot["records"] = (r for r in snapshot["records"])
        self.assertEqual(self.register(snapshot).index, 0)
        empty = self.valid()
        empty["locators"], empty["records"] = [], []
        empty["templates"][0]["record_count"] = 0
        self.assertEqual(self.register(empty).index, 1)

    def test_dict_subclass_storage_is_read_directly(self):
        class Shadow(dict):
            def __getitem__(self, key):
                raise AssertionError("item lookup must not be used")

            def __missing__(self, key):
                return "supplied"

        snapshot = Shadow(self.valid())
        self.assertEqual(self.register(snapshot).index, 0)
        del snapshot["schema"]
        self.assert_refused(snapshot, ValueError, schema_error("missing field: schema"))

    def test_refusals(self):
        def edit(path, value=None, delete=False):
            def apply(snapshot):
                target = snapshot
                for step in path[:-1]:
                    target = target[step]
                if delete:
                    del target[path[-1]]
                else:
                    target[path[-1]] = value
            return apply

        cases = [
            ("schema missing", edit(["schema"], delete=True), "missing field: schema"),
            ("schema not text", edit(["schema"], 1), "schema must be a string"),
            ("schema differs", edit(["schema"], "velmora.structural-inventory.v2"),
             "unsupported template snapshot schema"),
            ("no template", edit(["templates"], []), "template snapshot must contain exactly one template"),
            ("two templates", lambda s: s["templates"].append(dict(s["templates"][0])),
             "template snapshot must contain exactly one template"),
            ("template not a dict", edit(["templates"], [1]), "templates entries must be dicts"),
            ("locator id gap", edit(["locators", 1, "locator_id"], 2),
             "template locators must be ordered by local locator_id"),
            ("locator id not an int", edit(["locators", 0, "locator_id"], "0"),
             "locator_id must be an unsigned integer"),
            ("ast_path not text", edit(["locators", 0, "ast_path"], None), "ast_path must be a string"),
            ("parent missing", edit(["locators", 0, "parent_locator_id"], delete=True),
             "missing field: parent_locator_id"),
            ("parent not an int", edit(["locators", 0, "parent_locator_id"], "x"),
             "parent_locator_id must be an unsigned integer or None"),
            ("parent negative", edit(["locators", 0, "parent_locator_id"], -1),
             "parent_locator_id must be an unsigned integer or None"),
            ("role_key missing", edit(["locators", 2, "role_key"], delete=True), "missing field: role_key"),
            ("record_id too long", edit(["records", 1, "record_id"], [0, 1, 0]),
             "template records must use local record ids [0, template_record_id]"),
            ("record_id wrong template", edit(["records", 1, "record_id"], [1, 1]),
             "template records must use local record ids [0, template_record_id]"),
            ("record_id too short", edit(["records", 0, "record_id"], [0]),
             "template records must use local record ids [0, template_record_id]"),
            ("record_id negative", edit(["records", 0, "record_id"], [0, -1]),
             "record_id entries must be unsigned integers"),
            ("record_id before template_record_id",
             lambda s: s["records"][1].update(record_id=[0, 5], template_record_id=5),
             "template records must use local record ids [0, template_record_id]"),
            ("template_record_id", edit(["records", 1, "template_record_id"], 0),
             "template records must be ordered by template_record_id"),
            ("code_owner missing", edit(["records", 0, "code_owner"], delete=True), "missing field: code_owner"),
            ("code_owner item", edit(["records", 0, "code_owner"], ["f", 1]), "code_owner entries must be strings"),
            ("locator_id of record", edit(["records", 0, "locator_id"], 1.0), "locator_id must be an unsigned integer"),
            ("surface_key missing", edit(["records", 3, "surface_key"], delete=True), "missing field: surface_key"),
            ("record_count", lambda s: s["templates"][0].update(record_count=len(s["records"]) + 1),
             "template record_count does not match records length"),
            ("bad record before record_count",
             lambda s: (s["templates"][0].update(record_count=0), s["records"][2].update(resource_name=3)),
             "resource_name must be a string"),
            ("template_key", edit(["templates", 0, "template_key"], delete=True), "missing field: template_key"),
            ("source_summary", edit(["templates", 0, "source_summary"], b"x"), "source_summary must be a string"),
            ("schema before templates", lambda s: (s.update(schema="x"), s.pop("templates")),
             "unsupported template snapshot schema"),
            ("whole list before its entries",
             lambda s: (s["locators"][0].update(locator_id=9), s["locators"].insert(1, "not a dict")),
             "locators entries must be dicts"),
        ]
        for name, mutate, message in cases:
            with self.subTest(name):
                snapshot = self.valid()
                mutate(snapshot)
                self.assert_refused(snapshot, ValueError, schema_error(message))
        # A failed registration leaves the store as it was.
        self.assertEqual(self.next_index(), 0)

    def test_python_errors_pass_through(self):
        not_iterable = self.valid()
        not_iterable["records"][0]["record_id"] = 0
        self.assert_refused(not_iterable, TypeError)
        no_list = self.valid()
        no_list["templates"] = None
        self.assert_refused(no_list, TypeError)

        class Boom(Exception):
            pass

        def failing():
            yield self.snapshot["records"][0]
            raise Boom()

        raising = self.valid()
        raising["records"] = failing()
        self.assert_refused(raising, Boom)
        self.assertEqual(self.next_index(), 0)

    def test_engine_checks_come_first(self):
        with self.assertRaises(TypeError) as caught:
            native.register_template_snapshot(self.engine, [])
        self.assertEqual(str(caught.exception), "'list' object is not an instance of 'dict'")
        with self.assertRaises(ValueError) as caught:
            native.register_template_snapshot(native.engine_create(), {})
        self.assertEqual(str(caught.exception), schema_error("surface bundle has not been registered"))
        native.engine_close(self.engine)
        with self.assertRaises(RuntimeError) as caught:
            native.register_template_snapshot(self.engine, {})
        self.assertEqual(str(caught.exception), "native stale handle: engine handle is already closed")
        with self.assertRaises(TypeError):
            native.register_template_snapshot(self.engine, None)


class EngineWideLocatorIdsTest(StoreTestCase):
    def test_ids_that_would_wrap_past_the_locator_base_are_refused(self):
        at_limit = self.valid()
        at_limit["locators"][0]["parent_locator_id"] = U64_MAX  # locator_base is still 0
        at_limit["records"][0]["locator_id"] = U64_MAX
        self.assertEqual(self.register(at_limit).index, 0)
        base = len(self.snapshot["locators"])

        fits = self.valid()
        fits["locators"][0]["parent_locator_id"] = U64_MAX - base
        fits["records"][0]["locator_id"] = U64_MAX - base
        self.assertEqual(self.register(fits).index, 1)

        for field, edit in [
            ("parent_locator_id", lambda s: s["locators"][1].update(parent_locator_id=U64_MAX - 2 * base + 1)),
            ("locator_id", lambda s: s["records"][1].update(locator_id=U64_MAX)),
        ]:
            with self.subTest(field):
                snapshot = self.valid()
                edit(snapshot)
                self.assert_refused(snapshot, ValueError,
                                    schema_error(f"{field} overflows the engine-wide locator ids"))
        self.assertEqual(self.next_index(), 2)


class CallerCodeTest(StoreTestCase):
    """Iterables, __index__ and dict subclasses of the caller run while the engine is held."""

    def test_caller_code_cannot_reach_the_held_engine(self):
        seen = []
        calls = [
            lambda: native.engine_snapshot(self.engine),
            lambda: native.extract_template_snapshot(self.engine, "x"),
            lambda: native.register_template_snapshot(self.engine, self.snapshot),
        ]

        def record_id():
            for call in calls:
                try:
                    call()
                except RuntimeError as error:
                    seen.append(str(error))
            yield 0
            yield 0

        snapshot = self.valid()
        snapshot["records"][0]["record_id"] = record_id()
        self.assertEqual(self.register(snapshot).index, 0)
        self.assertEqual(seen, ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"])

    def test_mutation_while_reading_gives_a_consistent_answer(self):
        snapshot = self.valid()
        entry = snapshot["locators"][0]

        class ClearsEntry:
            def __index__(self):
                entry.clear()
                return 0

        entry["parent_locator_id"] = ClearsEntry()
        self.assert_refused(snapshot, ValueError, schema_error("missing field: role_key"))

        snapshot = self.valid()
        record = snapshot["records"][1]

        class DropsItself:
            def __index__(self):
                del record["locator_id"]
                snapshot["records"].clear()
                snapshot.clear()
                return 1

        record["locator_id"] = DropsItself()
        self.assertEqual(self.register(snapshot).index, 0)

        snapshot = self.valid()
        template = snapshot["templates"][0]

        def owner_that_edits():
            template["record_count"] = 999
            snapshot["records"][2].pop("surface_key")
            yield "f"

        snapshot["records"][2]["code_owner"] = owner_that_edits()
        self.assert_refused(snapshot, ValueError, schema_error("missing field: surface_key"))
        snapshot["records"][2]["surface_key"] = "s"
        snapshot["records"][2]["code_owner"] = ["f"]
        self.assert_refused(snapshot, ValueError,
                            schema_error("template record_count does not match records length"))

    def test_endless_iterable_is_interrupted_by_a_signal(self):
        snapshot = self.valid()
        snapshot["records"][0]["record_id"] = itertools.repeat(0)
        with alarm_after(0.05):
            self.assert_refused(snapshot, Alarm)
        self.assertEqual(self.next_index(), 0)


if __name__ == "__main__":
    unittest.main()
