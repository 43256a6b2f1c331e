// The marker scan: which sites it records in which walk position, with which
// path, statement path, scope, resource name and flags, in walk order.
#include <gtest/gtest.h>

#include "package_test_support.h"

namespace velmora {
namespace {

using testing::scan_markers;
using testing::schema_error_of;
using Rows = std::vector<std::string>;

using ScanCase = testing::SourceCase;

// Each case also checks that every marker's scope is the innermost scope of
// its path and that source orders run with the marker ids.
void run_cases(const std::vector<ScanCase>& cases) {
  // Each case pairs a name and a source with the expected rows in walk order. An empty list means
  // the source must yield no marker at all.
  for (const ScanCase& c : cases) {
    // Parses and scans one source. The result holds the package, the scope infos and the marker
    // collector.
    auto s = scan_markers(c.source);
    // Each expected row reads: kind, source name, the syntax-tree path after @, the statement path
    // after S=, scope id, owner path joined with '/', optional res= resource name, then flags.
    EXPECT_EQ(s->markers(), c.rows) << c.name << "\n" << c.source;
    // The scope check runs over the raw package rows, independent of the rendered strings.
    for (const MarkerRow& m : s->package.markers) {
      // This is a second route to the scope: find_innermost_scope over the scope infos, given the
      // marker's path text, must give the id the scan stored. For example,
      // body[0]/body[0]/body[1]/value in the nested-scopes case lies under def m at
      // body[0]/body[0], so it is scope 2.
      const ScopeInfo& scope = find_innermost_scope(s->scopes, s->package.ast_path_at(m.ast_path));
      EXPECT_EQ(m.scope_id, scope.scope_id) << c.name << " marker " << m.marker_id;
      // Both count from 0 in recording order.
      EXPECT_EQ(m.source_order, m.marker_id) << c.name;
    }
    // The counter ends at the row count, so no site used up an order without leaving a row.
    EXPECT_EQ(s->collector.next_source_order, s->package.markers.size()) << c.name;
  }
}

// Statement fields are visited in a fixed order: targets before value, annotation before value,
// for target before iter, exc before cause, and handlers before orelse before finalbody. A marker
// under an else branch or handler body takes that nested statement as S=, e.g.
// S=body[4]/orelse[0]. An aliased import gives two rows at names[0]: the arg on the name, then the
// keep on the alias. In a from-import only the first marked module piece counts, and it is
// recorded at the statement itself with is_statement_marker. Async for, async with, match,
// except*, type and global statements are not entered.
TEST(MarkerScan, StatementPositions) {
  run_cases({
      {"expression statement",
       "velmora_pass(x)\n",
       {"pass velmora_pass @body[0]/value S=body[0] scope=0 owner= res=x [call_context]"}},
      {"every statement field",
       "del x__velmora_arg__\n"
       "y__velmora_arg__ = velmora_hole(a)\n"
       "z__velmora_keep__ += velmora_hole(b)\n"
       "w: velmora_hole(c) = velmora_hole(d)\n"
       "for i__velmora_arg__ in velmora_hole(e):\n    pass\nelse:\n    velmora_pass(f)\n"
       "while velmora_hole(g):\n    pass\n"
       "if velmora_hole(h):\n    pass\nelse:\n    velmora_keep(i)\n"
       "raise velmora_hole(j) from velmora_hole(k)\n"
       "try:\n    pass\nexcept velmora_hole(l):\n    velmora_pass(m)\nelse:\n    velmora_pass(m2)\n"
       "finally:\n    velmora_pass(m3)\n"
       "assert velmora_hole(n), velmora_hole(o)\n"
       "import p__velmora_arg__ as q__velmora_keep__\n",
       {"arg_identifier velmora_arg_identifier @body[0]/targets[0] S=body[0] scope=0 owner= res=x "
        "[identifier_context,is_metadata_marker]",
        "arg_identifier velmora_arg_identifier @body[1]/targets[0] S=body[1] scope=0 owner= res=y "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[1]/value S=body[1] scope=0 owner= res=a [call_context]",
        "keep_identifier velmora_keep_identifier @body[2]/target S=body[2] scope=0 owner= res=z "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[2]/value S=body[2] scope=0 owner= res=b [call_context]",
        "hole velmora_hole @body[3]/annotation S=body[3] scope=0 owner= res=c [call_context]",
        "hole velmora_hole @body[3]/value S=body[3] scope=0 owner= res=d [call_context]",
        "arg_identifier velmora_arg_identifier @body[4]/target S=body[4] scope=0 owner= res=i "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[4]/iter S=body[4] scope=0 owner= res=e [call_context]",
        "pass velmora_pass @body[4]/orelse[0]/value S=body[4]/orelse[0] scope=0 owner= res=f [call_context]",
        "hole velmora_hole @body[5]/test S=body[5] scope=0 owner= res=g [call_context]",
        "hole velmora_hole @body[6]/test S=body[6] scope=0 owner= res=h [call_context]",
        "keep velmora_keep @body[6]/orelse[0]/value S=body[6]/orelse[0] scope=0 owner= res=i "
        "[call_context,is_metadata_marker]",
        "hole velmora_hole @body[7]/exc S=body[7] scope=0 owner= res=j [call_context]",
        "hole velmora_hole @body[7]/cause S=body[7] scope=0 owner= res=k [call_context]",
        "hole velmora_hole @body[8]/handlers[0]/type S=body[8] scope=0 owner= res=l [call_context]",
        "pass velmora_pass @body[8]/handlers[0]/body[0]/value S=body[8]/handlers[0]/body[0] scope=0 owner= "
        "res=m [call_context]",
        "pass velmora_pass @body[8]/orelse[0]/value S=body[8]/orelse[0] scope=0 owner= res=m2 [call_context]",
        "pass velmora_pass @body[8]/finalbody[0]/value S=body[8]/finalbody[0] scope=0 owner= res=m3 "
        "[call_context]",
        "hole velmora_hole @body[9]/test S=body[9] scope=0 owner= res=n [call_context]",
        "hole velmora_hole @body[9]/msg S=body[9] scope=0 owner= res=o [call_context]",
        "arg_identifier velmora_arg_identifier @body[10]/names[0] S=body[10] scope=0 owner= res=p "
        "[identifier_context,is_metadata_marker]",
        "keep_identifier velmora_keep_identifier @body[10]/names[0] S=body[10] scope=0 owner= res=q "
        "[identifier_context,is_metadata_marker]"}},
      {"from-import module pieces stop at the first marker",
       "from a__velmora_arg__.b__velmora_keep__ import c\n"
       "from a.b__velmora_keep__ import c__velmora_arg__ as d__velmora_keep__\nfrom . import e\n",
       {"arg_identifier velmora_arg_identifier @body[0] S=body[0] scope=0 owner= res=a "
        "[identifier_context,is_statement_marker,is_metadata_marker]",
        "keep_identifier velmora_keep_identifier @body[1] S=body[1] scope=0 owner= res=b "
        "[identifier_context,is_statement_marker,is_metadata_marker]",
        "arg_identifier velmora_arg_identifier @body[1]/names[0] S=body[1] scope=0 owner= res=c "
        "[identifier_context,is_metadata_marker]",
        "keep_identifier velmora_keep_identifier @body[1]/names[0] S=body[1] scope=0 owner= res=d "
        "[identifier_context,is_metadata_marker]"}},
      {"statements that are not entered",
       "async def f():\n    async for a in velmora_for(x):\n        velmora_hole(a)\n"
       "    async with velmora_hole(b):\n        pass\n    velmora_keep(k)\n"
       "match y:\n    case 1:\n        velmora_hole(c)\n"
       "try:\n    pass\nexcept* E:\n    velmora_hole(d)\n"
       "type T = velmora_hole(e)\nglobal g__velmora_arg__\n",
       {"keep velmora_keep @body[0]/body[2]/value S=body[0]/body[2] scope=1 owner=f res=k "
        "[call_context,is_metadata_marker]"}},
  });
}

// A velmora_hole as the first with item turns the whole statement into one statement-marker row at
// body[0], and nothing inside is scanned, so the velmora_pass and velmora_ref in the body have no
// rows. In any later item the hole is an ordinary expression at items[1]/context_expr, and the
// body is walked. The as target is walked too, which gives items[0]/optional_vars/value.
TEST(MarkerScan, WithHoleStatement) {
  run_cases({
      {"hole statement stops the walk",
       "with velmora_hole(body) as velmora_fallback:\n    velmora_pass(y)\n    velmora_ref('a')\n",
       {"hole velmora_hole @body[0] S=body[0] scope=0 owner= res=body [call_context,is_statement_marker]"}},
      {"hole in a later item is an expression",
       "with open(f__velmora_arg__) as g, velmora_hole(x):\n    velmora_pass(y)\n",
       {"arg_identifier velmora_arg_identifier @body[0]/items[0]/context_expr/args[0] S=body[0] scope=0 "
        "owner= "
        "res=f [identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[0]/items[1]/context_expr S=body[0] scope=0 owner= res=x [call_context]",
        "pass velmora_pass @body[0]/body[0]/value S=body[0]/body[0] scope=0 owner= res=y [call_context]"}},
      {"as target",
       "with f() as velmora_hole(x).y:\n    pass\n",
       {"hole velmora_hole @body[0]/items[0]/optional_vars/value S=body[0] scope=0 owner= res=x "
        "[call_context]"}},
  });
}

// Expression order is not always source order: a conditional gives test, then body, then orelse
// (f, g, e, h, i). Dict displays list every key before any value; a ** entry has no key, so keys
// starts at [1] while values keeps [0]. f-string format specs and all three slice parts are
// walked. Only plain-name callees make marker calls, so x.velmora_hole(y) gives nothing. A
// plain-name external= yields a bind_external row at args[0], even on x.velmora_ref.
// external=obj.attr yields none, and velmora_ref rows carry no res.
TEST(MarkerScan, ExpressionPositions) {
  run_cases({
      {"operators",
       "x = velmora_hole(a) or (b__velmora_arg__ := -velmora_hole(c) + velmora_hole(d))\n",
       {"hole velmora_hole @body[0]/value/values[0] S=body[0] scope=0 owner= res=a [call_context]",
        "arg_identifier velmora_arg_identifier @body[0]/value/values[1]/target S=body[0] scope=0 owner= "
        "res=b "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[0]/value/values[1]/value/left/operand S=body[0] scope=0 owner= res=c "
        "[call_context]",
        "hole velmora_hole @body[0]/value/values[1]/value/right S=body[0] scope=0 owner= res=d "
        "[call_context]"}},
      {"conditional, comparison, displays",
       "y = velmora_hole(e) if velmora_hole(f) < velmora_hole(g) else [velmora_hole(h), *velmora_hole(i)]\n"
       "{velmora_hole(r)}\n(velmora_hole(s),)\n",
       {"hole velmora_hole @body[0]/value/test/left S=body[0] scope=0 owner= res=f [call_context]",
        "hole velmora_hole @body[0]/value/test/comparators[0] S=body[0] scope=0 owner= res=g [call_context]",
        "hole velmora_hole @body[0]/value/body S=body[0] scope=0 owner= res=e [call_context]",
        "hole velmora_hole @body[0]/value/orelse/elts[0] S=body[0] scope=0 owner= res=h [call_context]",
        "hole velmora_hole @body[0]/value/orelse/elts[1]/value S=body[0] scope=0 owner= res=i [call_context]",
        "hole velmora_hole @body[1]/value/elts[0] S=body[1] scope=0 owner= res=r [call_context]",
        "hole velmora_hole @body[2]/value/elts[0] S=body[2] scope=0 owner= res=s [call_context]"}},
      {"f-string, subscript, slice, attribute",
       "z = f'{velmora_hole(j)!r:{velmora_hole(k)}}'[velmora_hole(l):velmora_hole(m):velmora_hole(n)].attr\n",
       {"hole velmora_hole @body[0]/value/value/value/values[0]/value S=body[0] scope=0 owner= res=j "
        "[call_context]",
        "hole velmora_hole @body[0]/value/value/value/values[0]/format_spec/values[0]/value S=body[0] "
        "scope=0 "
        "owner= res=k [call_context]",
        "hole velmora_hole @body[0]/value/value/slice/lower S=body[0] scope=0 owner= res=l [call_context]",
        "hole velmora_hole @body[0]/value/value/slice/upper S=body[0] scope=0 owner= res=m [call_context]",
        "hole velmora_hole @body[0]/value/value/slice/step S=body[0] scope=0 owner= res=n [call_context]"}},
      {"await and yields",
       "async def g():\n    await velmora_hole(o)\ndef h():\n    yield velmora_hole(p)\n"
       "    yield from velmora_hole(q)\n",
       {"hole velmora_hole @body[0]/body[0]/value/value S=body[0]/body[0] scope=1 owner=g res=o "
        "[call_context]",
        "hole velmora_hole @body[1]/body[0]/value/value S=body[1]/body[0] scope=2 owner=h res=p "
        "[call_context]",
        "hole velmora_hole @body[1]/body[1]/value/value S=body[1]/body[1] scope=2 owner=h res=q "
        "[call_context]"}},
      {"comprehensions",
       "[velmora_hole(a) for x__velmora_arg__ in velmora_hole(b) if velmora_hole(c)]\n"
       "{velmora_hole(s): velmora_hole(t) for u in v for w in velmora_hole(y)}\n",
       {"hole velmora_hole @body[0]/value/elt S=body[0] scope=0 owner= res=a [call_context]",
        "arg_identifier velmora_arg_identifier @body[0]/value/generators[0]/target S=body[0] scope=0 owner= "
        "res=x "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[0]/value/generators[0]/iter S=body[0] scope=0 owner= res=b [call_context]",
        "hole velmora_hole @body[0]/value/generators[0]/ifs[0] S=body[0] scope=0 owner= res=c [call_context]",
        "hole velmora_hole @body[1]/value/key S=body[1] scope=0 owner= res=s [call_context]",
        "hole velmora_hole @body[1]/value/value S=body[1] scope=0 owner= res=t [call_context]",
        "hole velmora_hole @body[1]/value/generators[1]/iter S=body[1] scope=0 owner= res=y [call_context]"}},
      {"dict display keys before values; ** slots keep their number",
       "{**velmora_hole(a), velmora_hole(k): velmora_hole(v)}\n",
       {"hole velmora_hole @body[0]/value/keys[1] S=body[0] scope=0 owner= res=k [call_context]",
        "hole velmora_hole @body[0]/value/values[0] S=body[0] scope=0 owner= res=a [call_context]",
        "hole velmora_hole @body[0]/value/values[1] S=body[0] scope=0 owner= res=v [call_context]"}},
      {"calls: only plain-name callees are marker calls",
       "x.velmora_hole(y)\nprint(velmora_hole(y))\nvelmora_hole(a)(velmora_hole(b))\n"
       "f(x__velmora_arg__=1, **velmora_hole(k))\n",
       {"hole velmora_hole @body[1]/value/args[0] S=body[1] scope=0 owner= res=y [call_context]",
        "hole velmora_hole @body[2]/value/func S=body[2] scope=0 owner= res=a [call_context]",
        "hole velmora_hole @body[2]/value/args[0] S=body[2] scope=0 owner= res=b [call_context]",
        "arg_identifier velmora_arg_identifier @body[3]/value/keywords[0] S=body[3] scope=0 owner= res=x "
        "[identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[3]/value/keywords[1]/value S=body[3] scope=0 owner= res=k [call_context]"}},
      {"the external= keyword of velmora_ref",
       "velmora_ref('a.b', external=NAME)\nx.velmora_ref(external=N2)\nvelmora_ref('c', external=obj.attr)\n",
       {"ref velmora_ref @body[0]/value S=body[0] scope=0 owner= [call_context]",
        "bind_external velmora_bind_external @body[0]/value/args[0] S=body[0] scope=0 owner= res=NAME "
        "[call_context]",
        "bind_external velmora_bind_external @body[1]/value/args[0] S=body[1] scope=0 owner= res=N2 "
        "[call_context]",
        "ref velmora_ref @body[2]/value S=body[2] scope=0 owner= [call_context]"}},
  });
}

// Defaults keep Python's numbering: kw_defaults has a slot per keyword-only parameter, so d's
// default is kw_defaults[1], while g's positional-only and plain defaults share one defaults list.
// Signature markers take the function's scope and owner, though S= is the def. The param-hole
// suffix marks only parameters, without is_metadata_marker. Decorators come after signature and
// body. A class lists its name marker, the kind= insert decorator (decorator_context), bases,
// keywords, body, and then the remaining decorators. A def named velmora_params or velmora_elif
// gives a definitional row. A class named velmora_elif gives none but still takes a scope id, so
// body[2] is scope 3.
TEST(MarkerScan, DefinitionsSignaturesAndDecorators) {
  run_cases({
      {"defaults are numbered as in Python's defaults lists",
       "def f(a, b=velmora_hole(x), *, c, d=velmora_hole(y)): pass\n"
       "def g(a=velmora_hole(x), /, b=velmora_hole(y)): pass\n",
       {"hole velmora_hole @body[0]/args/defaults[0] S=body[0] scope=1 owner=f res=x [call_context]",
        "hole velmora_hole @body[0]/args/kw_defaults[1] S=body[0] scope=1 owner=f res=y [call_context]",
        "hole velmora_hole @body[1]/args/defaults[0] S=body[1] scope=2 owner=g res=x [call_context]",
        "hole velmora_hole @body[1]/args/defaults[1] S=body[1] scope=2 owner=g res=y [call_context]"}},
      {"every parameter kind, with annotations",
       "def f(a__velmora_param_hole__: velmora_hole(t), /, *b__velmora_arg__, c__velmora_keep__,"
       " **d__velmora_param_hole__) -> velmora_hole(r): pass\n",
       {"param_hole_identifier velmora_param_hole_identifier @body[0]/args/posonlyargs[0] S=body[0] scope=1 "
        "owner=f res=a [identifier_context]",
        "hole velmora_hole @body[0]/args/posonlyargs[0]/annotation S=body[0] scope=1 owner=f res=t "
        "[call_context]",
        "arg_identifier velmora_arg_identifier @body[0]/args/vararg S=body[0] scope=1 owner=f res=b "
        "[identifier_context,is_metadata_marker]",
        "keep_identifier velmora_keep_identifier @body[0]/args/kwonlyargs[0] S=body[0] scope=1 owner=f res=c "
        "[identifier_context,is_metadata_marker]",
        "param_hole_identifier velmora_param_hole_identifier @body[0]/args/kwarg S=body[0] scope=1 owner=f "
        "res=d [identifier_context]",
        "hole velmora_hole @body[0]/returns S=body[0] scope=1 owner=f res=r [call_context]"}},
      {"lambda parameters; a variable with the parameter-hole suffix is no marker",
       "f = lambda x__velmora_param_hole__=velmora_hole(d): velmora_hole(b)\nx__velmora_param_hole__ = 1\n",
       {"param_hole_identifier velmora_param_hole_identifier @body[0]/value/args/args[0] S=body[0] scope=0 "
        "owner= res=x [identifier_context]",
        "hole velmora_hole @body[0]/value/args/defaults[0] S=body[0] scope=0 owner= res=d [call_context]",
        "hole velmora_hole @body[0]/value/body S=body[0] scope=0 owner= res=b [call_context]"}},
      {"decorator expressions come after signature, body and return annotation",
       "@deco(velmora_keep(x))\ndef f(y__velmora_arg__):\n    velmora_pass(z)\n",
       {"arg_identifier velmora_arg_identifier @body[0]/args/args[0] S=body[0] scope=1 owner=f res=y "
        "[identifier_context,is_metadata_marker]",
        "pass velmora_pass @body[0]/body[0]/value S=body[0]/body[0] scope=1 owner=f res=z [call_context]",
        "keep velmora_keep @body[0]/decorator_list[0]/args[0] S=body[0] scope=1 owner=f res=x "
        "[call_context,is_metadata_marker]"}},
      {"class: name, insert decorators, bases, keywords, body, decorator expressions",
       "@velmora_insert(slot, kind='block')\n@velmora_insert(a, b)\n"
       "class C__velmora_keep__(velmora_hole(base), metaclass__velmora_arg__=velmora_hole(m)):\n"
       "    velmora_pass(p)\n",
       {"keep_identifier velmora_keep_identifier @body[0] S=body[0] scope=1 owner=C__velmora_keep__ res=C "
        "[definitional_context,is_statement_marker,is_metadata_marker]",
        "insert velmora_insert @body[0]/decorator_list[0] S=body[0] scope=1 owner=C__velmora_keep__ res=slot "
        "[decorator_context]",
        "hole velmora_hole @body[0]/bases[0] S=body[0] scope=1 owner=C__velmora_keep__ res=base "
        "[call_context]",
        "arg_identifier velmora_arg_identifier @body[0]/keywords[0] S=body[0] scope=1 "
        "owner=C__velmora_keep__ "
        "res=metaclass [identifier_context,is_metadata_marker]",
        "hole velmora_hole @body[0]/keywords[0]/value S=body[0] scope=1 owner=C__velmora_keep__ res=m "
        "[call_context]",
        "pass velmora_pass @body[0]/body[0]/value S=body[0]/body[0] scope=1 owner=C__velmora_keep__ res=p "
        "[call_context]",
        "insert velmora_insert @body[0]/decorator_list[1] S=body[0] scope=1 owner=C__velmora_keep__ res=a "
        "[call_context]"}},
      {"definition markers come before the name's identifier marker",
       "def velmora_params(a, b): pass\nclass velmora_elif: pass\n"
       "async def velmora_elif(x__velmora_param_hole__): pass\ndef util__velmora_keep__(): pass\n",
       {"params velmora_params @body[0] S=body[0] scope=1 owner=velmora_params res=velmora_params "
        "[definitional_context,is_statement_marker]",
        "elif velmora_elif @body[2] S=body[2] scope=3 owner=velmora_elif res=velmora_elif "
        "[definitional_context,is_statement_marker]",
        "param_hole_identifier velmora_param_hole_identifier @body[2]/args/args[0] S=body[2] scope=3 "
        "owner=velmora_elif res=x [identifier_context]",
        "keep_identifier velmora_keep_identifier @body[3] S=body[3] scope=4 owner=util__velmora_keep__ "
        "res=util "
        "[definitional_context,is_statement_marker,is_metadata_marker]"}},
      {"nested scopes, including one inside a with statement",
       "class C:\n    def m(self):\n        with x:\n            def inner():\n                "
       "velmora_pass(a)\n"
       "        velmora_pass(b)\n    velmora_pass(c)\nvelmora_pass(d)\n",
       {"pass velmora_pass @body[0]/body[0]/body[0]/body[0]/body[0]/value "
        "S=body[0]/body[0]/body[0]/body[0]/body[0] "
        "scope=3 owner=C/m/inner res=a [call_context]",
        "pass velmora_pass @body[0]/body[0]/body[1]/value S=body[0]/body[0]/body[1] scope=2 owner=C/m res=b "
        "[call_context]",
        "pass velmora_pass @body[0]/body[1]/value S=body[0]/body[1] scope=1 owner=C res=c [call_context]",
        "pass velmora_pass @body[1]/value S=body[1] scope=0 owner= res=d [call_context]"}},
  });
}

// Kinds drop the velmora_ prefix, except velmora_for, whose kind is unroll. velmora_insert with
// one argument gives no row; with two, it names its resource from the first. A string literal, a
// starred argument, or velmora_for, funcargs and comment give no res. Unknown velmora_ names and
// ordinary calls give nothing, and only keep adds is_metadata_marker. bound=True and
// outer_bind=True add explicit_bind_enabled and outer_bind_enabled in that order, whatever the
// keyword order; False adds nothing. velmora_export takes bound=1 with no error and no flag.
TEST(MarkerScan, CallMarkersKindsResourcesAndFlags) {
  run_cases({
      {"names and resources",
       "velmora_hole(slot)\nvelmora_hole('s')\nvelmora_insert(a)\nvelmora_insert(a, b)\nvelmora_keep(x)\n"
       "velmora_export(x)\nvelmora_import(y)\nvelmora_elif(e)\nvelmora_for(n)\nvelmora_funcargs(q)\n"
       "velmora_bind_external(NAME)\nvelmora_comment(c)\nprint(p)\nvelmora_unknown(u)\nvelmora_hole(*s)\n",
       {"hole velmora_hole @body[0]/value S=body[0] scope=0 owner= res=slot [call_context]",
        "hole velmora_hole @body[1]/value S=body[1] scope=0 owner= [call_context]",
        "insert velmora_insert @body[3]/value S=body[3] scope=0 owner= res=a [call_context]",
        "keep velmora_keep @body[4]/value S=body[4] scope=0 owner= res=x [call_context,is_metadata_marker]",
        "export velmora_export @body[5]/value S=body[5] scope=0 owner= res=x [call_context]",
        "import velmora_import @body[6]/value S=body[6] scope=0 owner= res=y [call_context]",
        "elif velmora_elif @body[7]/value S=body[7] scope=0 owner= res=e [call_context]",
        "unroll velmora_for @body[8]/value S=body[8] scope=0 owner= [call_context]",
        "funcargs velmora_funcargs @body[9]/value S=body[9] scope=0 owner= [call_context]",
        "bind_external velmora_bind_external @body[10]/value S=body[10] scope=0 owner= res=NAME "
        "[call_context]",
        "comment velmora_comment @body[11]/value S=body[11] scope=0 owner= [call_context]",
        "hole velmora_hole @body[14]/value S=body[14] scope=0 owner= [call_context]"}},
      {"boundary keywords",
       "velmora_pass(x, bound=True, outer_bind=False)\nvelmora_import(y, outer_bind=True, bound=True)\n"
       "velmora_pass(z, bound=False)\nvelmora_export(w, bound=1)\n",
       {"pass velmora_pass @body[0]/value S=body[0] scope=0 owner= res=x "
        "[call_context,explicit_bind_enabled]",
        "import velmora_import @body[1]/value S=body[1] scope=0 owner= res=y "
        "[call_context,explicit_bind_enabled,outer_bind_enabled]",
        "pass velmora_pass @body[2]/value S=body[2] scope=0 owner= res=z [call_context]",
        "export velmora_export @body[3]/value S=body[3] scope=0 owner= res=w [call_context]"}},
  });
}

// Each bad call sits between two velmora_keep lines. The error stops the scan, so only the first
// keep is recorded and the counter stays at 1.
TEST(MarkerScan, MarkerCallErrorsAppendNothing) {
  // When both keywords are bad, the message names bound, so bound is checked before outer_bind
  // whatever the written order.
  const std::pair<const char*, const char*> cases[] = {
      {"velmora_pyimport(module=os, names=())", "native pyimport names must name at least one name"},
      {"x = velmora_pyimport(names=())", "native pyimport names must name at least one name"},
      {"velmora_pass(x, bound=1)", "boundary keyword `bound` must be a literal True/False"},
      {"velmora_import(x, outer_bind=None)", "boundary keyword `outer_bind` must be a literal True/False"},
      {"velmora_pass(x, outer_bind=y, bound=f())", "boundary keyword `bound` must be a literal True/False"},
      {"velmora_pass(x, bound=True, outer_bind='yes')",
       "boundary keyword `outer_bind` must be a literal True/False"},
  };
  for (const auto& [call, message] : cases) {
    const std::string source = std::string("velmora_keep(a)\n") + call + "\nvelmora_keep(b)\n";
    testing::Scanned s;
    // The source is built by hand instead of through scan_markers, so that the scan call itself
    // runs inside schema_error_of.
    s.module = testing::parse(source);
    s.scopes = collect_module_scopes(s.module.body, source_line_index_build(source), 1);
    // schema_error_of gives the error message, which is empty when the call completes.
    EXPECT_EQ(schema_error_of([&] { scan_module_markers(s.module.body, s.scopes, s.package, s.collector); }),
              message)
        << call;
    // The failing call left no row of its own.
    EXPECT_EQ(s.package.markers.size(), 1u) << call;
    // No source order was taken by the failing call either.
    EXPECT_EQ(s.collector.next_source_order, 1u) << call;
  }
}

// velmora_comment calls with a string-literal first argument, and velmora_pyimport calls, are also
// queued in the collector with the marker id of their row.
TEST(MarkerScan, PendingPyimportsAndComments) {
  auto s = scan_markers(
      "velmora_comment('first')\nvelmora_comment(x)\nvelmora_comment(f'{x}')\nvelmora_comment(1)\n"
      "velmora_comment()\nvelmora_comment('second', 3)\n"
      "velmora_pyimport(module=a.b, names=(c, 'd', e))\n"
      "def f():\n    velmora_pyimport(module='os')\n"
      "velmora_pyimport(module=os, as_=o, as_=p)\n"
      "velmora_pyimport(module=f().x, names=n)\n"
      "velmora_pyimport(names=[g.h, *i], module=m)\n");
  // Every velmora_comment call gets a row, but only 'first' (id 0) and 'second' (id 5) carry a
  // literal payload. A name, an f-string, a number or no argument leaves none.
  const auto& comments = s->collector.pending_comments;
  // Exactly two of the six comment calls qualify.
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ((std::pair(comments[0].payload, comments[0].marker_id)),
            (std::pair(std::string_view("first"), 0ul)));
  // A literal first argument still counts when a second argument follows it.
  EXPECT_EQ((std::pair(comments[1].payload, comments[1].marker_id)),
            (std::pair(std::string_view("second"), 5ul)));

  // Renders one pending pyimport. An absent module or as-name prints '-', and module pieces are
  // joined with dots.
  auto render = [](const PendingPyimport& p) {
    std::string out = "#" + std::to_string(p.marker_id) + " order=" + std::to_string(p.source_order) +
                      " scope=" + std::to_string(p.scope_id) +
                      " module=" + (p.module_path ? testing::join(*p.module_path, ".") : "-") +
                      " names=" + testing::join(p.names) + " as=" + std::string(p.as_name.value_or("-"));
    return out + " [" + testing::join(p.flags) + "]";
  };
  // The list is rendered in queue order, which here follows the marker ids.
  std::vector<std::string> pyimports;
  for (const PendingPyimport& p : s->collector.pending_pyimports) pyimports.push_back(render(p));
  // Ids continue after the six comment rows, with order equal to id. A string name ('d') is
  // dropped from names. A string module is dynamic, and so is f().x. A repeated as_ keeps the
  // first. names=n alone makes a from-import, while a list with no plain names leaves names empty
  // and the import plain. The pyimport inside f takes scope 1.
  EXPECT_EQ(pyimports, (std::vector<std::string>{
                           "#6 order=6 scope=0 module=a.b names=c,e as=- [from_import]",
                           "#7 order=7 scope=1 module=- names= as=- [plain_import,dynamic_module]",
                           "#8 order=8 scope=0 module=os names= as=o [plain_import]",
                           "#9 order=9 scope=0 module=- names=n as=- [from_import,dynamic_module]",
                           "#10 order=10 scope=0 module=m names= as=- [plain_import]",
                       }));
}

// A stem must be a non-empty ASCII identifier, so the bare suffix and the é stem give nothing.
// With two suffixes only the last one is stripped and decides the kind; the rest, including the
// other suffix, is the resource name.
TEST(MarkerScan, IdentifierSuffixes) {
  run_cases({
      {"stems must be ASCII identifiers",
       "__velmora_arg__ = 1\n\xc3\xa9__velmora_arg__ = 2\n_1__velmora_arg__ = 3\n"
       "x__velmora_keep____velmora_arg__ = 4\nv__velmora_arg____velmora_keep__ = 5\n",
       {"arg_identifier velmora_arg_identifier @body[2]/targets[0] S=body[2] scope=0 owner= res=_1 "
        "[identifier_context,is_metadata_marker]",
        "arg_identifier velmora_arg_identifier @body[3]/targets[0] S=body[3] scope=0 owner= "
        "res=x__velmora_keep__ [identifier_context,is_metadata_marker]",
        "keep_identifier velmora_keep_identifier @body[4]/targets[0] S=body[4] scope=0 owner= "
        "res=v__velmora_arg__ [identifier_context,is_metadata_marker]"}},
  });
  // Checks is_identifier directly: only letters, digits and '_' are allowed, with no leading
  // digit. An empty name fails, and any non-ASCII byte fails.
  const std::pair<std::string_view, bool> names[] = {
      {"a", true},    {"_", true},    {"A_9", true},       {"", false},          {"9a", false},
      {"a-b", false}, {"a.b", false}, {"\xc3\xa9", false}, {"a\xc3\xa9", false},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(is_identifier(name), expected) << name;
}

}  // namespace
}  // namespace velmora
