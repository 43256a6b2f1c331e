"""The materialization workspace functions: creation, snapshot, resolution,
the single-edge and overlay edits with their check orders, and reading back."""

import ast
import os
import unittest

from materialize_support import BLOCK, CALL_ARGUMENTS, EXPRESSION, PARAMETERS, Assembly, MaterializeTestCase
from support import UNDER_SANITIZER, native
from assembly_state_support import register as register_snapshot_template

ROOT = ("import os\n"
        "def run(a, extra__velmora_param_hole__):\n"
        "    velmora_hole(body)\n"
        "    return f(velmora_hole(value), *velmora_hole(rest))\n"
        "name__velmora_arg__ = velmora_ref('os.path')\n"
        "velmora_bind_external(conf)\n"
        "print(conf)\n")


class WorkspaceFixture(MaterializeTestCase):
    def setUp(self):
        self.a = Assembly()
        self.root = self.a.place(ROOT)
        self.workspace = native.materialization_workspace_create(self.a.engine, self.a.template(ROOT))

    def call(self, name, *args, **kwargs):
        return getattr(native, "materialization_workspace_" + name)(self.a.engine, self.workspace, *args, **kwargs)

    def source(self):
        return self.call("to_source")

    def assert_error(self, error, message, function, *args):
        if error is ValueError:
            self.assert_schema_error(message, function, *args)
        else:
            self.assert_stale(message, function, *args)


class CreateAndReadTest(WorkspaceFixture):
    def test_handle(self):
        self.assertEqual(native.HANDLE_KIND_MATERIALIZATION_WORKSPACE, "materialization-workspace")
        self.assertEqual((self.workspace.kind, self.workspace.generation), ("materialization-workspace", 0))
        self.assertFalse(hasattr(self.workspace, "snapshot"))
        with self.assertRaises(TypeError):
            type(self.workspace)()

    def test_create_checks(self):
        engine = self.a.engine
        snapshot_template = register_snapshot_template(engine, [])
        self.assert_error(ValueError, "native template does not carry native parser IR",
                          native.materialization_workspace_create, engine, snapshot_template)
        other = Assembly()
        self.assert_error(RuntimeError, "handle belongs to another native engine",
                          native.materialization_workspace_create, engine, other.template("x\n"))
        self.assert_error(RuntimeError, "handle belongs to another native engine",
                          native.materialization_workspace_snapshot, engine,
                          native.materialization_workspace_create(other.engine, other.template("x\n")))
        native.engine_close(engine)
        for name, args in [("create", (self.a.template(ROOT),)), ("snapshot", (self.workspace,)),
                           ("to_source", (self.workspace,))]:
            self.assert_error(RuntimeError, "engine handle is already closed",
                              getattr(native, "materialization_workspace_" + name), engine, *args)

    def test_snapshot_and_resolution(self):
        snapshot = self.call("snapshot")
        self.assertEqual(list(snapshot), ["body_len", "body_kinds", "kind", "locator_count", "template_id"])
        self.assertEqual(snapshot["body_kinds"], ["Import", "FunctionDef", "Assign", "Expr", "Expr"])
        self.assertEqual((snapshot["kind"], snapshot["template_id"]), ("materialization-workspace", 0))
        resolved = self.call("resolve_locator", 1)
        self.assertEqual(resolved, {"ast_path": "body[1]/body[0]/value", "locator_id": 1, "resolved_kind": "Call",
                                    "template_id": 0})
        self.assert_error(RuntimeError, "unknown native locator", self.call, "resolve_locator",
                          snapshot["locator_count"])
        for path in ("", "."):
            self.assertEqual(self.call("resolve_ast_path", path),
                             {"ast_path": path, "resolved_kind": "Module", "template_id": 0})
        self.assertEqual(self.call("resolve_ast_path", "body[1]/body")["resolved_kind"], "StmtList")
        self.assert_error(ValueError, "native locator expected body segment, got `orelse`",
                          self.call, "resolve_ast_path", "orelse[0]")

    def test_replace_with_pass_and_lower_refs(self):
        self.assertEqual(self.call("lower_literal_refs"), 1)
        self.assertEqual(self.call("lower_literal_refs"), 0)
        self.assertIsNone(self.call("replace_statement_with_pass", 1))  # the block hole's statement
        self.assertEqual(self.call("resolve_ast_path", "body[1]/body[0]")["resolved_kind"], "Pass")
        # Locators resolve against the edited tree.
        self.assert_error(ValueError, "native locator cannot resolve statement field `value` on Pass",
                          self.call, "resolve_locator", 1)
        self.assertIn("    pass\n    return f(", self.source())

    def test_lower_literal_refs_takes_one_step_per_call(self):
        # Each call lowers the forms it finds once and counts them; what took
        # their place waits for the next call. The materializer lowers all
        # (and drops the marker statement the callee turns into).
        cases = [("y = obj.velmora_pass(velmora_ref('a.b'))\n", ["y = velmora_ref('a.b')", "y = a.b"], "y = a.b"),
                 ("y = velmora_ref('velmora_pass')(z)\n", ["y = velmora_pass(z)", "y = z"], "y = z"),
                 ("velmora_ref('velmora_pass')(x)\n", ["velmora_pass(x)", "x"], "")]
        for source, steps, materialized in cases:
            with self.subTest(source=source):
                workspace = native.materialization_workspace_create(self.a.engine, self.a.template(source))
                for step in steps:
                    self.assertEqual(native.materialization_workspace_lower_literal_refs(self.a.engine, workspace), 1)
                    self.assertEqual(native.materialization_workspace_to_source(self.a.engine, workspace), step)
                self.assertEqual(native.materialization_workspace_lower_literal_refs(self.a.engine, workspace), 0)
                whole = Assembly()
                whole.place(source)
                self.assertEqual(whole.source(), materialized)

    def test_workspaces_are_independent_copies(self):
        second = native.materialization_workspace_create(self.a.engine, self.a.template(ROOT))
        self.call("replace_statement_with_pass", 1)
        pristine = native.materialization_workspace_to_source(self.a.engine, second)
        self.assertIn("velmora_hole(body)", pristine)
        self.assertNotEqual(pristine, self.source())
        third = native.materialization_workspace_create(self.a.engine, self.a.template(ROOT))
        self.assertEqual(native.materialization_workspace_to_source(self.a.engine, third), pristine)

    def test_reading_back(self):
        module = self.call("copy_to_python_ast")
        self.assertIsInstance(module, ast.Module)
        self.assertEqual(self.source(), ast.unparse(module))
        self.assertEqual(self.call("copy_to_python_ast", "native").body[0].col_offset, 0)
        with self.assertRaisesRegex(ValueError, "^unknown location_policy"):
            self.call("to_source", "other")


class EdgeFunctionsTest(WorkspaceFixture):
    def edge(self, key, hole, source):
        occurrence = self.a.place(source, self.root)
        return self.a.edge(key, self.root, hole, occurrence)

    def test_each_edge_function_applies_its_edge(self):
        # Paths are those of the template, resolved on the edited tree: the
        # block splice, which moves the statements after it, comes last.
        self.call("apply_call_argument_edge", self.a.state,
                  self.edge(CALL_ARGUMENTS, "rest", "velmora_funcargs(1, 2)\n"))
        self.call("apply_expression_edge", self.a.state, self.edge(EXPRESSION, "value", "velmora_export(z)\ng(z)\n"))
        self.call("apply_parameter_edge", self.a.state,
                  self.edge(PARAMETERS, "extra", "def velmora_params(b, *args):\n    pass\n"))
        self.call("apply_block_edge", self.a.state, self.edge(BLOCK, "body", "x = 1\ny = 2\n"))
        snapshot = self.call("snapshot")
        self.assertEqual((snapshot["body_len"], snapshot["locator_count"]), (5, 7))
        self.assertIn("def run(a, b, *args):\n    x = 1\n    y = 2\n    return f(g(z), 1, 2)\n", self.source())

    def test_productions_come_from_the_stored_source_tree(self):
        source = self.a.place("velmora_hole(inner)\nz = 0\n", self.root)
        self.a.fill(BLOCK, source, "inner", "filled = 1\n")
        self.call("apply_block_edge", self.a.state, self.a.edge(BLOCK, self.root, "body", source))
        self.assertIn("    velmora_hole(inner)\n    z = 0\n", self.source())

    def test_edge_checks_in_order(self):
        engine, state = self.a.engine, self.a.state
        other_state = native.assembly_state_create(engine)
        other_root = native.assembly_state_append_occurrence(engine, other_state, self.a.template(ROOT), [], None)
        foreign_edge = native.assembly_state_append_edge(
            engine, other_state, native.assembly_state_record_handle(engine, other_state, other_root, 1),
            other_root, EXPRESSION, 0)
        unrelated = self.a.place("velmora_hole(spot)\n", self.root)
        mismatched_edge = self.a.edge(BLOCK, unrelated, "spot", self.a.place("x = 1\n", unrelated))
        snapshot_source = native.assembly_state_append_occurrence(
            engine, state, register_snapshot_template(engine, []), ["s"], self.root)
        irless_edge = native.assembly_state_append_edge(engine, state, self.a.record(self.root, "body"),
                                                        snapshot_source, BLOCK, 0)
        other = Assembly()
        foreign_workspace = native.materialization_workspace_create(other.engine, other.template(ROOT))
        cases = [
            ("apply_block_edge", (state, foreign_edge), foreign_workspace, RuntimeError,
             "handle belongs to another native engine"),
            ("apply_block_edge", (state, foreign_edge), self.workspace, RuntimeError,
             "edge belongs to another native assembly state"),
            ("apply_expression_edge", (state, mismatched_edge), self.workspace, ValueError,
             "native expression materializer cannot apply `velmora.operation.splice_body_at_marker`"),
            ("apply_block_edge", (state, mismatched_edge), self.workspace, ValueError,
             "workspace template does not match block edge target occurrence"),
            ("apply_block_edge", (state, irless_edge), self.workspace, ValueError,
             "native source template does not carry native parser IR"),
            ("apply_call_argument_edge", (state, self.edge(CALL_ARGUMENTS, "rest", "h(4)\n")), self.workspace,
             ValueError, "native template has no `velmora.surface.funcargs.production` record"),
            ("apply_parameter_edge", (state, self.edge(PARAMETERS, "extra", "x = 1\n")), self.workspace,
             ValueError, "native template has no `velmora.surface.parameter.production` record"),
        ]
        for name, args, workspace, error, message in cases:
            with self.subTest(message=message):
                self.assert_error(error, message, getattr(native, "materialization_workspace_" + name),
                                  engine, workspace, *args)
        self.assertEqual(self.call("snapshot")["body_kinds"], ["Import", "FunctionDef", "Assign", "Expr", "Expr"])

    def test_overlay_functions(self):
        state = self.a.state
        suffixed = self.a.overlay("identifier_suffix", "first", self.root, "name")
        renamed = self.a.overlay("identifier", "second", self.root, "name")
        bound = self.a.overlay("external", "conf", self.root, "conf")
        self.assert_error(ValueError, "native external materializer cannot apply `identifier` overlay",
                          self.call, "apply_external_overlay_literal", state, renamed, "1")
        self.assert_error(ValueError, "native identifier materializer cannot apply `external` overlay",
                          self.call, "apply_identifier_overlay", state, bound)
        self.assertEqual(self.call("apply_identifier_overlay", state, suffixed), 1)
        self.assertEqual(self.call("apply_identifier_overlay", state, renamed), 0)
        with self.assertRaisesRegex(SyntaxError, " in <velmora-external>$"):
            self.call("apply_external_overlay_literal", state, bound, "1 +")
        self.assertEqual(self.call("apply_external_overlay_literal", state, bound, "settings['x']"), 2)
        self.assertTrue(self.source().endswith("first = velmora_ref('os.path')\nprint(settings['x'])"))
        bad_label = self.a.overlay("identifier", "class", self.root, "name")
        self.assert_error(ValueError, "native identifier overlay name `class` is not a valid identifier",
                          self.call, "apply_identifier_overlay", state, bad_label)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@unittest.skipIf(UNDER_SANITIZER, "freed memory waits in the address sanitizer's quarantine")
@unittest.skipUnless(os.path.exists("/proc/self/statm"), "reads the resident size from /proc")
class WorkspaceMemoryTest(MaterializeTestCase):
    """Edits a workspace throws away, and edits that fail after copying their
    payload, leave nothing behind that would pile up."""

    BIG_BODY = "value = [1, 2, 3, 4, 5]\n" * 3000  # about 2 MB when copied

    def assert_bounded(self, edit, repeats=150):
        edit()
        before = resident_bytes()
        for _ in range(repeats):
            edit()
        self.assertLess(resident_bytes() - before, 64 * 1024 * 1024)

    def test_repeated_edits_keep_the_workspace_small(self):
        a = Assembly()
        target = "velmora_hole(first)\nx = velmora_hole(value)\nvelmora_hole(second)\n"
        root = a.place(target)
        emptying = a.fill(BLOCK, root, "first", "")
        big_block = a.edge(BLOCK, root, "second", a.place(self.BIG_BODY, root))
        big_expression = a.edge(EXPRESSION, root, "value", a.place("[" + "1, " * 30000 + "]\n", root))
        workspace = native.materialization_workspace_create(a.engine, a.template(target))
        apply = native.materialization_workspace_apply_block_edge
        apply(a.engine, workspace, a.state, native.assembly_state_append_edge(
            a.engine, a.state, a.record(root, "first"), emptying, BLOCK, 0))

        def failing_splice():  # the second hole's index is past the shortened body
            with self.assertRaisesRegex(ValueError, "native splice body index is out of range"):
                apply(a.engine, workspace, a.state, big_block)

        def replaced_expression():  # each filling replaces the one before (the path is stale, not wrong)
            native.materialization_workspace_apply_expression_edge(a.engine, workspace, a.state, big_expression)

        for edit in (failing_splice, replaced_expression):
            with self.subTest(edit.__name__):
                self.assert_bounded(edit)
        self.assertEqual(native.materialization_workspace_snapshot(a.engine, workspace)["body_kinds"],
                         ["Assign", "Expr"])


if __name__ == "__main__":
    unittest.main()
