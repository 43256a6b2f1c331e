"""Future imports of the composed module: a source spliced below the root
reads its annotations as the module it composes into runs them."""

import ast
import json
import unittest

from materialize_support import BLOCK, Assembly, MaterializeTestCase

FUTURE = "from __future__ import annotations\n"
# A child whose managed import moves its own `len`; its annotation reads
# `len` where the child may have bound it or not. Run at once, that read
# may find the managed import or the child's own binding, which no one
# spelling keeps: refused. Never run, it is text that follows the binding it
# names.
CHILD = ("velmora_pyimport(module=json, as_=len)\nif k:\n    len = (lambda s: 'k')\nx: len = 1\n"
         "len = (lambda s: 'own')\nr = len('ab')\n")
COMPOSED = ("import json as len\nif k:\n    len__velmora_scoped_1 = (lambda s: 'k')\nx: len__velmora_scoped_1 = 1\n"
            "len__velmora_scoped_1 = (lambda s: 'own')\nr = len__velmora_scoped_1('ab')\n")
REFUSAL = r"`len` at line \d+( of template `[^`]*`)? may find the managed import of"


class ComposedModuleFutureTest(MaterializeTestCase):
    def compose(self, root, fills):
        """The module of `root` with `fills` (hole, source, the source's own
        fills) spliced at its holes."""
        a = Assembly()

        def place(occurrence, fills):
            for hole, source, inner in fills:
                place(a.fill(BLOCK, occurrence, hole, source), inner)

        place(a.place(root), fills)
        return a.materialize()

    def test_a_child_under_the_roots_future_import_reads_annotations_as_text(self):
        # (root, its fills, the composed module's start before the child's code)
        body = [("body", CHILD, [])]
        cases = [
            (FUTURE + "velmora_hole(body)\n", body, FUTURE),
            ('"Doc."\n' + FUTURE + "velmora_hole(body)\n", body, '"Doc."\n' + FUTURE),
            # The future import comes from a source spliced at the root's start.
            ("velmora_hole(head)\nvelmora_hole(body)\n", [("head", FUTURE, [])] + body, FUTURE),
            ("velmora_hole(head)\nvelmora_hole(body)\n",
             [("head", "velmora_hole(first)\n", [("first", '"Doc."\n' + FUTURE, [])])] + body, '"Doc."\n' + FUTURE),
            # ... or from a default block's body there, or what is spliced in it.
            ("with velmora_hole(head) as velmora_fallback:\n    " + FUTURE + "velmora_hole(body)\n", body, FUTURE),
            ("with velmora_hole(head) as velmora_fallback:\n    velmora_hole(inner)\nvelmora_hole(body)\n",
             [("inner", FUTURE, [])] + body, FUTURE),
            # The child two levels below the root.
            (FUTURE + "velmora_hole(body)\n", [("body", "velmora_hole(inner)\n", [("inner", CHILD, [])])], FUTURE),
            # The child at the root's start brings the future import itself.
            ("velmora_hole(body)\n", [("body", FUTURE + CHILD, [])], FUTURE),
        ]
        for root, fills, start in cases:
            with self.subTest(root=root, fills=fills):
                module = self.compose(root, fills)
                self.assertEqual(ast.dump(module), ast.dump(ast.parse(start + COMPOSED)))
                namespace = {"k": False}
                exec(compile(module, "<composition>", "exec"), namespace)
                # As the template runs with its marker replaced by its import,
                # but for the managed name, which the import keeps.
                own = {"k": False}
                exec(start + CHILD.replace("velmora_pyimport(module=json, as_=len)", "import json as len"), own)
                self.assertEqual(namespace["r"], own["r"])
                self.assertEqual(namespace["x"], own["x"])
                self.assertIs(namespace["len"], json)
                self.assertEqual(namespace["__annotations__"], {"x": "len__velmora_scoped_1"})

    def test_a_child_under_a_module_that_runs_its_annotations_is_refused(self):
        # Another future import, a future import after other code, or the
        # child's own future import where it does not stand at the start.
        cases = [
            ("from __future__ import division\nvelmora_hole(body)\n", CHILD),
            ("x = 1\n" + FUTURE + "velmora_hole(body)\n", CHILD),
            ("x = 1\nvelmora_hole(body)\n", FUTURE + CHILD),
        ]
        for root, child in cases:
            with self.subTest(root=root, child=child):
                with self.assertRaisesRegex(ValueError, REFUSAL):
                    self.compose(root, [("body", child, [])])


if __name__ == "__main__":
    unittest.main()
