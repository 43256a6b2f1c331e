// The ref and unroll scan: ref rows for every velmora_ref use, unroll rows for
// loops over velmora_for, the marker rows they point to, and their errors.
#include <gtest/gtest.h>

#include "package_test_support.h"

namespace velmora {
namespace {

using testing::scan_all;
using testing::schema_error_of;
using Rows = std::vector<std::string>;

using RefCase = testing::SourceCase;

// Each case lists the ref rows of a source after both scans, in the order the ref walk emits them.
TEST(RefScan, ValueAndSentinelForms) {
  // A value form is a ref call used as a value; a sentinel form puts the call under an attribute,
  // and the attribute name is stored. When the argument is another call there is no literal, and
  // that inner call gets no row.
  const RefCase cases[] = {
      {"value form", "value = velmora_ref('pkg.mod')\n", {"#0 value load literal=pkg.mod [value_form]"}},
      {"sentinel store",
       "velmora_ref('pkg.mod')._ = 3\n",
       {"#0 sentinel_attribute store sentinel=_ literal=pkg.mod [sentinel_attribute]"}},
      {"sentinel delete",
       "del velmora_ref('pkg.mod').velmora_v\n",
       {"#0 sentinel_attribute delete sentinel=velmora_v literal=pkg.mod [sentinel_attribute]"}},
      {"sentinel load; the call below is not walked",
       "x = velmora_ref(velmora_ref('a')).velmora_v + 1\n",
       {"#0 sentinel_attribute load sentinel=velmora_v [sentinel_attribute]"}},
      {"other attributes are walked",
       "velmora_ref('a').other\nx.velmora_ref('b')\n",
       {"#0 value load literal=a [value_form]"}},
      {"nested calls, outer first",
       "f(velmora_ref(velmora_ref('x')))\n",
       {"#0 value load [value_form]", "#1 value load literal=x [value_form]"}},
      {"literal paths need one identifier string and no keywords",
       "a = velmora_ref('a..b')\nb = velmora_ref('')\nc = velmora_ref(name)\nd = velmora_ref('x', "
       "external=obj)\n"
       "e = velmora_ref('x', 'y')\nf = velmora_ref(b'x')\ng = velmora_ref('_a.b2')\nh = "
       "velmora_ref('\xc3\xa9')\n",
       {"#0 value load [value_form]", "#1 value load [value_form]", "#2 value load [value_form]",
        "#3 value load [value_form]", "#5 value load [value_form]", "#6 value load [value_form]",
        "#7 value load literal=_a.b2 [value_form]", "#8 value load [value_form]"}},
      {"annotations and defaults of signatures",
       "def f(a: velmora_ref('s'), b=velmora_ref('t'), *, c: velmora_ref('u')=velmora_ref('v')): pass\n"
       "g = lambda x=velmora_ref('w'): 0\n",
       {"#0 value load literal=s [value_form]", "#1 value load literal=t [value_form]",
        "#2 value load literal=u [value_form]", "#3 value load literal=v [value_form]",
        "#4 value load literal=w [value_form]"}},
      {"def: decorators first, then signature, body, return annotation",
       "@d(velmora_ref('a'))\ndef f(x=velmora_ref('b')) -> velmora_ref('c'):\n    return velmora_ref('d')\n",
       {"#3 value load literal=a [value_form]", "#0 value load literal=b [value_form]",
        "#1 value load literal=d [value_form]", "#2 value load literal=c [value_form]"}},
      {"class: bases, keywords, decorators, body",
       "@d(velmora_ref('a'))\nclass C(velmora_ref('b'), m=velmora_ref('c')):\n    x = velmora_ref('d')\n",
       {"#0 value load literal=b [value_form]", "#1 value load literal=c [value_form]",
        "#3 value load literal=a [value_form]", "#2 value load literal=d [value_form]"}},
      {"statements neither walk enters",
       "async def f():\n    async for a in velmora_ref('x'):\n        pass\n    async with "
       "velmora_ref('y'):\n"
       "        pass\n    return velmora_ref('z')\nmatch velmora_ref('m'):\n    case 1:\n        pass\n"
       "import velmora_ref\n",
       {"#0 value load literal=z [value_form]"}},
  };
  // Each source runs through both scans; on failure the case name and source are printed.
  for (const RefCase& c : cases) {
    auto s = scan_all(c.source);
    EXPECT_EQ(s->refs(), c.rows) << c.name << "\n" << c.source;
  }
}

// Each ref row points at the marker row of its own call: first the sentinel target on the left,
// then the value with the external keyword on the right.
TEST(RefScan, RowsPointToTheMarkerOfTheirCall) {
  auto s = scan_all("x = 1\nvelmora_ref('a')._ = velmora_ref('b.c', external=e)\n");
  ASSERT_EQ(s->package.ref_markers.size(), 2u);
  const TemplatePackage& p = s->package;
  auto marker_path = [&](const RefMarkerRow& r) { return p.ast_path_at(p.markers.at(r.marker_id).ast_path); };
  EXPECT_EQ(marker_path(p.ref_markers[0]), "body[1]/targets[0]/value");
  EXPECT_EQ(marker_path(p.ref_markers[1]), "body[1]/value");
  EXPECT_EQ(p.string_at(p.markers.at(p.ref_markers[1].marker_id).source_name), "velmora_ref");
}

// A bare ref statement, with or without a sentinel and at any depth, is rejected. Refs and loops
// inside a velmora_hole with block, its items included, get no marker row from the marker scan, so
// the ref scan fails its lookup.
TEST(RefScan, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"velmora_ref('a')._\n", "unsupported velmora_ref statement context"},
      {"velmora_ref('a')\n", "unsupported velmora_ref statement context"},
      {"def f():\n    velmora_ref('a').velmora_v\n", "unsupported velmora_ref statement context"},
      {"with velmora_hole(x) as velmora_fallback:\n    y = velmora_ref('a')\n",
       "native package marker row is missing for velmora_ref at body[0]/body[0]/value"},
      {"with velmora_hole(x, velmora_ref('a')):\n    pass\n",
       "native package marker row is missing for velmora_ref at body[0]/items[0]/context_expr/args[1]"},
      {"with velmora_hole(x):\n    for i in velmora_for(y):\n        pass\n",
       "native package marker row is missing for velmora_for at body[0]/body[0]/iter"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(schema_error_of([&] { scan_all(source); }), message) << source;
  }
  // A failure ends the walk: nothing after the failing statement is recorded.
  testing::Scanned s;
  const char* source = "a = velmora_ref('a')\nvelmora_ref('b')\nc = velmora_ref('c')\n";
  s.module = testing::parse(source);
  s.scopes = collect_module_scopes(s.module.body, source_line_index_build(source), 1);
  scan_module_markers(s.module.body, s.scopes, s.package, s.collector);
  EXPECT_NE(schema_error_of([&] { scan_module_refs(s.module.body, s.package); }), "");
  EXPECT_EQ(s.refs(), (Rows{"#0 value load literal=a [value_form]"}));
}

// Each case lists unroll rows as statement, target, iter, domain, body, optional else, bound
// names, domain shape and flags.
TEST(UnrollScan, Rows) {
  // Two things the rows below show: a signature with no argument or with two leaves domain and
  // shape empty, while a keyword keeps the first argument and still flags invalid_signature. A
  // starred argument is not flagged, an attribute target binds nothing and is unsupported, and an
  // async for yields no row.
  const RefCase cases[] = {
      {"tuple domain",
       "for item in velmora_for((1, 2, 3)):\n    pass\n",
       {"#0 body[0] body[0]/target body[0]/iter domain=body[0]/iter/args[0] body[0]/body bind=item "
        "shape=tuple "
        "[statement_context,for_statement,simple_target,literal_domain]"}},
      {"range domains and other calls",
       "for i in velmora_for(range(4)):\n    pass\nfor i in velmora_for(builtins.range(4)):\n    pass\n"
       "for i in velmora_for(make()):\n    pass\n",
       {"#0 body[0] body[0]/target body[0]/iter domain=body[0]/iter/args[0] body[0]/body bind=i shape=range "
        "[statement_context,for_statement,simple_target,literal_domain]",
        "#1 body[1] body[1]/target body[1]/iter domain=body[1]/iter/args[0] body[1]/body bind=i shape=range "
        "[statement_context,for_statement,simple_target,literal_domain]",
        "#2 body[2] body[2]/target body[2]/iter domain=body[2]/iter/args[0] body[2]/body bind=i shape=call "
        "[statement_context,for_statement,simple_target]"}},
      {"name domain and target shapes",
       "for k in velmora_for(items):\n    pass\nfor a, (b, *c) in velmora_for([x]):\n    pass\n"
       "for obj.attr in velmora_for(x.y):\n    pass\n",
       {"#0 body[0] body[0]/target body[0]/iter domain=body[0]/iter/args[0] body[0]/body bind=k shape=name "
        "[statement_context,for_statement,simple_target,external_domain_candidate]",
        "#1 body[1] body[1]/target body[1]/iter domain=body[1]/iter/args[0] body[1]/body bind=a,b,c "
        "shape=list "
        "[statement_context,for_statement,simple_target,literal_domain]",
        "#2 body[2] body[2]/target body[2]/iter domain=body[2]/iter/args[0] body[2]/body bind= "
        "shape=Attribute "
        "[statement_context,for_statement,unsupported_target]"}},
      {"signatures",
       "for i in velmora_for():\n    pass\nfor i in velmora_for(a, b):\n    pass\n"
       "for i in velmora_for(x, step=2):\n    pass\nfor i in velmora_for(*x):\n    pass\n",
       {"#0 body[0] body[0]/target body[0]/iter domain= body[0]/body bind=i shape= "
        "[statement_context,for_statement,invalid_signature,simple_target]",
        "#1 body[1] body[1]/target body[1]/iter domain= body[1]/body bind=i shape= "
        "[statement_context,for_statement,invalid_signature,simple_target]",
        "#2 body[2] body[2]/target body[2]/iter domain=body[2]/iter/args[0] body[2]/body bind=i shape=name "
        "[statement_context,for_statement,invalid_signature,simple_target,external_domain_candidate]",
        "#3 body[3] body[3]/target body[3]/iter domain=body[3]/iter/args[0] body[3]/body bind=i "
        "shape=Starred "
        "[statement_context,for_statement,simple_target]"}},
      {"else block; nested loops after their outer loop; async for has none",
       "def f():\n    for i in velmora_for(x):\n        for j in velmora_for(lambda: 0):\n            pass\n"
       "    else:\n        pass\n    async for k in velmora_for(y):\n        pass\n",
       {"#0 body[0]/body[0] body[0]/body[0]/target body[0]/body[0]/iter domain=body[0]/body[0]/iter/args[0] "
        "body[0]/body[0]/body orelse=body[0]/body[0]/orelse bind=i shape=name "
        "[statement_context,for_statement,has_else,simple_target,external_domain_candidate]",
        "#1 body[0]/body[0]/body[0] body[0]/body[0]/body[0]/target body[0]/body[0]/body[0]/iter "
        "domain=body[0]/body[0]/body[0]/iter/args[0] body[0]/body[0]/body[0]/body bind=j shape=Lambda "
        "[statement_context,for_statement,simple_target]"}},
  };
  for (const RefCase& c : cases) {
    auto s = scan_all(c.source);
    EXPECT_EQ(s->unrolls(), c.rows) << c.name << "\n" << c.source;
  }
}

// The marker scan already put the iter and statement paths in the table; the unroll row then adds
// target, "" for the missing domain, body and orelse in that order.
TEST(UnrollScan, RowsInternPathsBindingsAndShapeInOrder) {
  auto s = scan_all("for a in velmora_for():\n    pass\nelse:\n    pass\n");
  const TemplatePackage& p = s->package;
  // The marker scan interned body[0]/iter and body[0] first (marker path, statement path).
  EXPECT_EQ(p.ast_path_table, (std::vector<std::string_view>{"body[0]/iter", "body[0]", "body[0]/target", "",
                                                             "body[0]/body", "body[0]/orelse"}));
  // The empty domain shape is the last string interned.
  EXPECT_EQ(p.string_table.back(), "");
  EXPECT_EQ(binding_set_strs(p, p.unroll_markers[0].target_bindings), (std::vector<std::string_view>{"a"}));
}

// domain_shape is called on a parsed expression directly; a call whose attribute is named range
// still counts as range, and the bare name range is just a name.
TEST(UnrollScan, DomainShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"x or y", "BoolOp"},
      {"(y := 1)", "NamedExpr"},
      {"1 + 2", "BinOp"},
      {"-x", "UnaryOp"},
      {"a if b else c", "IfExp"},
      {"{1: 2}", "Dict"},
      {"{1}", "Set"},
      {"[i for i in x]", "ListComp"},
      {"{i for i in x}", "SetComp"},
      {"{i: i for i in x}", "DictComp"},
      {"(i for i in x)", "GeneratorExp"},
      {"a < b", "Compare"},
      {"f'{x}'", "JoinedStr"},
      {"'abc'", "Constant"},
      {"x[0]", "Subscript"},
      {"x.range()", "range"},
      {"range", "name"},
      {"(1,)", "tuple"},
      {"[]", "list"},
  };
  for (const auto& [domain, shape] : cases) {
    const std::string source = std::string("x = ") + domain + "\n";
    pyparse::Module module = testing::parse(source);
    const auto* assign = pyparse::as<pyparse::AssignStmt>(module.body[0]);
    EXPECT_EQ(domain_shape(*assign->value), shape) << domain;
  }
}

}  // namespace
}  // namespace velmora
