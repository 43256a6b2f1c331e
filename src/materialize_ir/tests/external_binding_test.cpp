// External binding substitution (external name x, literal L) and the literal's parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "materialize_ir/passes/bound_externals.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;

TEST(ExternalBinding, SubstitutesWhereTheNameIsNotBoundLocally) {
  const struct {
    const char* source;
    const char* expected;
    std::uint64_t count;
  } cases[] = {
      {"velmora_bind_external(x)\nprint(x)\n", "print(L)\n", 2},
      {"velmora_bind_external(x)\n", "L\n", 1},
      {"y = velmora_bind_external(x)\n", "y = L\n", 1},
      {"def f():\n    x = 1\n    print(x)\n", "def f():\n    x = 1\n    print(x)\n", 0},
      {"x.a = x[0]\n", "L.a = L[0]\n", 2},
      {"def f(x): return x\n", "def f(x): return x\n", 0},
      {"lambda x: x\nlambda y: x\n", "lambda x: x\nlambda y: L\n", 1},
      // A loop's target and a handler's name bind in a def's or class's scope, before them too.
      {"def f():\n    print(x)\n    for x in a:\n        pass\n", "def f():\n    print(x)\n    for x in a:\n        pass\n", 0},
      {"class C:\n    for x in a:\n        pass\n    y = x\n", "class C:\n    for x in a:\n        pass\n    y = x\n", 0},
      {"def f():\n    try:\n        pass\n    except E as x:\n        pass\n    return x\n",
       "def f():\n    try:\n        pass\n    except E as x:\n        pass\n    return x\n", 0},
      {"def f(p=x, *, q: x) -> x: pass\n", "def f(p=L, *, q: L) -> L: pass\n", 3},
      {"def f():\n    if (x := g()):\n        pass\n    return x\n", "def f():\n    if (x := g()):\n        pass\n    return x\n", 0},
      {"def f():\n    import x.y\n    return x\n", "def f():\n    import x.y\n    return x\n", 0},
      // `:=` in a comprehension binds in the def around it; in a lambda, in the lambda.
      {"def f():\n    [x := 1 for _ in a]\n    return x\n", "def f():\n    [x := 1 for _ in a]\n    return x\n", 0},
      {"def f():\n    {k: v for k in a if (x := k)}\n    return x\n",
       "def f():\n    {k: v for k in a if (x := k)}\n    return x\n", 0},
      {"def f():\n    g = lambda: (x := 1)\n    return x\n", "def f():\n    g = lambda: (x := 1)\n    return L\n", 1},
      // `:=` in defaults, annotations and targets binds in the scope around them.
      {"def f():\n    h = lambda p=(x := 1): p\n    return x\n", "def f():\n    h = lambda p=(x := 1): p\n    return x\n", 0},
      {"def f():\n    def g(p: (x := 1)): pass\n    return x\n", "def f():\n    def g(p: (x := 1)): pass\n    return x\n", 0},
      {"def f():\n    def g(p=(x := 1)): pass\n    return x\n", "def f():\n    def g(p=(x := 1)): pass\n    return x\n", 0},
      {"def f():\n    a[(x := 1)] = 2\n    return x\ndef g():\n    del a[(x := 1)]\n    return x\n",
       "def f():\n    a[(x := 1)] = 2\n    return x\ndef g():\n    del a[(x := 1)]\n    return x\n", 0},
      {"lambda: ((x := 1), x)\nlambda: [x := 1 for _ in a] + x\nlambda p=x: (x := p)\n",
       "lambda: ((x := 1), x)\nlambda: [x := 1 for _ in a] + x\nlambda p=L: (x := p)\n", 1},
      // A class's methods, and its comprehensions but their first iterable, do not see its names.
      {"class C:\n    def m(self):\n        return x\n    y = [x for _ in a]\n    z = [a for _ in x]\n",
       "class C:\n    def m(self):\n        return L\n    y = [L for _ in a]\n    z = [a for _ in L]\n", 3},
      // A declaration where a def binds the name is that def's assignment; an
      // expression form takes the literal wherever it stands.
      {"def f():\n    velmora_bind_external(x)\n    x = 1\n", "def f():\n    x = L\n    x = 1\n", 1},
      {"def f(x):\n    def g():\n        velmora_bind_external(x)\n        return x\n    return g\n",
       "def f(x):\n    def g():\n        x = L\n        return x\n    return g\n", 1},
      {"def f(x):\n    velmora_bind_external(x)\n", "def f(x):\n    x = L\n", 1},
      {"def f():\n    for x in a:\n        velmora_ref(external=x)\n        y = velmora_bind_external(x)\n",
       "def f():\n    for x in a:\n        velmora_ref(L)\n        y = L\n", 2},
      {"class C(x):\n    y = x\n", "class C(L):\n    y = L\n", 2},
      {"[x for y in x]\n", "[L for y in L]\n", 2},
      {"[x for x in x]\n", "[x for x in L]\n", 1},
      {"[y for x in a for y in x]\n", "[y for x in a for y in x]\n", 0},
      // A closure made before the comprehension's own later target reads that target.
      {"[h() for _ in a for h in [lambda: x] for x in b]\n", "[h() for _ in a for h in [lambda: x] for x in b]\n", 0},
      {"{x: y for y in x if x}\n", "{L: y for y in L if L}\n", 3},
      {"velmora_ref(external=x)\n", "velmora_ref(L)\n", 1},
      {"velmora_ref('a', external=velmora_bind_external(x))\n", "velmora_ref('a', L)\n", 1},
      {"velmora_ref(external=y)\n", "velmora_ref(external=y)\n", 0},
      {"velmora_ref(k=x, external=y)\n", "velmora_ref(k=L, external=y)\n", 1},
      {"velmora_ref(x, external=x, external=x)\n", "velmora_ref(x, L, external=x)\n", 1},
      {"velmora_bind_external(y)\nvelmora_bind_external(x, z)\n", "velmora_bind_external(y)\nvelmora_bind_external(L, z)\n", 1},
      {"f(x=x, *x, **{x: x})\n", "f(*L, x=L, **{L: L})\n", 4},
      // A type parameter of the name scopes the generic's header and body.
      {"def f[x](a: x = x) -> x:\n    return x\n", "def f[x](a: x = L) -> x:\n    return x\n", 1},
      {"class C[x](x):\n    y = x\nclass D[T: x]: pass\n", "class C[x](x):\n    y = x\nclass D[T: L]: pass\n", 1},
      // A later type parameter is the one an earlier one's bound reads.
      {"def f[T: x, x](): pass\n", "def f[T: x, x](): pass\n", 0},
      {"type A[T: x] = T\n", "type A[T: L] = T\n", 1},
      // An identifier with the marker suffix is another name.
      {"def f():\n    x__velmora_arg__ = 1\n    return x, x__velmora_arg__\n",
       "def f():\n    x__velmora_arg__ = 1\n    return L, x__velmora_arg__\n", 1},
      {"type A = x\ntype B[x] = x\n", "type A = L\ntype B[x] = x\n", 1},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    ExternalLiteral literal = parse_external_literal("L");
    EXPECT_EQ(bind_external_in_statements(module.body, *module.arena, "x", *literal.expression), c.count) << c.source;
    EXPECT_TREE(module, c.expected);
  }
}

// Where the code binds the name in the module's namespace or a class body,
// or declares it `global`, or declares it twice, what a read finds depends
// on what ran before it: each declaration becomes an assignment, and the
// reads keep the name.
TEST(ExternalBinding, BindsWhereTheCodeBindsTheName) {
  const struct {
    const char* source;
    const char* expected;
    std::uint64_t count;
  } cases[] = {
      {"velmora_bind_external(x)\nif c:\n    x = 1\nprint(x)\n", "x = L\nif c:\n    x = 1\nprint(x)\n", 1},
      {"velmora_bind_external(x)\nx = x or 2\nx += 1\ndel x\n", "x = L\nx = x or 2\nx += 1\ndel x\n", 1},
      {"velmora_bind_external(x)\nfor x in data: print(x)\n", "x = L\nfor x in data: print(x)\n", 1},
      {"velmora_bind_external(x)\ntry:\n    pass\nexcept E as x:\n    print(x)\n",
       "x = L\ntry:\n    pass\nexcept E as x:\n    print(x)\n", 1},
      {"velmora_bind_external(x)\nmatch v:\n    case [x]:\n        print(x)\n",
       "x = L\nmatch v:\n    case [x]:\n        print(x)\n", 1},
      {"velmora_bind_external(x)\nwith open(p) as x:\n    print(x)\n", "x = L\nwith open(p) as x:\n    print(x)\n", 1},
      {"velmora_bind_external(x)\nprint((x := 2), x)\n", "x = L\nprint((x := 2), x)\n", 1},
      {"velmora_bind_external(x)\n[(x := k) for k in a]\n", "x = L\n[(x := k) for k in a]\n", 1},
      {"velmora_bind_external(x)\nimport x.y\n", "x = L\nimport x.y\n", 1},
      {"velmora_bind_external(x)\nfrom m import *\n", "x = L\nfrom m import *\n", 1},
      {"velmora_bind_external(x)\ndef x(): pass\n", "x = L\ndef x(): pass\n", 1},
      {"velmora_bind_external(x)\ntype x = int\n", "x = L\ntype x = int\n", 1},
      {"velmora_bind_external(x)\ndef f():\n    global x\n    x += 1\n",
       "x = L\ndef f():\n    global x\n    x += 1\n", 1},
      {"velmora_bind_external(x)\nclass C:\n    x = x\n    y = [x for _ in a]\n",
       "x = L\nclass C:\n    x = x\n    y = [x for _ in a]\n", 1},
      {"velmora_bind_external(x)\ndef f():\n    class C:\n        x = 1\n    return x\n",
       "x = L\ndef f():\n    class C:\n        x = 1\n    return x\n", 1},
      // A pattern reads a dotted name, where no literal may stand.
      {"velmora_bind_external(x)\nmatch v:\n    case x.A:\n        pass\n",
       "x = L\nmatch v:\n    case x.A:\n        pass\n", 1},
      // The store form of a marker binds the name once lowered, in any scope.
      {"velmora_bind_external(x)\nvelmora_pass(x)._ = 1\nprint(x)\n", "x = L\nvelmora_pass(x)._ = 1\nprint(x)\n", 1},
      {"velmora_bind_external(x)\ndef f():\n    velmora_ref('x').velmora_v = 1\n    return x\n",
       "x = L\ndef f():\n    velmora_ref('x').velmora_v = 1\n    return x\n", 1},
      // Two declarations: two assignments. One in a def or class that does
      // not bind the name goes to the end of the module's leading statements.
      {"velmora_bind_external(x)\nif c:\n    velmora_bind_external(x)\nprint(x)\n",
       "x = L\nif c:\n    x = L\nprint(x)\n", 2},
      {"'doc'\nfrom __future__ import annotations\nvelmora_pyimport(module=os)\nvelmora_comment('c')\nprint(1)\n"
       "def f():\n    velmora_bind_external(x)\n    return x\nclass C:\n    x = 1\n    def m(self):\n"
       "        velmora_bind_external(x)\n",
       "'doc'\nfrom __future__ import annotations\nvelmora_pyimport(module=os)\nvelmora_comment('c')\nx = L\nx = L\n"
       "print(1)\ndef f():\n    return x\nclass C:\n    x = 1\n    def m(self):\n        pass\n", 2},
      // A declaration where a def binds the name is that def's, and declares no module name.
      {"print(x)\ndef f(x):\n    velmora_bind_external(x)\n    return x\n",
       "print(x)\ndef f(x):\n    x = L\n    return x\n", 1},
      {"x = 1\ndef f(x):\n    velmora_bind_external(x)\n    return x\n",
       "x = 1\ndef f(x):\n    x = L\n    return x\n", 1},
      // Expression forms take the literal; without a declaration nothing else changes.
      {"x = 1\ny = velmora_bind_external(x)\nz = velmora_ref(external=x)\nprint(x)\n",
       "x = 1\ny = L\nz = velmora_ref(L)\nprint(x)\n", 2},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    ExternalLiteral literal = parse_external_literal("L");
    EXPECT_EQ(bind_external_in_statements(module.body, *module.arena, "x", *literal.expression), c.count) << c.source;
    EXPECT_TREE(module, c.expected);
  }
}

// A literal that would bind or suspend at each read, or open a scope where
// CPython 3.12 forbids one (an annotation scope within a class), is bound.
TEST(ExternalBinding, ALiteralThatCannotStandAtEachReadIsBound) {
  const struct {
    const char* source;
    const char* literal;
    const char* expected;
  } cases[] = {
      {"velmora_bind_external(x)\nprint(x, [y for y in x])\n", "(w := 1)", "x = (w := 1)\nprint(x, [y for y in x])\n"},
      {"velmora_bind_external(x)\ndef f():\n    return x\n", "(yield)", "x = (yield)\ndef f():\n    return x\n"},
      {"velmora_bind_external(x)\nclass C:\n    type A = x\n", "lambda: 1", "x = lambda: 1\nclass C:\n    type A = x\n"},
      {"velmora_bind_external(x)\nclass C:\n    def m[T: x](self): pass\n", "[1 for _ in ()]",
       "x = [1 for _ in ()]\nclass C:\n    def m[T: x](self): pass\n"},
      // Outside a class a lambda may stand in an annotation scope; `:=` in a lambda is the lambda's.
      {"velmora_bind_external(x)\ntype A = x\n", "lambda: 1", "type A = lambda: 1\n"},
      {"velmora_bind_external(x)\nprint(x)\n", "lambda: (w := 1)", "print(lambda: (w := 1))\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    ExternalLiteral literal = parse_external_literal(c.literal);
    bind_external_in_statements(module.body, *module.arena, "x", *literal.expression);
    EXPECT_TREE(module, c.expected);
  }
}

// Inside a class a private name is mangled: another name than the module's.
TEST(ExternalBinding, APrivateNameInAClassIsAnotherName) {
  pyparse::Module module = testing::parse(
      "__x\nclass C:\n    __x\n    def m(self):\n        return __x, lambda: __x\ndef f():\n    return __x\n");
  ExternalLiteral literal = parse_external_literal("L");
  EXPECT_EQ(bind_external_in_statements(module.body, *module.arena, "__x", *literal.expression), 2u);
  EXPECT_TREE(module, "L\nclass C:\n    __x\n    def m(self):\n        return __x, lambda: __x\ndef f():\n    return L\n");
}

// The calls of the declarations of a tree, in its order.
void declaration_calls(const pyparse::Seq<pyparse::Stmt*>& list, std::vector<const pyparse::Expr*>& calls) {
  for (pyparse::Stmt* statement : list) {
    if (statement->kind == pyparse::StmtKind::Expr) {
      const pyparse::Expr* value = pyparse::as<pyparse::ExprStmt>(statement)->value;
      if (bound_external(value)) calls.push_back(value);
    }
    for_each_suite(statement, [&](pyparse::Seq<pyparse::Stmt*>& suite, bool) { declaration_calls(suite, calls); });
  }
}

// Externals bound in one walk give what each bound in turn on what the
// ones before it left gives: literals that bring a later external's name,
// two externals of one name, the declarations each removes from a list, the
// scopes that refer to their own name, `velmora_ref` calls they fill, names
// the code binds, declarations that overlays target, and the externals
// that walk alone.
TEST(ExternalBinding, ARunActsAsEachExternalInTurn) {
  const char* sources[] = {
      "velmora_bind_external(x)\nvelmora_bind_external(y)\nprint(x, y)\n",
      "if c:\n    velmora_bind_external(x)\n    velmora_bind_external(y)\nelse:\n    velmora_bind_external(y)\n"
      "    velmora_bind_external(x)\n    velmora_bind_external(y)\nwhile c:\n    velmora_bind_external(y)\n",
      "def f(x):\n    return x, y\nclass C:\n    y = 1\n    z = x + y\n    def m(self):\n        return x + y\n"
      "lambda y: x + y\n[x + y for y in x for x in y]\n",
      "for x in y:\n    print(x, y)\nelse:\n    print(x)\nmatch v:\n    case [y]:\n        print(x, y)\n"
      "    case _ if x:\n        print(y)\ntry:\n    pass\nexcept y as x:\n    print(x, y)\n",
      "velmora_ref('a', x, external=y)\nvelmora_ref(external=velmora_bind_external(x))\n"
      "f(velmora_bind_external(y))\n",
      "def g[x](a: x = y) -> y:\n    return x\ntype A[y] = (x, y)\ntype B = x\n",
      // A literal that brings a name read in a def is read where the name it replaced was.
      "def f():\n    def g():\n        y = 1\n    return x\ndef h():\n    y = 1\n    return x\n",
      "x\n",
      "velmora_bind_external(x)\n",
      // A literal that opens scopes, standing where a def binds a later name.
      "def f():\n    w = 1\n    return x, lambda: x\ndef g(w):\n    return [x for _ in w]\n",
      // Names the code binds, and declarations where they are a def's.
      "velmora_bind_external(x)\nx = x + y\nclass C:\n    y = x\n    z = [y for _ in x]\ndef f():\n    global w\n"
      "    return x, y, w\n",
      "velmora_bind_external(y)\ndef f(y):\n    velmora_bind_external(y)\n    return x\nclass C:\n    def m(self):\n"
      "        velmora_bind_external(x)\n        velmora_bind_external(w)\n        return y, x\n"
      "velmora_bind_external(w)\n",
  };
  const std::vector<std::pair<std::string_view, std::string_view>> runs[] = {
      {{"x", "L"}, {"y", "M"}},
      {{"x", "y"}, {"y", "M"}},
      {{"y", "x"}, {"x", "(x, 1)"}, {"x", "N"}},
      {{"x", "velmora_ref(external=y)"}, {"y", "M"}},
      {{"x", "lambda y: y + x"}, {"y", "M"}, {"x", "N"}},
      {{"x", "(y := 1)"}, {"y", "M"}},
      // Literals that open scopes of their own: what those bind is theirs.
      {{"x", "[w for w in x]"}, {"w", "M"}, {"x", "N"}},
      {{"x", "(lambda: w, [w for _ in x], {k: w for k in w}, (w for w in x if w))"}, {"w", "M"}, {"x", "N"}},
      {{"x", "lambda p=w: lambda w=w: (w, p)"}, {"w", "M"}},
      {{"x", "[h() for h in [lambda: w] for w in x]"}, {"w", "M"}, {"x", "N"}},
      {{"x", "lambda: ((w := 1), w)"}, {"w", "M"}},
      {{"x", "(v := w)"}, {"w", "M"}, {"v", "V"}},
      // What a literal binds by := where it stands ends the run before its name.
      {{"x", "[(w := 1) for _ in x]"}, {"w", "M"}},
      {{"x", "lambda p=(w := 1): w"}, {"w", "M"}},
      {{"x", "(lambda: y, [y for _ in x], y)"}, {"y", "M"}, {"x", "N"}},
      {{"x", "velmora_bind_external(y)"}, {"y", "M"}},
      {{"w", "(x, y)"}, {"y", "M"}, {"w", "W"}, {"x", "N"}},
      {{"x", "velmora_ref"}, {"y", "M"}},
      {{"velmora_ref", "R"}, {"x", "L"}, {"y", "velmora_bind_external(x)"}},
  };
  for (const char* source : sources) {
    for (const auto& run : runs) {
      for (const bool claimed : {false, true}) {
        std::vector<ExternalLiteral> literals;
        std::vector<ExternalValue> externals;
        for (const auto& [name, text] : run) literals.push_back(parse_external_literal(text));
        for (std::size_t i = 0; i < run.size(); ++i) externals.push_back(ExternalValue{run[i].first, literals[i].expression, i});
        pyparse::Module together = testing::parse(source);
        pyparse::Module in_turn = testing::parse(source);
        // Each external of a name targets the declaration of that name in its turn, where claimed.
        std::vector<ClaimedMarker> markers;
        if (claimed) {
          std::vector<const pyparse::Expr*> calls;
          declaration_calls(together.body, calls);
          std::map<std::string_view, std::size_t> declared;
          for (const pyparse::Expr* call : calls) {
            const std::string_view name = bound_external(call)->id;
            const std::size_t declaration = declared[name]++;
            std::size_t nth = 0;
            for (std::size_t i = 0; i < run.size(); ++i) {
              if (run[i].first == name && nth++ == declaration) markers.push_back(ClaimedMarker{call->range, name, i});
            }
          }
          std::sort(markers.begin(), markers.end(), [](const ClaimedMarker& a, const ClaimedMarker& b) {
            return std::tuple(a.call.start, a.call.end, a.overlay) < std::tuple(b.call.start, b.call.end, b.overlay);
          });
        }
        std::unordered_set<const pyparse::Stmt*> together_declared, in_turn_declared;
        const ExternalSetting setting{nullptr, nullptr, markers, &together_declared};
        const ExternalSetting in_turn_setting{nullptr, nullptr, markers, &in_turn_declared};
        const std::uint64_t count = bind_externals_in_statements(together.body, *together.arena, externals, setting);
        std::uint64_t counts = 0;
        for (const ExternalValue& external : externals) {
          counts += bind_externals_in_statements(in_turn.body, *in_turn.arena, {&external, 1}, in_turn_setting);
        }
        const std::string where = std::string(source) + " with " + std::string(run[0].second) + (claimed ? " claimed" : "");
        EXPECT_EQ(testing::dump(together), testing::dump(in_turn)) << where;
        EXPECT_EQ(count, counts) << where;
      }
    }
  }
}

// A statement that opens more scopes and may bind more names of a run than
// one reading of the scopes holds is read in groups of names.
TEST(ExternalBinding, ManyNamesBoundInManyScopesOfOneStatement) {
  constexpr int kNames = 1100;
  std::string source = "class C:\n";
  std::string expected = "class C:\n";
  for (int i = 0; i < kNames; ++i) {
    source += "    def f" + std::to_string(i) + "(self):\n        e" + std::to_string(i) + " = 1\n        return e" +
              std::to_string(i) + "\n    def g" + std::to_string(i) + "(self):\n        return e" +
              std::to_string(i) + "\n";
    expected += "    def f" + std::to_string(i) + "(self):\n        e" + std::to_string(i) + " = 1\n        return e" +
                std::to_string(i) + "\n    def g" + std::to_string(i) + "(self):\n        return L" +
                std::to_string(i) + "\n";
  }
  std::vector<std::string> names;
  std::vector<ExternalLiteral> literals;
  for (int i = 0; i < kNames; ++i) {
    names.push_back("e" + std::to_string(i));
    literals.push_back(parse_external_literal("L" + std::to_string(i)));
  }
  std::vector<ExternalValue> externals;
  for (int i = 0; i < kNames; ++i) externals.push_back(ExternalValue{names[i], literals[i].expression});
  pyparse::Module module = testing::parse(source);
  EXPECT_EQ(bind_externals_in_statements(module.body, *module.arena, externals), std::uint64_t(kNames));
  EXPECT_TREE(module, expected);
}

// A suite whose statements were all bind markers keeps a pass statement.
TEST(ExternalBinding, AnEmptiedSuiteKeepsAPass) {
  pyparse::Module module = testing::parse(
      "velmora_bind_external(x)\nif a:\n    velmora_bind_external(y)\n    velmora_bind_external(y)\n"
      "else:\n    velmora_bind_external(x)\ndef f():\n    velmora_bind_external(y)\n");
  ExternalLiteral literal = parse_external_literal("L");
  const ExternalValue externals[] = {{"y", literal.expression}, {"x", literal.expression}};
  EXPECT_EQ(bind_externals_in_statements(module.body, *module.arena, externals), 5u);
  EXPECT_TREE(module, "x = L\ny = L\nif a:\n    y = L\n    y = L\nelse:\n    x = L\ndef f():\n    pass\n");
}

TEST(ExternalBinding, EveryUseGetsItsOwnCopy) {
  pyparse::Module module = testing::parse("f(x, x)\n");
  ExternalLiteral literal = parse_external_literal("g(1)");
  bind_external_in_statements(module.body, *module.arena, "x", *literal.expression);
  const auto* call = pyparse::as<pyparse::CallExpr>(pyparse::as<pyparse::ExprStmt>(module.body[0])->value);
  EXPECT_NE(call->args[0], call->args[1]);
  EXPECT_NE(call->args[0], literal.expression);
  EXPECT_TREE(module, "f(g(1), g(1))\n");
}

TEST(ExternalLiteral, ParsesExactlyOneExpression) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a.b", "Attribute"},
      {"a.b\n", "Attribute"},
      {"(a +\n b)", "BinOp"},
      {"f(x)  # note", "Call"},
      {"", "external literal source must contain exactly one expression"},
      {"# only a comment", "external literal source must contain exactly one expression"},
      {"a; b", "external literal source must contain exactly one expression"},
      {"a = 1", "external literal source must be an expression"},
      {"import a", "external literal source must be an expression"},
      {" a", "syntax: unexpected indent at byte offset 1 in <velmora-external>"},
      {"a +", "syntax: invalid syntax at byte offset 3 in <velmora-external>"},
  };
  for (const auto& c : cases) {
    std::string kind;
    std::string error = error_of([&] { kind = expression_kind_name(parse_external_literal(c.text).expression); });
    EXPECT_EQ(error == "no error" ? kind : error, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velmora
