"""Create an engine, register a small surface bundle, extract and register a
template, parse a module natively, and print what the engine reports.

Run after scripts/build.sh with PYTHONPATH=build/python.
"""

import pprint

import _velmora_native_engine as native

BUNDLE = {
    "schema_version": 1,
    "bundle_key": "example.bundle",
    "bundle_signature": "example-signature-1",
    "surfaces": [
        {"surface_key": "velmora.surface.block.hole", "version": 1, "summary": "block hole"},
        {"surface_key": "velmora.surface.block.production", "version": 1, "summary": "block production"},
    ],
    "operations": [
        {
            "operation_key": "velmora.operation.splice_body_at_marker",
            "version": 1,
            "summary": "splice a block into its hole",
        },
    ],
    "patterns": [
        {
            "pattern_key": "example.pattern.body",
            "template_key": "example.template+body",
            "version": 1,
            "surface_key": "velmora.surface.block.hole",
            "operation_key": "velmora.operation.splice_body_at_marker",
            "summary": "fill a body hole",
            "enabled": True,
            "diagnostic_only": False,
        },
    ],
    "compatibility_rules": [
        {
            "target_surface_key": "velmora.surface.block.hole",
            "production_surface_key": "velmora.surface.block.production",
            "predicate": {
                "target_expectations": [{"field_name": "inventory_kind", "expected_value": "hole.block"}],
                "production_expectations": [],
            },
            "result_policy": {"policy_key": "accept", "summary": "blocks fill block holes"},
        },
    ],
}

TEMPLATE = """\
velmora_pyimport(module="json")


def handler__velmora_arg__(request):
    with velmora_hole(body) as velmora_fallback:
        return json.dumps(request)
"""


def main() -> None:
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    print("surface bundle snapshot:")
    pprint.pprint(native.surface_bundle_snapshot(engine), sort_dicts=False)
    print("engine snapshot:")
    pprint.pprint(native.engine_snapshot(engine), sort_dicts=False)
    print("capabilities:")
    pprint.pprint(native.capabilities(), sort_dicts=False)

    native.compile_validate_source(TEMPLATE, "handler.py")
    snapshot = native.extract_template_snapshot(engine, TEMPLATE, "handler.py")
    print("template:", snapshot["templates"][0])
    for locator, record in zip(snapshot["locators"], snapshot["records"]):
        print(f"  {record['inventory_kind']:<18} {record['resource_name']:<10} at {locator['ast_path']}")
    template = native.register_template_snapshot(engine, snapshot)
    print("registered:", template.snapshot())

    module = native.compile_composable(TEMPLATE, "handler.py")
    print(module, module.node_counts())
    print(module.to_source())


if __name__ == "__main__":
    main()
