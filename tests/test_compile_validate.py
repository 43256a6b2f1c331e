"""compile_validate_source: the template rules and the authored-insert detector."""

import unittest

from support import native, run_on_small_stack


def authored_message(line):
    return ("native schema error: velmora_insert(...) is internal emitted-source metadata and cannot be "
            f"authored directly at line {line}")


class CompileValidateTest(unittest.TestCase):
    def assert_authored_at(self, source, line):
        with self.assertRaises(ValueError) as caught:
            native.compile_validate_source(source)
        self.assertEqual(str(caught.exception), authored_message(line))

    def test_passing_sources_return_none(self):
        sources = [
            "",
            "x = 1\n",
            "# velmora_insert(a, b)\ns = 'velmora_insert(a, b)'\n",
            "obj.velmora_insert(a, b)\nf = velmora_insert\nf(velmora_insert=1)\n"
            "def velmora_insert():\n    pass\nmatch x:\n    case velmora_insert(y):\n        pass\n",
            "velmora_hole(n)\nwith velmora_hole(m) as velmora_fallback:\n    pass\n",
            "x = '\u00e9'\n",
        ]
        for source in sources:
            with self.subTest(source=source):
                self.assertIsNone(native.compile_validate_source(source))

    def test_authored_insert_reports_the_first_hit_in_walk_order(self):
        self.assert_authored_at("x = 1\n\nvelmora_insert('name', value)\n", 3)
        self.assert_authored_at("f(\n    1,\n    velmora_insert(\n        n, v))\n", 3)
        self.assert_authored_at("@velmora_insert(a)\ndef f():\n    velmora_insert(b, c)\n", 3)
        self.assert_authored_at("x = 1\ny = velmora_insert(a, b)\nz = velmora_insert(c, d)\n", 2)

    def test_hits_wherever_an_expression_stands(self):
        sources = [
            "with velmora_insert(a, b):\n    pass\n",
            "type T = velmora_insert(a, b)\n",
            "class C(velmora_insert(a, b)):\n    pass\n",
            "class C(k=velmora_insert(a, b)):\n    pass\n",
            "def f(a=velmora_insert(a, b)):\n    pass\n",
            "def f(a: velmora_insert(a, b)):\n    pass\n",
            "def f() -> velmora_insert(a, b):\n    pass\n",
            "g = lambda: velmora_insert(a, b)\n",
            "[x for x in y if velmora_insert(a, b)]\n",
            "f'{velmora_insert(a, b)}'\n",
            "match velmora_insert(a, b):\n    case _:\n        pass\n",
            "match x:\n    case _ if velmora_insert(a, b):\n        pass\n",
            "def f[T: velmora_insert(a, b)]():\n    pass\n",
            "{**velmora_insert(a, b)}\n",
            "f(*velmora_insert(a, b))\n",
        ]
        for source in sources:
            with self.subTest(source=source):
                self.assert_authored_at(source, source[:source.index("velmora_insert(")].count("\n") + 1)

    def test_look_alike_spelling_reaches_the_tree_as_the_marker(self):
        full_width = "\uff56\uff45\uff4c\uff4d\uff4f\uff52\uff41_insert"
        self.assert_authored_at(f"x = 1\n{full_width}(a, b)\n", 2)

    def test_rules_are_checked_first(self):
        cases = [
            ("velmora_insert(a, b)\nimport os\nvelmora_pyimport(m)\n",
             "velmora_pyimport(...) at line 3 must appear in the contiguous top-of-Velmora-scope prefix"),
            ("velmora_insert(a, b)\nif velmora_elif(n):\n    pass\n",
             "velmora_elif(...) at line 2 is valid only in real elif position"),
            ("if a:\n    pass\nelif velmora_elif(n):\n    x = 1\n",
             "velmora_elif marker body at line 4 must be empty-equivalent"),
            ("if a:\n    pass\nelif velmora_elif(n):\n    pass\n    while x:\n        pass\n",
             "velmora_elif marker body at line 5 must be empty-equivalent"),
        ]
        for source, message in cases:
            with self.subTest(source=source), self.assertRaises(ValueError) as caught:
                native.compile_validate_source(source)
            self.assertEqual(str(caught.exception), "native schema error: " + message)
        with self.assertRaises(SyntaxError):
            native.compile_validate_source("velmora_insert(a, b)\nif velmora_elif(n):\n    pass\ndef (")

    def test_filename_appears_only_in_syntax_errors(self):
        for args, suffix in [((), " in <velmora>"), ((None,), " in <velmora>"), (("t.py",), " in t.py"),
                             (("",), " in ")]:
            with self.subTest(args=args), self.assertRaises(SyntaxError) as caught:
                native.compile_validate_source("x = (\n", *args)
            self.assertTrue(caught.exception.args[0].endswith(suffix), caught.exception.args[0])
        with self.assertRaises(ValueError) as caught:
            native.compile_validate_source("velmora_insert(a, b)\n", filename="t.py")
        self.assertEqual(str(caught.exception), authored_message(1))

    def test_arguments(self):
        self.assertIsNone(native.compile_validate_source(source="x\n", filename=None))
        cases = [
            ((), {}, "compile_validate_source() missing 1 required positional argument: 'source'"),
            (("x", None, 1), {}, "compile_validate_source() takes from 1 to 2 positional arguments but 3 were given"),
            (("x",), {"name": 1}, "compile_validate_source() got an unexpected keyword argument 'name'"),
            ((1,), {}, "'int' object is not an instance of 'str'"),
            (("x", b"f"), {}, "'bytes' object is not an instance of 'str'"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                native.compile_validate_source(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(native.compile_validate_source.__text_signature__, "(source, filename=None)")

    def test_deep_source_on_a_small_stack_fails_cleanly(self):
        source = "x = " + "-" * 990 + "velmora_insert(a, b)\n"
        outcomes = []

        def run():
            try:
                native.compile_validate_source(source)
            except ValueError as error:
                outcomes.append(str(error))

        run_on_small_stack(run)
        self.assertEqual(len(outcomes), 1)
        self.assertIn(outcomes[0], (authored_message(1),
                                    "native schema error: template source nests too deeply to walk"))


if __name__ == "__main__":
    unittest.main()
