"""Compose a small program from four template sources and run it.

Registers the templates with their syntax trees, places the service module and
composes everything else into it with one request batch (templates into holes,
an identifier binding, an external value), prints the materialization plan,
materializes the assembly into one `ast.Module`, prints its source and runs it.

Run after scripts/build.sh with PYTHONPATH=build/python.
"""

import ast

import _velmora_native_engine as native

SURFACE = "velmora.surface."
OPERATION = "velmora.operation."

# Which productions may fill which holes; the operations the plan names.
HOLES_AND_PRODUCTIONS = [("block.hole", "block.production"), ("expression.hole", "expression.production"),
                         ("parameter.hole", "parameter.production")]
OPERATIONS = ["splice_body_at_marker", "replace_expression", "splice_parameters", "rewrite_identifier",
              "lower_external_ref", "gate_no_unresolved", "keep_name", "managed_import_request",
              "rename_if_collides", "strip_marker"]
BUNDLE = {
    "schema_version": 1,
    "bundle_key": "example.compose",
    "bundle_signature": "example-compose-1",
    "surfaces": [{"surface_key": SURFACE + name, "version": 1, "summary": name}
                 for pair in HOLES_AND_PRODUCTIONS for name in pair],
    "operations": [{"operation_key": OPERATION + name, "version": 1, "summary": name} for name in OPERATIONS],
    "patterns": [],
    "compatibility_rules": [
        {"target_surface_key": SURFACE + hole, "production_surface_key": SURFACE + production,
         "predicate": {"target_expectations": [], "production_expectations": []},
         "result_policy": {"policy_key": "accept", "summary": f"{production} fills {hole}"}}
        for hole, production in HOLES_AND_PRODUCTIONS],
}

# The service module: helpers go into a block hole, the greeting is an
# external value chosen when the program is materialized.
SERVICE = '''\
velmora_bind_external(DEFAULT_NAME)
velmora_hole(helpers)


def main():
    print(greet(DEFAULT_NAME))
    print(summarize([3, 1, 2], descending=True))


if __name__ == "__main__":
    main()
'''

# A function with a parameter hole and an expression hole.
SUMMARIZE = '''\
def summarize(values, options__velmora_param_hole__):
    ordered = sorted(values, reverse=descending)
    return velmora_hole(summary)
'''
OPTIONS = '''\
def velmora_params(descending=False, *, limit=10):
    pass
'''
SUMMARY = "{'count': len(ordered), 'top': ordered[:limit]}\n"

# A helper with a managed import and a name the composition chooses.
GREETER = '''\
velmora_pyimport(module=textwrap)


def greeter__velmora_arg__(name):
    return textwrap.shorten('Hello, ' + name + '!', width=40)
'''


def request(kind, name, **fields):
    entry = {"resource_kind": kind, "name": name, "build_match": None, "owner_match": None,
             "allow_equivalent_demand_sites": False}
    entry.update(fields)
    return entry


def compose(template, instance, hole, order=0):
    return request("composable", hole, source_template=template, source_instance_name=instance,
                   operation_order=order)


def main() -> None:
    engine = native.engine_create()
    native.register_surface_bundle(engine, BUNDLE)
    templates = {name: native.register_template_package_v2_source(engine, source, f"{name.lower()}.py")
                 for name, source in [("SERVICE", SERVICE), ("SUMMARIZE", SUMMARIZE), ("OPTIONS", OPTIONS),
                                      ("SUMMARY", SUMMARY), ("GREETER", GREETER)]}

    state = native.assembly_state_create(engine)
    native.assembly_state_append_occurrence(engine, state, templates["SERVICE"], [])
    result = native.assembly_state_apply_request_batch(engine, state, [
        compose(templates["GREETER"], "greeter", "helpers", order=0),
        compose(templates["SUMMARIZE"], "summarize", "helpers", order=1),
        compose(templates["OPTIONS"], "options", "options"),
        compose(templates["SUMMARY"], "summary", "summary"),
        request("identifier", "greeter", identifier="greet"),
        request("external", "DEFAULT_NAME", value_token=0),
    ])
    print("composed:")
    for event in result["events"]:
        print(f"  {event['kind']:<10} -> {event['target_record']} {event.get('operation_key', event.get('source_label'))}")

    plan = native.assembly_state_materialization_plan_snapshot(engine, state, None)
    print("plan:", [entry["operation_key"] for entry in plan["operation_stream"]])
    print("hygiene steps:", [entry["operation_key"] for entry in plan["hygiene_stream"]])

    # The external request's value comes in here, keyed by its overlay.
    external = result["events"][-1]
    module = native.assembly_state_materialize_to_python_ast(engine, state, {external["overlay_id"]: "'world'"})
    print("materialized:")
    print(ast.unparse(module))
    print("running it:")
    exec(compile(module, "<composed>", "exec"), {"__name__": "__main__"})


if __name__ == "__main__":
    main()
