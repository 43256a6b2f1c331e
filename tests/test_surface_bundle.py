"""Surface bundles: registration, validation order and messages, snapshot."""

import copy
import unittest

import _velmora_native_engine as native


def surface(key, **extra):
    return {"surface_key": key, "version": 1, "summary": f"surface {key}", **extra}


def operation(key):
    return {"operation_key": key, "version": 2, "summary": f"operation {key}"}


def pattern(key, surface_key="s1", operation_key="o1", template_key="tpl+x", **extra):
    entry = {"pattern_key": key, "template_key": template_key, "version": 3, "surface_key": surface_key,
             "operation_key": operation_key, "summary": f"pattern {key}", "enabled": True,
             "diagnostic_only": False}
    entry.update(extra)
    return entry


def rule(target="s1", production="s2", target_expectations=(), production_expectations=()):
    return {"target_surface_key": target, "production_surface_key": production,
            "predicate": {"target_expectations": list(target_expectations),
                          "production_expectations": list(production_expectations)},
            "result_policy": {"policy_key": "accept", "summary": "rule summary"}}


def bundle(**overrides):
    value = {
        "schema_version": 1,
        "surfaces": [surface("s1"), surface("s2")],
        "operations": [operation("o1")],
        "patterns": [pattern("p1")],
        "compatibility_rules": [rule(target_expectations=[{"field_name": "f", "expected_value": "v"}])],
        "bundle_key": "bundle",
        "bundle_signature": "signature",
    }
    value.update(overrides)
    return value


def without(mapping, key):
    copied = dict(mapping)
    del copied[key]
    return copied


class RegisterTest(unittest.TestCase):
    def register(self, value):
        return native.register_surface_bundle(native.engine_create(), value)

    def assert_schema_error(self, value, message):
        with self.assertRaises(ValueError) as caught:
            self.register(value)
        self.assertEqual(str(caught.exception), "native schema error: " + message)

    def test_valid_bundle_round_trip(self):
        e = native.engine_create()
        snapshot = native.register_surface_bundle(e, bundle())
        self.assertEqual(native.surface_bundle_snapshot(e), snapshot)
        fresh = native.engine_create()
        self.assertEqual(native.register_surface_bundle(fresh, copy.deepcopy(snapshot)), snapshot)
        self.assertEqual(native.surface_bundle_snapshot(fresh), snapshot)

    def test_empty_lists_and_iterables(self):
        empty = bundle(surfaces=(), operations=iter([]), patterns=(x for x in []), compatibility_rules={})
        snapshot = self.register(empty)
        self.assertEqual((snapshot["surfaces"], snapshot["operations"], snapshot["patterns"],
                          snapshot["compatibility_rules"], snapshot["schema_version"]), ([], [], [], [], 1))
        snapshot = self.register(bundle(surfaces=(s for s in [surface("s1"), surface("s2")])))
        self.assertEqual([s["surface_key"] for s in snapshot["surfaces"]], ["s1", "s2"])

    def test_schema_version(self):
        self.assertEqual(self.register(bundle(schema_version=True))["schema_version"], 1)
        self.assert_schema_error({}, "missing field: schema_version")
        self.assert_schema_error(bundle(schema_version=1.0), "schema_version must be an unsigned integer")
        self.assert_schema_error(bundle(schema_version=2), "unsupported surface bundle schema")
        self.assert_schema_error(bundle(schema_version=2**32 + 1), "schema_version must be an unsigned integer")

    def test_entry_errors(self):
        cases = [
            (bundle(surfaces=[1]), "surfaces entries must be dicts"),
            (bundle(operations=["x"]), "operations entries must be dicts"),
            (bundle(patterns=[None]), "patterns entries must be dicts"),
            (bundle(compatibility_rules=[[]]), "compatibility_rules entries must be dicts"),
            (bundle(surfaces=[without(surface("a"), "summary")]), "missing field: summary"),
            (bundle(surfaces=[surface("a", version=-1)]), "version must be an unsigned integer"),
            (bundle(operations=[dict(operation("o1"), operation_key=1)]), "operation_key must be a string"),
            (bundle(patterns=[pattern("p", enabled=1)]), "enabled must be a bool"),
            (bundle(patterns=[pattern("p", template_key="")]), "pattern template_key must not be empty"),
            (bundle(patterns=[pattern("p", template_key="", diagnostic_only=None)]),
             "diagnostic_only must be a bool"),
            (bundle(patterns=[without(pattern("p", template_key=""), "diagnostic_only")]),
             "missing field: diagnostic_only"),
            (bundle(patterns=[pattern("p", template_key=""), 5]), "pattern template_key must not be empty"),
            (bundle(compatibility_rules=[dict(rule(), predicate=[])]), "predicate must be a dict"),
            (bundle(compatibility_rules=[without(rule(), "result_policy")]), "missing field: result_policy"),
            (bundle(compatibility_rules=[rule(target_expectations=[3])]), "target_expectations entries must be dicts"),
            (bundle(compatibility_rules=[rule(production_expectations=[{"field_name": "f"}])]),
             "missing field: expected_value"),
            (bundle(compatibility_rules=[dict(rule(), result_policy={"policy_key": "p"})]), "missing field: summary"),
        ]
        for value, message in cases:
            with self.subTest(message=message):
                self.assert_schema_error(value, message)

    def test_python_errors_pass_through(self):
        with self.assertRaises(TypeError):
            self.register(bundle(surfaces=None))
        def broken():
            yield surface("s1")
            raise OSError("generator failed")
        with self.assertRaisesRegex(OSError, "generator failed"):
            self.register(bundle(surfaces=broken()))

    def test_duplicate_keys(self):
        cases = [
            (bundle(surfaces=[surface(k) for k in "abbaa"]), 'duplicate surface keys: ["b", "a"]'),
            (bundle(surfaces=[surface('q"x'), surface('q"x'), surface("it's"), surface("it's")]),
             'duplicate surface keys: ["q\\"x", "it\'s"]'),
            (bundle(operations=[operation("o1"), operation("o1")]), 'duplicate operation keys: ["o1"]'),
            (bundle(patterns=[pattern("p"), pattern("p")]), 'duplicate pattern keys: ["p"]'),
            # Only the first family with repeats is reported; bundle_key is read last.
            (without(bundle(surfaces=[surface("s1")] * 2, patterns=[pattern("p")] * 2), "bundle_key"),
             'duplicate surface keys: ["s1"]'),
            (bundle(surfaces=[surface("A"), surface("a")], patterns=[], compatibility_rules=[]), None),
        ]
        for value, message in cases:
            with self.subTest(message=message):
                if message is None:
                    self.register(value)
                else:
                    self.assert_schema_error(value, message)

    def test_references(self):
        cases = [
            (bundle(patterns=[pattern("p", surface_key="nope", operation_key="none")]),
             "pattern references unknown surface: nope"),
            (bundle(patterns=[pattern("p", operation_key="none")]), "pattern references unknown operation: none"),
            (bundle(compatibility_rules=[rule(target="t?", production="p?")]),
             "rule references unknown target surface: t?"),
            (bundle(compatibility_rules=[rule(production="p?")]), "rule references unknown production surface: p?"),
            # Every pattern is tested before any rule.
            (bundle(compatibility_rules=[rule(target="t?")], patterns=[pattern("a"), pattern("b", operation_key="x")]),
             "pattern references unknown operation: x"),
        ]
        for value, message in cases:
            with self.subTest(message=message):
                self.assert_schema_error(value, message)

    def test_bundle_key_and_signature_are_read_last(self):
        self.assert_schema_error(without(bundle(), "bundle_key"), "missing field: bundle_key")
        self.assert_schema_error(bundle(bundle_signature=None), "bundle_signature must be a string")

    def test_second_registration(self):
        e = native.engine_create()
        first = native.register_surface_bundle(e, bundle())
        with self.assertRaisesRegex(ValueError, "^native schema error: unsupported surface bundle schema$"):
            native.register_surface_bundle(e, bundle(schema_version=7))
        with self.assertRaisesRegex(ValueError, "^native schema error: surface bundle is already registered$"):
            native.register_surface_bundle(e, bundle(bundle_key="other"))
        self.assertEqual(native.surface_bundle_snapshot(e), first)

    def test_argument_and_closed_order(self):
        e = native.engine_create()
        native.engine_close(e)
        with self.assertRaises(TypeError) as caught:
            native.register_surface_bundle(e, [])
        self.assertEqual(str(caught.exception), "'list' object is not an instance of 'dict'")
        self.assertEqual(caught.exception.__notes__, ["while processing 'bundle'"])
        with self.assertRaisesRegex(RuntimeError, "engine handle is already closed"):
            native.register_surface_bundle(e, {})
        with self.assertRaises(TypeError) as caught:
            native.register_surface_bundle(bundle(), bundle())
        self.assertEqual(caught.exception.__notes__, ["while processing 'engine'"])

    def test_failures_leave_the_engine_unchanged(self):
        e = native.engine_create()
        before = native.engine_snapshot(e)
        for value in (bundle(schema_version=2), bundle(patterns=[pattern("p", surface_key="?")])):
            with self.assertRaises(ValueError):
                native.register_surface_bundle(e, value)
        self.assertEqual(native.engine_snapshot(e), before)


class SnapshotTest(unittest.TestCase):
    def test_key_orders(self):
        e = native.engine_create()
        native.register_surface_bundle(e, bundle(compatibility_rules=[
            rule(target_expectations=[{"field_name": "f", "expected_value": "v"}],
                 production_expectations=[{"expected_value": "w", "field_name": "g"}])]))
        snapshot = native.surface_bundle_snapshot(e)
        self.assertEqual(list(snapshot), ["bundle_key", "bundle_signature", "compatibility_rules", "operations",
                                          "patterns", "schema_version", "surfaces"])
        rule_dict = snapshot["compatibility_rules"][0]
        self.assertEqual(list(rule_dict), ["predicate", "production_surface_key", "result_policy",
                                           "target_surface_key"])
        self.assertEqual(list(rule_dict["predicate"]), ["production_expectations", "target_expectations"])
        self.assertEqual(rule_dict["predicate"]["target_expectations"], [{"expected_value": "v", "field_name": "f"}])
        self.assertEqual(list(rule_dict["predicate"]["production_expectations"][0]), ["expected_value", "field_name"])
        self.assertEqual(rule_dict["result_policy"], {"policy_key": "accept", "summary": "rule summary"})
        self.assertEqual(list(rule_dict["result_policy"]), ["policy_key", "summary"])
        self.assertEqual(snapshot["operations"], [{"operation_key": "o1", "summary": "operation o1", "version": 2}])
        self.assertEqual(list(snapshot["patterns"][0]), ["diagnostic_only", "enabled", "operation_key", "pattern_key",
                                                         "summary", "surface_key", "template_key", "version"])
        self.assertEqual(snapshot["patterns"][0]["template_key"], "tpl+x")
        self.assertEqual(list(snapshot["surfaces"][0]), ["summary", "surface_key", "version"])

    def test_rule_without_expectations(self):
        e = native.engine_create()
        snapshot = native.register_surface_bundle(e, bundle(compatibility_rules=[rule()]))
        self.assertEqual(snapshot["compatibility_rules"][0]["predicate"],
                         {"production_expectations": [], "target_expectations": []})

    def test_fresh_objects_on_every_call(self):
        e = native.engine_create()
        native.register_surface_bundle(e, bundle())
        first, second = native.surface_bundle_snapshot(e), native.surface_bundle_snapshot(e)
        self.assertEqual(first, second)
        self.assertIsNot(first, second)
        first["surfaces"].clear()
        first["patterns"][0]["summary"] = "changed"
        self.assertEqual(native.surface_bundle_snapshot(e), second)

    def test_errors(self):
        e = native.engine_create()
        with self.assertRaisesRegex(ValueError, "^native schema error: surface bundle has not been registered$"):
            native.surface_bundle_snapshot(e)
        native.register_surface_bundle(e, bundle())
        native.engine_close(e)
        with self.assertRaisesRegex(RuntimeError, "^native stale handle: engine handle is already closed$"):
            native.surface_bundle_snapshot(e)
        self.assertTrue(e.snapshot()["surface_bundle_registered"])


if __name__ == "__main__":
    unittest.main()
