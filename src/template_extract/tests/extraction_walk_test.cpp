// Record order, paths, lines and owners of the extraction walks, source by source.
#include <gtest/gtest.h>

#include "test_support.h"

namespace velmora {
namespace {

using testing::all_records;
using testing::walk_records;
using Records = std::vector<std::string>;

// The expected records are strings from `walk_records`, shaped as "kind name @ast_path Lline
// [owner/path]"; an empty name leaves two spaces after the kind.
struct WalkCase {
  const char* name;
  const char* source;
  Records records;
};

// Uses `EXPECT_EQ`, so every case runs even after a mismatch; the case name and source are printed
// on failure.
void run_cases(const std::vector<WalkCase>& cases) {
  for (const WalkCase& c : cases) {
    EXPECT_EQ(walk_records(c.source), c.records) << c.name << "\n" << c.source;
  }
}

// A hole's kind depends only on its direct parent. As a statement it is `hole.block`; as a return
// value, call argument, keyword value, dict value or list element it is `hole.expr`; under `*` it
// is `positional_variadic`; under `**` it is `named_variadic`. Starred paths end at the `Starred`
// node's `/value`. Positional arguments, starred ones included, are walked before keywords, so `c`
// comes before `b`. Nesting inside `g(...)` or under `.x` still gives `hole.expr`.
TEST(ExtractionWalk, HoleKindFollowsMarkerPosition) {
  run_cases({
      {"statement", "velmora_hole(n)\n", {"hole.block n @body[0]/value L1 []"}},
      {"return value", "def f():\n    return velmora_hole(n)\n",
       {"hole.expr n @body[0]/body[0]/value L2 [f]"}},
      {"call positions", "f(velmora_hole(a), k=velmora_hole(b), *velmora_hole(c), **velmora_hole(d))\n",
       {"hole.expr a @body[0]/value/args[0] L1 []",
        "hole.positional_variadic c @body[0]/value/args[1]/value L1 []",
        "hole.expr b @body[0]/value/keywords[0]/value L1 []",
        "hole.named_variadic d @body[0]/value/keywords[1]/value L1 []"}},
      {"displays",
       "[*velmora_hole(n)]\nx = (*velmora_hole(m),)\n{**velmora_hole(k)}\n{'k': velmora_hole(v)}\n"
       "[velmora_hole(w)]\n",
       {"hole.positional_variadic n @body[0]/value/elts[0]/value L1 []",
        "hole.positional_variadic m @body[1]/value/elts[0]/value L2 []",
        "hole.named_variadic k @body[2]/value/values[0] L3 []",
        "hole.expr v @body[3]/value/values[0] L4 []",
        "hole.expr w @body[4]/value/elts[0] L5 []"}},
      {"context is one level deep", "f(g(velmora_hole(n)))\nf(velmora_hole(m).x)\n",
       {"hole.expr n @body[0]/value/args[0]/args[0] L1 []",
        "hole.expr m @body[1]/value/args[0]/value L2 []"}},
  });
}

// Only in a call-argument position (plain, starred or double-starred) does `velmora_insert(a, b)`
// open a hole named `a` before its `production.supply`, both at the same path. As a statement or
// assigned value it gives only the supply. In the assignment case the second argument is walked
// afterwards, giving `b`'s demand at `args[1]`.
TEST(ExtractionWalk, InsertSuppliesAndOpensAHoleOnlyAsAnArgument) {
  run_cases({
      {"argument", "f(velmora_insert(a, b))\n",
       {"hole.expr a @body[0]/value/args[0] L1 []",
        "production.supply a @body[0]/value/args[0] L1 []"}},
      {"statement", "velmora_insert(a, b)\n", {"production.supply a @body[0]/value L1 []"}},
      {"expression", "x = velmora_insert(a, b__velmora_arg__)\n",
       {"production.supply a @body[0]/value L1 []", "identifier.demand b @body[0]/value/args[1] L1 []"}},
      {"starred", "f(*velmora_insert(a, b))\n",
       {"hole.positional_variadic a @body[0]/value/args[0]/value L1 []",
        "production.supply a @body[0]/value/args[0]/value L1 []"}},
      {"double starred", "f(**velmora_insert(a, b))\n",
       {"hole.named_variadic a @body[0]/value/keywords[0]/value L1 []",
        "production.supply a @body[0]/value/keywords[0]/value L1 []"}},
  });
}

// A bare name or keyword name ending in `__velmora_arg__` demands the name with the suffix
// removed; the bare suffix alone demands the empty name. An attribute, an incomplete suffix, or
// the suffix used as a prefix gives nothing. A hole's name argument keeps its suffix, and its
// demand follows the hole record. Comprehensions walk the element, then the target, iterable and
// conditions. Dict keys come before values, so `**m` (no key) is emitted after `a`. F-string
// values come before their format specs, and a slice's lower bound before its upper.
TEST(ExtractionWalk, ArgumentSuffixDemands) {
  run_cases({
      {"assignment", "x__velmora_arg__ = y__velmora_arg__\n",
       {"identifier.demand x @body[0]/targets[0] L1 []", "identifier.demand y @body[0]/value L1 []"}},
      {"names and keywords",
       "obj.x__velmora_arg__\nf(k__velmora_arg__=1)\nf(**kw__velmora_arg__)\n__velmora_arg__\n"
       "x__velmora_arg\n__velmora_arg__x\n",
       {"identifier.demand k @body[1]/value/keywords[0] L2 []",
        "identifier.demand kw @body[2]/value/keywords[0]/value L3 []",
        "identifier.demand  @body[3]/value L4 []"}},
      {"hole name keeps its suffix, argument demanded after the hole", "velmora_hole(x__velmora_arg__)\n",
       {"hole.block x__velmora_arg__ @body[0]/value L1 []",
        "identifier.demand x @body[0]/value/args[0] L1 []"}},
      {"comprehension order",
       "[x__velmora_arg__ for x__velmora_arg__ in xs__velmora_arg__ if c__velmora_arg__]\n",
       {"identifier.demand x @body[0]/value/elt L1 []",
        "identifier.demand x @body[0]/value/generators[0]/target L1 []",
        "identifier.demand xs @body[0]/value/generators[0]/iter L1 []",
        "identifier.demand c @body[0]/value/generators[0]/ifs[0] L1 []"}},
      {"dict keys before values", "{**m__velmora_arg__, a__velmora_arg__: v__velmora_arg__}\n",
       {"identifier.demand a @body[0]/value/keys[1] L1 []",
        "identifier.demand m @body[0]/value/values[0] L1 []",
        "identifier.demand v @body[0]/value/values[1] L1 []"}},
      {"f-string and slices", "f'{a__velmora_arg__:{b__velmora_arg__}}'\nx[l__velmora_arg__:u__velmora_arg__]\n",
       {"identifier.demand a @body[0]/value/values[0]/value L1 []",
        "identifier.demand b @body[0]/value/values[0]/format_spec/values[0]/value L1 []",
        "identifier.demand l @body[1]/value/slice/lower L2 []",
        "identifier.demand u @body[1]/value/slice/upper L2 []"}},
  });
}

// With `external=`, the binding is recorded at the first positional argument's path, not the
// keyword's. When `velmora_ref` is reached through an attribute, the callee's object is walked
// first, so `mod` precedes the bind. For a bare `velmora_ref` the bind precedes the demand for its
// own argument. Without `external=`, no record is made at all.
TEST(ExtractionWalk, ExternalBindings) {
  run_cases({
      {"ref through attribute walks the callee first",
       "mod__velmora_arg__.velmora_ref('a.b', external=v)\nvelmora_ref(n__velmora_arg__, external=w)\n",
       {"identifier.demand mod @body[0]/value/func/value L1 []",
        "external.bind v @body[0]/value/args[0] L1 []",
        "external.bind w @body[1]/value/args[0] L2 []",
        "identifier.demand n @body[1]/value/args[0] L2 []"}},
      {"ref without external", "velmora_ref('a.b')\n", {}},
      {"bind external", "velmora_bind_external(e)\n", {"external.bind e @body[0]/value L1 []"}},
  });
}

// `velmora_keep` resolves against declarations anywhere in the module, later ones included: an
// export makes it a supply, an import makes it a demand, no declaration gives nothing, and a
// `__velmora_assign__` name gives a demand then a supply. Exporting a suffixed name supplies it
// with the suffix kept but demands it stripped. The first `velmora_pass` of `v`, before `v`'s
// export, gives only a demand; the one after gives a demand and a supply. Keep used as an assigned
// value gives nothing. An export inside a loop body does not count for a later keep. With-items
// and class keywords are seen by keep even though with-items yield no records of their own.
TEST(ExtractionWalk, DeclaredNames) {
  run_cases({
      {"keep sees later declarations",
       "velmora_keep(x)\nvelmora_keep(y)\nvelmora_keep(z)\nvelmora_keep(__velmora_assign__w)\n"
       "velmora_export(x)\nvelmora_import(y)\nvelmora_export(__velmora_assign__w)\n",
       {"identifier.supply x @body[0]/value L1 []",
        "identifier.demand y @body[1]/value L2 []",
        "identifier.demand __velmora_assign__w @body[3]/value L4 []",
        "identifier.supply __velmora_assign__w @body[3]/value L4 []",
        "identifier.supply x @body[4]/value L5 []",
        "identifier.demand y @body[5]/value L6 []",
        "identifier.demand __velmora_assign__w @body[6]/value L7 []",
        "identifier.supply __velmora_assign__w @body[6]/value L7 []"}},
      {"import, export and pass",
       "velmora_import(a__velmora_arg__)\nvelmora_export(b__velmora_arg__)\n"
       "velmora_pass(__velmora_assign__v)\nvelmora_export(__velmora_assign__v)\n"
       "velmora_pass(__velmora_assign__v)\nvelmora_import(__velmora_assign__u)\n",
       {"identifier.demand a @body[0]/value L1 []",
        "identifier.demand a @body[0]/value/args[0] L1 []",
        "identifier.supply b__velmora_arg__ @body[1]/value L2 []",
        "identifier.demand b @body[1]/value/args[0] L2 []",
        "identifier.demand __velmora_assign__v @body[2]/value L3 []",
        "identifier.demand __velmora_assign__v @body[3]/value L4 []",
        "identifier.supply __velmora_assign__v @body[3]/value L4 []",
        "identifier.demand __velmora_assign__v @body[4]/value L5 []",
        "identifier.supply __velmora_assign__v @body[4]/value L5 []",
        "identifier.demand __velmora_assign__u @body[5]/value L6 []",
        "identifier.supply __velmora_assign__u @body[5]/value L6 []"}},
      {"keep acts only as a statement", "velmora_export(k)\nx = velmora_keep(k)\n",
       {"identifier.supply k @body[0]/value L1 []"}},
      {"prescan skips loop bodies", "for i in y:\n    velmora_export(x)\nvelmora_keep(x)\n",
       {"identifier.supply x @body[0]/body[0]/value L2 []"}},
      {"prescan enters with items and class keywords",
       "with velmora_export(a) as b:\n    pass\nclass C(k=velmora_import(c)):\n    pass\n"
       "velmora_keep(a)\nvelmora_keep(c)\n",
       {"identifier.demand c @body[1]/keywords[0]/value L3 [C]",
        "identifier.supply a @body[2]/value L5 []", "identifier.demand c @body[3]/value L6 []"}},
  });
}

// `with velmora_hole(n) as velmora_fallback` records `hole.block` at the `With` statement itself
// and then walks its body. Only the first item of a non-async `with` is checked, and `async with`
// gives no hole, though both bodies are walked. With-items are otherwise not walked. An elif
// marker keeps its suffixed name and demands nothing. A `velmora_params` def gives a supply on the
// def line, not the decorator line, then walks only its parameters; its decorator and body give
// nothing. A def or class name demand has the enclosing owner, while its bases, keywords and body
// get the new owner. Import names are stripped whole ("a.b"), a from-module demand sits at the
// statement path, and a `__velmora_keep__` import name gives nothing. Owner entries drop one
// suffix, and a def named with `__velmora_param_hole__` opens no hole.
TEST(ExtractionWalk, StatementMarkers) {
  run_cases({
      {"defaulted block hole", "with velmora_hole(n) as velmora_fallback:\n    velmora_hole(m)\n",
       {"hole.block n @body[0] L1 []", "hole.block m @body[0]/body[0]/value L2 []"}},
      {"only the first item of a plain with",
       "with open(f), velmora_hole(n) as velmora_fallback:\n    pass\nasync def g():\n"
       "    async with velmora_hole(n) as velmora_fallback:\n        x__velmora_arg__\n",
       {"identifier.demand x @body[1]/body[0]/body[0]/value L5 [g]"}},
      {"with items are not walked", "with f(x__velmora_arg__):\n    pass\n", {}},
      {"elif target", "if a:\n    pass\nelif velmora_elif(n__velmora_arg__):\n    pass\n",
       {"hole.elif n__velmora_arg__ @body[0]/orelse[0]/test L3 []"}},
      {"parameter production stops after its parameters",
       "@deco(x__velmora_arg__)\ndef velmora_params(a, b__velmora_param_hole__, c__velmora_arg__):\n"
       "    velmora_hole(x)\n",
       {"production.supply velmora_params @body[0] L2 []",
        "hole.params b @body[0]/args/args[1] L2 [velmora_params]",
        "identifier.demand c @body[0]/args/args[2] L2 [velmora_params]"}},
      {"elif production", "def velmora_elif():\n    x__velmora_arg__\n",
       {"production.elif velmora_elif @body[0] L1 []",
        "identifier.demand x @body[0]/body[0]/value L2 [velmora_elif]"}},
      {"def name demand uses the enclosing owner", "def f__velmora_arg__():\n    x__velmora_arg__\n",
       {"identifier.demand f @body[0] L1 []", "identifier.demand x @body[0]/body[0]/value L2 [f]"}},
      {"class",
       "class C__velmora_arg__(b__velmora_arg__, k__velmora_arg__=v__velmora_arg__, **m__velmora_arg__):\n"
       "    pass\n",
       {"identifier.demand C @body[0] L1 []", "identifier.demand b @body[0]/bases[0] L1 [C]",
        "identifier.demand k @body[0]/keywords[0] L1 [C]",
        "identifier.demand v @body[0]/keywords[0]/value L1 [C]",
        "identifier.demand m @body[0]/keywords[1]/value L1 [C]"}},
      {"imports",
       "import a.b__velmora_arg__ as c__velmora_arg__\nfrom m__velmora_arg__ import x__velmora_arg__\n"
       "from . import y__velmora_keep__\n",
       {"identifier.demand a.b @body[0]/names[0] L1 []", "identifier.demand c @body[0]/names[0] L1 []",
        "identifier.demand m @body[1] L2 []", "identifier.demand x @body[1]/names[0] L2 []"}},
      {"nested owners strip one suffix",
       "class Outer__velmora_keep__:\n    def run__velmora_param_hole__(self):\n        x__velmora_arg__\n",
       {"identifier.demand x @body[0]/body[0]/body[0]/value L3 [Outer/run]"}},
  });
}

// An `@velmora_insert(name)` shell repeats the latest earlier hole of that name and kind at the
// decorator's path, with the decorated item as owner. An unknown name gives nothing, and `kind=`
// selects elif or params holes. Records of other kinds with the same name, such as a supply, are
// passed over. Shells are resolved before the decorated body, so a hole first opened inside that
// body is not reopened. Arguments and body are walked before the remaining decorators, and a shell
// decorator's own arguments are never walked.
TEST(ExtractionWalk, InsertShellsReopenEarlierHoles) {
  run_cases({
      {"block hole reopened; unknown name yields nothing",
       "velmora_hole(n)\n@velmora_insert(n)\ndef f():\n    pass\n@velmora_insert(z)\nclass C:\n    pass\n",
       {"hole.block n @body[0]/value L1 []", "hole.block n @body[1]/decorator_list[0] L2 [f]"}},
      {"parameter hole reopened",
       "def g(p__velmora_param_hole__):\n    pass\n@velmora_insert(p)\ndef h():\n    pass\n",
       {"hole.params p @body[0]/args/args[0] L1 [g]", "hole.params p @body[1]/decorator_list[0] L3 [h]"}},
      {"elif hole reopened",
       "if a:\n    pass\nelif velmora_elif(e):\n    pass\n@deco\n@velmora_insert(e, kind='elif')\nclass K:\n"
       "    pass\n",
       {"hole.elif e @body[0]/orelse[0]/test L3 []", "hole.elif e @body[1]/decorator_list[1] L6 [K]"}},
      {"other kinds of the same name are passed over",
       "velmora_export(n)\nvelmora_hole(n)\n@velmora_insert(n)\ndef f():\n    pass\n",
       {"identifier.supply n @body[0]/value L1 []", "hole.block n @body[1]/value L2 []",
        "hole.block n @body[2]/decorator_list[0] L3 [f]"}},
      {"shells run before the decorated body", "@velmora_insert(q)\ndef f():\n    velmora_hole(q)\n",
       {"hole.block q @body[0]/body[0]/value L3 [f]"}},
      {"decorators walked after body, shells skipped whole",
       "@deco(x__velmora_arg__)\n@velmora_insert(n__velmora_arg__)\ndef f(a__velmora_arg__):\n"
       "    y__velmora_arg__\n",
       {"identifier.demand a @body[0]/args/args[0] L3 [f]",
        "identifier.demand y @body[0]/body[0]/value L4 [f]",
        "identifier.demand x @body[0]/decorator_list[0]/args[0] L1 [f]"}},
  });
}

// A `try` walks its body, then each handler's type and body, then orelse and finalbody; `try*`
// does the same. A `match` walks only case bodies, never the subject, patterns or guards.
// `global`, `type` aliases, type parameters and return annotations are never walked. `for` walks
// its target, but the unsuffixed `xs` gives nothing; its orelse and the `while` test are walked.
// Simple statements keep field order: annotation before value, `exc` before `cause`, `test` before
// `msg`.
TEST(ExtractionWalk, CompoundStatementPaths) {
  run_cases({
      {"try",
       "try:\n    a__velmora_arg__\nexcept E__velmora_arg__:\n    b__velmora_arg__\nelse:\n"
       "    c__velmora_arg__\nfinally:\n    d__velmora_arg__\n",
       {"identifier.demand a @body[0]/body[0]/value L2 []",
        "identifier.demand E @body[0]/handlers[0]/type L3 []",
        "identifier.demand b @body[0]/handlers[0]/body[0]/value L4 []",
        "identifier.demand c @body[0]/orelse[0]/value L6 []",
        "identifier.demand d @body[0]/finalbody[0]/value L8 []"}},
      {"try star", "try:\n    pass\nexcept* E__velmora_arg__:\n    b__velmora_arg__\n",
       {"identifier.demand E @body[0]/handlers[0]/type L3 []",
        "identifier.demand b @body[0]/handlers[0]/body[0]/value L4 []"}},
      {"match walks case bodies only",
       "match s__velmora_arg__:\n    case p__velmora_arg__ if g__velmora_arg__:\n        pass\n"
       "    case _:\n        x__velmora_arg__\n",
       {"identifier.demand x @body[0]/cases[1]/body[0]/value L5 []"}},
      {"never walked",
       "global g__velmora_arg__\ntype T__velmora_arg__ = u__velmora_arg__\n"
       "def f[T__velmora_arg__]() -> r__velmora_arg__:\n    pass\n",
       {}},
      {"loops",
       "for i__velmora_arg__ in xs:\n    pass\nelse:\n    e__velmora_arg__\nwhile w__velmora_arg__:\n"
       "    pass\n",
       {"identifier.demand i @body[0]/target L1 []", "identifier.demand e @body[0]/orelse[0]/value L4 []",
        "identifier.demand w @body[1]/test L5 []"}},
      {"simple statements",
       "del d__velmora_arg__\nx += a__velmora_arg__\ny: t__velmora_arg__ = v__velmora_arg__\n"
       "raise e__velmora_arg__ from c__velmora_arg__\nassert t2__velmora_arg__, m__velmora_arg__\n",
       {"identifier.demand d @body[0]/targets[0] L1 []", "identifier.demand a @body[1]/value L2 []",
        "identifier.demand t @body[2]/annotation L3 []", "identifier.demand v @body[2]/value L3 []",
        "identifier.demand e @body[3]/exc L4 []", "identifier.demand c @body[3]/cause L4 []",
        "identifier.demand t2 @body[4]/test L5 []", "identifier.demand m @body[4]/msg L5 []"}},
  });
}

// `defaults` spans positional-only and ordinary parameters together, so `a` and `b` use indexes 0
// and 1. `kw_defaults` has one slot per keyword-only parameter, so `d` is at 1 because `c` has
// none. Keyword-only parameters are walked before `*args`, then `**kwargs`. For one parameter, the
// name suffix comes first, then its annotation, then its default. A lambda adds no owner entry,
// and its body path has no index. Each record carries the parameter's own line.
TEST(ExtractionWalk, Parameters) {
  run_cases({
      {"hole then demand", "def f(a__velmora_param_hole__, b__velmora_arg__):\n    pass\n",
       {"hole.params a @body[0]/args/args[0] L1 [f]", "identifier.demand b @body[0]/args/args[1] L1 [f]"}},
      {"default numbering",
       "def f(a=x__velmora_arg__, /, b=y__velmora_arg__, *, c, d=z__velmora_arg__):\n    pass\n",
       {"identifier.demand x @body[0]/args/defaults[0] L1 [f]",
        "identifier.demand y @body[0]/args/defaults[1] L1 [f]",
        "identifier.demand z @body[0]/args/kw_defaults[1] L1 [f]"}},
      {"vararg after keyword-only",
       "def f(*a__velmora_arg__, k__velmora_arg__, **w__velmora_arg__):\n    pass\n",
       {"identifier.demand k @body[0]/args/kwonlyargs[0] L1 [f]",
        "identifier.demand a @body[0]/args/vararg L1 [f]",
        "identifier.demand w @body[0]/args/kwarg L1 [f]"}},
      {"bare suffixes", "def f(__velmora_param_hole__, __velmora_arg__):\n    pass\n",
       {"hole.params  @body[0]/args/args[0] L1 [f]", "identifier.demand  @body[0]/args/args[1] L1 [f]"}},
      {"marker, annotation, default",
       "def f(x__velmora_param_hole__: velmora_hole(t) = velmora_hole(u)):\n    pass\n",
       {"hole.params x @body[0]/args/args[0] L1 [f]",
        "hole.expr t @body[0]/args/args[0]/annotation L1 [f]",
        "hole.expr u @body[0]/args/defaults[0] L1 [f]"}},
      {"lambda adds no owner", "class K:\n    g = lambda a__velmora_param_hole__: b__velmora_arg__\n",
       {"hole.params a @body[0]/body[0]/value/args/args[0] L2 [K]",
        "identifier.demand b @body[0]/body[0]/value/body L2 [K]"}},
      {"parameter line is the parameter's own", "def f(\n    a__velmora_arg__,\n):\n    pass\n",
       {"identifier.demand a @body[0]/args/args[0] L2 [f]"}},
  });
}

// Inside `velmora_funcargs`, each `__velmora_ph_N__=` carrier is checked first and its
// import/export is then walked at the keyword value's path, while the plain positional `a` gives
// nothing. An import used as a lambda default raises no carrier error and is walked as an ordinary
// demand.
TEST(ExtractionWalk, FuncargsCarriersAreWalkedAfterTheirChecks) {
  run_cases({
      {"placeholders",
       "velmora_funcargs(a, __velmora_ph_0__=velmora_import(x), __velmora_ph_1__=velmora_export(y))\n",
       {"identifier.demand x @body[0]/value/keywords[0]/value L1 []",
        "identifier.supply y @body[0]/value/keywords[1]/value L1 []"}},
      {"lambda defaults are not carriers", "velmora_funcargs(lambda a=velmora_import(x): 0)\n",
       {"identifier.demand x @body[0]/value/args[0]/args/defaults[0] L1 []"}},
  });
}

TEST(ExtractionDriver, WholeTemplateProductions) {
  struct Case {
    const char* name;
    const char* source;
    std::uint32_t line_number;
    Records records;
  };
  const Case cases[] = {
      {"one expression", "x + 1\n", 10,
       {"production.expression __expr__ @body[0]/value L1 []", "production.block __block__ @. L10 []"}},
      {"metadata does not count", "velmora_pyimport(m)\nx + 1\n", 10,
       {"production.expression __expr__ @body[1]/value L2 []", "production.block __block__ @. L2 []"}},
      {"funcargs", "velmora_funcargs(a)\n", 1, {"production.funcargs __funcargs__ @body[0]/value L1 []"}},
      {"empty", "", 7, {"production.block __block__ @. L7 []"}},
      {"metadata only", "\n\nvelmora_keep(x)\n", 1, {"production.block __block__ @. L3 []"}},
      {"insert statement", "velmora_insert(a, b)\n", 4,
       {"production.supply a @body[0]/value L1 []", "production.block __block__ @. L4 []"}},
      {"bare hole is an expression", "velmora_hole(n)\n", 1,
       {"hole.block n @body[0]/value L1 []", "production.expression __expr__ @body[0]/value L1 []",
        "production.block __block__ @. L1 []"}},
      {"parameter production", "def velmora_params(a):\n    pass\n", 1,
       {"production.supply velmora_params @body[0] L1 []"}},
      {"async parameter production", "async def velmora_params(a):\n    pass\n", 1,
       {"production.supply velmora_params @body[0] L1 []"}},
      {"two statements", "a\nb\n", 1, {"production.block __block__ @. L1 []"}},
      {"root def", "def __velmora_root__main():\n    velmora_pyimport(m)\n    y = 1\n", 9,
       {"production.block __block__ @. L3 []"}},
      {"root def whose first statement is a loop keeps its real line",
       "def __velmora_root__main():\n    velmora_pyimport(m)\n    for i in x:\n        pass\n", 9,
       {"production.block __block__ @. L3 []"}},
      {"loop on a later line keeps its real line", "\n\nfor i in x:\n    pass\n", 9,
       {"production.block __block__ @. L3 []"}},
      {"two root defs fall back to the module", "def __velmora_root__a():\n    pass\n"
       "def __velmora_root__b():\n    x = 1\n", 5,
       {"production.block __block__ @. L5 []"}},
      {"async root def is no root", "\nasync def __velmora_root__a():\n    y = 1\n", 5,
       {"production.block __block__ @. L2 []"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_records(c.source, c.line_number), c.records) << c.name;
  }
}

}  // namespace
}  // namespace velmora
