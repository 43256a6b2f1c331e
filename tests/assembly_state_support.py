"""Fixtures of the assembly-state tests: templates made from record lists, a
bundle with compatibility rules, and the request dicts of queries and batches."""

from support import native

EXPR_HOLE = "velmora.surface.expression.hole"
EXPR_PRODUCTION = "velmora.surface.expression.production"
BLOCK_HOLE = "velmora.surface.block.hole"
BLOCK_PRODUCTION = "velmora.surface.block.production"
FUNCARGS_HOLE = "velmora.surface.funcargs.hole"

LIVE = [{"field_name": "state", "expected_value": "live"}]


def rule(target, production, target_expectations=(), production_expectations=()):
    return {"target_surface_key": target, "production_surface_key": production,
            "predicate": {"target_expectations": list(target_expectations),
                          "production_expectations": list(production_expectations)},
            "result_policy": {"policy_key": "accept", "summary": ""}}


RULES = [rule(EXPR_HOLE, EXPR_PRODUCTION, LIVE, LIVE), rule(BLOCK_HOLE, BLOCK_PRODUCTION)]


def bundle(rules=RULES, operations=()):
    surfaces = sorted({key for rule in rules for key in (rule["target_surface_key"], rule["production_surface_key"])})
    return {
        "schema_version": 1,
        "bundle_key": "tests.assembly",
        "bundle_signature": "tests-signature",
        "surfaces": [{"surface_key": key, "version": 1, "summary": ""} for key in surfaces],
        "operations": [{"operation_key": key, "version": 1, "summary": ""} for key in operations],
        "patterns": [],
        "compatibility_rules": rules,
    }


def rec(kind, name="", surface="", owner=()):
    """One template record: inventory kind, resource name, surface key, code owner."""
    return {"kind": kind, "name": name, "surface": surface, "owner": list(owner)}


def expr_hole(name, owner=()):
    return rec("hole.expr", name, EXPR_HOLE, owner)


def block_hole(name, owner=()):
    return rec("hole.block", name, BLOCK_HOLE, owner)


EXPR_PROD = rec("production.expression", "", EXPR_PRODUCTION)
BLOCK_PROD = rec("production.block", "", BLOCK_PRODUCTION)


def template_snapshot(records, key="template:0000000000000000", locator_paths=None):
    """A structural-inventory snapshot (template form) with one locator per record."""
    paths = locator_paths or [f"body[{i}]/value" for i in range(len(records))]
    return {
        "schema": "velmora.structural-inventory.v1",
        "templates": [{"record_count": len(records), "template_key": key, "source_summary": f"records={len(records)}",
                       "template_id": 0}],
        "locators": [{"locator_id": i, "ast_path": paths[i], "authored_summary": f"a{i}",
                      "materialization_anchor": "anchor", "parent_locator_id": None, "role_key": r["kind"]}
                     for i, r in enumerate(records)],
        "records": [{"record_id": [0, i], "template_record_id": i, "code_owner": r["owner"],
                     "inventory_kind": r["kind"], "locator_id": i, "resource_name": r["name"],
                     "semantic_summary": f"s{i}", "surface_key": r["surface"]}
                    for i, r in enumerate(records)],
    }


def register(engine, records, **kwargs):
    return native.register_template_snapshot(engine, template_snapshot(records, **kwargs))


def query(name=None, kinds=("hole.expr",), build_match=None, owner_match=None, bindings=None):
    return {"name": name, "build_match": build_match, "owner_match": owner_match,
            "target_inventory_kinds": kinds, "identifier_bindings": bindings}


def composable(template, instance="child", name=None, build_match=None, owner_match=None, order=0,
               allow_equivalent=False):
    return {"resource_kind": "composable", "source_template": template, "source_instance_name": instance,
            "operation_order": order, "name": name, "build_match": build_match, "owner_match": owner_match,
            "allow_equivalent_demand_sites": allow_equivalent}


def identifier(value, name=None, build_match=None, owner_match=None, allow_equivalent=False):
    return {"resource_kind": "identifier", "identifier": value, "name": name, "build_match": build_match,
            "owner_match": owner_match, "allow_equivalent_demand_sites": allow_equivalent}


def external(token, name=None, build_match=None, owner_match=None, allow_equivalent=False):
    return {"resource_kind": "external", "value_token": token, "name": name, "build_match": build_match,
            "owner_match": owner_match, "allow_equivalent_demand_sites": allow_equivalent}


def targets(result):
    """The target records of a query result, as tuples."""
    return [tuple(c["target_record"]) for c in result["candidates"]]
