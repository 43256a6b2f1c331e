// Messages of the marker rules met during extraction, and their order.
#include <gtest/gtest.h>

#include "test_support.h"

namespace velmora {
namespace {

using testing::extract_error;

// An empty message means extraction raised no error for that source.
struct ErrorCase {
  const char* source;
  const char* message;  // "" when the source passes
};

// Each source runs on its own, and the first error message produced is compared.
void run_cases(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(extract_error(c.source), c.message) << c.source;
}

// Any bare callee starting with `velmora_` that is not a known marker is rejected, including case
// variants and the bare prefix. `velmora_elif` and `velmora_params` used as ordinary calls are
// rejected too. Attribute callees, names that merely contain the text, and plain `velmora` pass. A
// missing name argument and a non-identifier one give distinct messages. `velmora_pyimport`,
// `velmora_for` and `velmora_comment` accept no arguments. `external=` must be a bare name, while
// `**m` beside it passes.
TEST(MarkerErrors, UnsupportedNamesAndNameArguments) {
  run_cases({
      {"f(velmora_Hole(n))\n", "unsupported native direct call marker: velmora_Hole"},
      {"velmora_elif(n)\n", "unsupported native direct call marker: velmora_elif"},
      {"x = velmora_params(n)\n", "unsupported native direct call marker: velmora_params"},
      {"velmora_(n)\n", "unsupported native direct call marker: velmora_"},
      {"m.velmora_hole(n)\nxvelmora_hole(n)\nvelmora(n)\nprint(x)\n", ""},
      {"velmora_hole()\n", "velmora_hole requires a name argument"},
      {"velmora_hole('n')\n", "velmora_hole name argument must be a bare identifier"},
      {"x = velmora_keep()\n", "velmora_keep requires a name argument"},
      {"velmora_pass(a.b)\n", "velmora_pass name argument must be a bare identifier"},
      {"velmora_bind_external()\n", "velmora_bind_external requires a name argument"},
      {"velmora_pyimport()\nvelmora_for()\nvelmora_comment()\n", ""},
      {"velmora_ref('a', external=v.w)\n", "velmora_ref external argument must be a bare identifier"},
      {"velmora_ref(**m, external=v)\n", ""},
  });
}

// The two-positional expression form rejects `kind=`, `ref=` and `**kwargs`, and an unknown
// keyword is named even when `**k` follows it. `order=True` and `order=-1` both fail the
// integer-constant rule. `pyimport=` must be a tuple, possibly empty, whose entries are bare-name
// `velmora_pyimport(...)` calls.
TEST(MarkerErrors, InsertArguments) {
  run_cases({
      {"velmora_insert(a)\n",
       "velmora_insert expects 1 positional argument (decorator) or 2 positional arguments (expression)"},
      {"velmora_insert('a', b)\n", "velmora_insert name argument must be a bare identifier"},
      {"velmora_insert(a, b, kind='block')\n", "velmora_insert kind= is only valid on decorator-form shells"},
      {"velmora_insert(a, b, ref=r)\n", "velmora_insert ref= is only valid on decorator-form shells"},
      {"velmora_insert(a, b, **k)\n", "velmora_insert does not accept **kwargs"},
      {"velmora_insert(a, b, order=1, pyimport=(velmora_pyimport(m),))\nvelmora_insert(a, b, pyimport=())\n",
       ""},
      {"velmora_insert(a, b, order=True)\n", "velmora_insert order must be an integer constant"},
      {"velmora_insert(a, b, order=-1)\n", "velmora_insert order must be an integer constant"},
      {"velmora_insert(a, b, pyimport=[])\n", "velmora_insert pyimport= must be a tuple"},
      {"velmora_insert(a, b, pyimport=(m.velmora_pyimport(x),))\n",
       "velmora_insert pyimport= entries must be velmora_pyimport(...) calls"},
      {"velmora_insert(a, b, other=1)\n", "velmora_insert does not accept keyword `other`"},
      {"velmora_insert(a, b, other=1, **k)\n", "velmora_insert does not accept keyword `other`"},
  });
}

// The decorator form takes exactly one positional name and may carry `kind=`, `ref=` and `order=`.
// `kind=` must be one of three literal strings, `pyimport=` is rejected, and a float order fails
// the integer rule.
TEST(MarkerErrors, InsertShellArguments) {
  run_cases({
      {"@velmora_insert(n, kind='block', ref=r, order=2)\ndef f():\n    pass\n", ""},
      {"@velmora_insert()\ndef f():\n    pass\n",
       "velmora_insert expects 1 positional argument (decorator) or 2 positional arguments (expression)"},
      {"@velmora_insert(n, x)\nclass C:\n    pass\n",
       "velmora_insert expects 1 positional argument (decorator) or 2 positional arguments (expression)"},
      {"@velmora_insert('n')\ndef f():\n    pass\n", "velmora_insert name argument must be a bare identifier"},
      {"@velmora_insert(n, kind=1)\ndef f():\n    pass\n", "velmora_insert kind= must be a string constant"},
      {"@velmora_insert(n, kind='other')\ndef f():\n    pass\n",
       "velmora_insert kind= must be the literal string 'block', 'elif', or 'params'"},
      {"@velmora_insert(n, pyimport=())\ndef f():\n    pass\n",
       "velmora_insert pyimport= is only valid on expression-form inserts"},
      {"@velmora_insert(n, order=1.0)\ndef f():\n    pass\n", "velmora_insert order must be an integer constant"},
  });
}

// The `as` target must be exactly the bare name `velmora_fallback`; parentheses around it are
// accepted, an attribute is not. A missing `as` is reported before a missing hole name.
TEST(MarkerErrors, BlockAndElifHoles) {
  run_cases({
      {"with velmora_hole(n):\n    pass\n", "defaulted block holes require `as velmora_fallback`"},
      {"with velmora_hole(n) as other:\n    pass\n", "defaulted block holes require `as velmora_fallback`"},
      {"with velmora_hole(n) as (velmora_fallback):\n    pass\n", ""},
      {"with velmora_hole(n) as x.velmora_fallback:\n    pass\n",
       "defaulted block holes require `as velmora_fallback`"},
      {"with velmora_hole():\n    pass\n", "defaulted block holes require `as velmora_fallback`"},
      {"with velmora_hole() as velmora_fallback:\n    pass\n", "velmora_hole requires a name argument"},
      {"if a:\n    pass\nelif velmora_elif():\n    pass\n", "velmora_elif requires a name argument"},
  });
}

// A placeholder index must be plain decimal without leading zeros or extra underscores, and an
// index too large for 64 bits is rejected as a malformed name. Indexes must run from 0 in keyword
// order. A carrier's value must be the import/export call itself. Any import/export elsewhere in
// the arguments (nested call, `**` value, list, f-string) is a carrier error, and that error wins
// over the reserved `_` keyword.
TEST(MarkerErrors, FuncargsDirectives) {
  const char* carrier =
      "velmora_import(...) / velmora_export(...) are only valid as direct __velmora_ph_{N}__= carriers "
      "inside velmora_funcargs(...)";
  const char* placeholder_name =
      "velmora_funcargs directive placeholder names must match __velmora_ph_{N}__";
  run_cases({
      {"velmora_funcargs(__velmora_ph_0__=velmora_import(a), __velmora_ph_1__=velmora_export(b))\n", ""},
      {"velmora_funcargs(__velmora_ph_1__=velmora_import(a))\n",
       "velmora_funcargs directive placeholders must be contiguous and ordered from __velmora_ph_0__"},
      {"velmora_funcargs(__velmora_ph_1__=velmora_import(a), __velmora_ph_0__=velmora_import(b))\n",
       "velmora_funcargs directive placeholders must be contiguous and ordered from __velmora_ph_0__"},
      {"velmora_funcargs(__velmora_ph_01__=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph_x__=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph__=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph___=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph_0_=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph_18446744073709551616__=velmora_import(a))\n", placeholder_name},
      {"velmora_funcargs(__velmora_ph_0__=g(velmora_import(a)))\n",
       "velmora_funcargs directive placeholders may only carry direct velmora_import(...) or "
       "velmora_export(...) calls"},
      {"velmora_funcargs(g(velmora_export(b)))\n", carrier},
      {"velmora_funcargs(**g(velmora_export(b)))\n", carrier},
      {"velmora_funcargs(k=[velmora_import(b)])\n", carrier},
      {"velmora_funcargs(f'{velmora_import(b)}')\n", carrier},
      {"velmora_funcargs(_=1)\n",
       "keyword `_` is reserved inside velmora_funcargs(...); use "
       "__velmora_ph_{N}__=velmora_import/export(...) for payload-local directives"},
      {"velmora_funcargs(velmora_export(b), _=1)\n", carrier},
  });
}

// Extraction stops at the first error. In the second case the parameter default is walked before
// the body, so `velmora_Bad` is reported rather than the empty hole.
TEST(MarkerErrors, FirstFailureEndsTheWalk) {
  run_cases({
      {"velmora_hole()\nvelmora_Bad(x)\n", "velmora_hole requires a name argument"},
      {"def f(a=velmora_Bad(x)):\n    velmora_hole()\n", "unsupported native direct call marker: velmora_Bad"},
  });
}

}  // namespace
}  // namespace velmora
