"""Handle classes: class shape, identity snapshots, staleness of handles."""

import unittest

import _velmora_native_engine as native

HANDLE_CLASSES = {
    # class name: (getters, has snapshot)
    "NativeTemplateHandle": ({"kind", "index"}, True),
    "NativeAssemblyStateHandle": ({"kind", "index"}, True),
    "NativeOccurrenceHandle": ({"kind", "index", "state_index"}, True),
    "NativeRecordHandle": ({"kind", "occurrence_index", "template_record_index"}, True),
    "NativeEdgeHandle": ({"kind", "index", "state_index"}, True),
    "NativeOverlayHandle": ({"kind", "index", "state_index"}, True),
    "NativeMaterializationWorkspaceHandle": ({"kind", "generation"}, False),
    "EngineHandle": ({"engine_epoch", "kind", "generation", "closed"}, True),
}

BUNDLE = {"schema_version": 1, "surfaces": [], "operations": [], "patterns": [], "compatibility_rules": [],
          "bundle_key": "k", "bundle_signature": "s"}


def template_snapshot(locator_count=0):
    return {
        "schema": "velmora.structural-inventory.v1",
        "templates": [{"record_count": 0, "template_key": "key", "source_summary": "summary", "template_id": 7}],
        "locators": [{"locator_id": i, "ast_path": "/body/0", "authored_summary": "", "materialization_anchor": "",
                      "parent_locator_id": None, "role_key": "hole.block"} for i in range(locator_count)],
        "records": [],
    }


class HandleClassTest(unittest.TestCase):
    def test_class_shapes(self):
        for name, (getters, has_snapshot) in HANDLE_CLASSES.items():
            cls = getattr(native, name, None)
            if cls is None:
                continue  # its section is not built yet
            with self.subTest(cls=name):
                members = {k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"}
                self.assertEqual(members, getters)
                self.assertEqual(hasattr(cls, "snapshot"), has_snapshot)
                if has_snapshot:
                    self.assertEqual(cls.snapshot.__text_signature__, "($self)")
                self.assertFalse(hasattr(cls, "owner_id"))
                with self.assertRaises(TypeError) as caught:
                    cls()
                self.assertEqual(str(caught.exception), f"cannot create '_velmora_native_engine.{name}' instances")

    def test_getters_are_read_only(self):
        e = native.engine_create()
        for attribute in ("kind", "closed", "generation", "engine_epoch"):
            with self.subTest(attribute=attribute), self.assertRaises(AttributeError):
                setattr(e, attribute, 1)


@unittest.skipUnless(hasattr(native, "register_template_snapshot"), "template store not built")
class TemplateHandleTest(unittest.TestCase):
    def test_first_handles(self):
        e = native.engine_create()
        native.register_surface_bundle(e, BUNDLE)
        first = native.register_template_snapshot(e, template_snapshot())
        second = native.register_template_snapshot(e, template_snapshot())
        self.assertIsInstance(first, native.NativeTemplateHandle)
        owner = native.engine_snapshot(e)["owner_id"]
        self.assertEqual(first.snapshot(), {"owner_id": owner, "kind": "template", "index": 0, "generation": 0})
        self.assertEqual(list(first.snapshot()), ["owner_id", "kind", "index", "generation"])
        self.assertEqual((first.kind, first.index, second.index), ("template", 0, 1))

    def test_handles_are_distinct_objects_and_outlive_their_engine(self):
        e = native.engine_create()
        native.register_surface_bundle(e, BUNDLE)
        handle = native.register_template_snapshot(e, template_snapshot())
        self.assertNotEqual(handle, native.register_template_snapshot(e, template_snapshot()))
        native.engine_close(e)
        del e
        self.assertEqual((handle.kind, handle.index, handle.snapshot()["generation"]), ("template", 0, 0))

    @unittest.skipUnless(hasattr(native, "template_package_v2_snapshot"), "package section not built")
    def test_staleness_order(self):
        a, b = native.engine_create(), native.engine_create()
        for e in (a, b):
            native.register_surface_bundle(e, BUNDLE)
        handle_of_a = native.register_template_snapshot(a, template_snapshot())
        native.register_template_snapshot(b, template_snapshot())
        with self.assertRaisesRegex(RuntimeError, "handle belongs to another native engine"):
            native.template_package_v2_snapshot(b, handle_of_a)
        native.engine_close(a)
        with self.assertRaisesRegex(RuntimeError, "engine handle is already closed"):
            native.template_package_v2_snapshot(a, handle_of_a)


if __name__ == "__main__":
    unittest.main()
