// Scopes of a template source: which statements open them, ids in pre-order,
// paths, owners, parameters, bindings and start lines.
#include <gtest/gtest.h>

#include "package_test_support.h"

namespace velmora {
namespace {

using testing::join;
using testing::parse;

// "id kind @path ^parent [owner] args=.. locals=.. L<line>"
std::string render(const ScopeInfo& s) {
  // Renders one scope on one line; a scope with no parent shows "-", and the module scope shows an
  // empty path and owner, e.g. "0 module @ ^- [] args= locals=x L1".
  return std::to_string(s.scope_id) + " " + std::string(s.scope_kind) + " @" + s.ast_path + " ^" +
         (s.parent_scope_id ? std::to_string(*s.parent_scope_id) : "-") + " [" + join(s.owner_path, "/") +
         "] args=" + join(s.arguments) + " locals=" + join(s.local_bindings) + " L" +
         std::to_string(s.start_line.value());
}

// line_number becomes the module scope's start line only; nested scopes take their lines from the
// source itself.
std::vector<std::string> scopes_of(std::string_view source, std::uint32_t line_number = 1) {
  pyparse::Module module = parse(source);
  std::vector<std::string> out;
  for (const ScopeInfo& s :
       collect_module_scopes(module.body, source_line_index_build(source), line_number)) {
    out.push_back(render(s));
  }
  return out;
}

// name and source label a failure; scopes lists the rendered lines in id order.
struct ScopeCase {
  const char* name;
  const char* source;
  std::vector<std::string> scopes;
};

// Ids are pre-order: a parent comes before its children, and siblings follow the source. In
// "pre-order ids", a=1, b=2, c=3, d=4, with b under 1 and d under 3. Locals come out sorted, and a
// function's locals include its parameters. Defs under async with or match open no scope.
TEST(ScopeTable, ScopesPathsAndOwners) {
  const ScopeCase cases[] = {
      {"no definitions", "x = 1\n", {"0 module @ ^- [] args= locals=x L1"}},
      {"parameters of every kind",
       "def f(a, /, b, *c, d, **e): x = 1\n",
       {"0 module @ ^- [] args= locals=f L1",
        "1 function @body[0] ^0 [f] args=a,b,c,d,e locals=a,b,c,d,e,x L1"}},
      {"method",
       "class C:\n    def m(self): pass\n",
       {"0 module @ ^- [] args= locals=C L1", "1 class @body[0] ^0 [C] args= locals=m L1",
        "2 function @body[0]/body[0] ^1 [C/m] args=self locals=self L2"}},
      {"defs in branches and handlers",
       "if a:\n    def f(): pass\nelse:\n    async def g(): pass\n"
       "try:\n    pass\nexcept E:\n    def h(): pass\nfinally:\n    class K: pass\n",
       {"0 module @ ^- [] args= locals=K,f,g,h L1", "1 function @body[0]/body[0] ^0 [f] args= locals= L2",
        "2 async_function @body[0]/orelse[0] ^0 [g] args= locals= L4",
        "3 function @body[1]/handlers[0]/body[0] ^0 [h] args= locals= L8",
        "4 class @body[1]/finalbody[0] ^0 [K] args= locals= L10"}},
      {"pre-order ids",
       "def a():\n    def b(): pass\ndef c():\n    def d(): pass\n",
       {"0 module @ ^- [] args= locals=a,c L1", "1 function @body[0] ^0 [a] args= locals=b L1",
        "2 function @body[0]/body[0] ^1 [a/b] args= locals= L2",
        "3 function @body[1] ^0 [c] args= locals=d L3",
        "4 function @body[1]/body[0] ^3 [c/d] args= locals= L4"}},
      {"statements the walk does not enter",
       "async def f():\n    async with m:\n        def g(): pass\n"
       "match x:\n    case 1:\n        def h(): pass\n",
       {"0 module @ ^- [] args= locals=f L1", "1 async_function @body[0] ^0 [f] args= locals= L1"}},
      {"owner names as written",
       "class A__velmora_keep__:\n    def b__velmora_arg__(): pass\n",
       {"0 module @ ^- [] args= locals=A__velmora_keep__ L1",
        "1 class @body[0] ^0 [A__velmora_keep__] args= locals=b__velmora_arg__ L1",
        "2 function @body[0]/body[0] ^1 [A__velmora_keep__/b__velmora_arg__] args= locals= L2"}},
  };
  for (const ScopeCase& c : cases) {
    // On failure the case name and its source are printed.
    EXPECT_EQ(scopes_of(c.source), c.scopes) << c.name << "\n" << c.source;
  }
}

TEST(ScopeTable, BindingsByStatementAndExpression) {
  // The local bindings a statement list makes, joined with commas and sorted. An except alias and
  // lambda parameters bind nothing, but a walrus inside a lambda does. import a.b.c binds a, a
  // star import binds "*", and attribute or subscript targets bind nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"try:\n    pass\nexcept E as err:\n    pass", ""},
      {"with open(p) as fh: pass", "fh"},
      {"for i, (j, *k) in xs: pass", "i,j,k"},
      {"[y for y in xs]\n(n := 3)", "n,y"},
      {"(n := 3)\n{k: v for k, v in d}", "k,n,v"},
      {"f(lambda q: q)", ""},
      {"f(lambda: (w := 1))", "w"},
      {"import a.b.c\nimport a.b as c\nfrom m import x as y\nfrom m import *", "*,a,c,y"},
      {"global x\nnonlocal y", ""},
      {"del a, b.c, d[0]\nx.y = z[0] = 1\nu += 1\nv: int = (w := 2)", "a,u,v,w"},
      {"while (a := f()):\n    b = 1\nelse:\n    c = 2", "a,b,c"},
      {"try:\n    a = 1\nexcept (b := E):\n    c = 1\nelse:\n    d = 1\nfinally:\n    e = 1", "a,b,c,d,e"},
      {"async for a in b: c = 1\nasync with d as e: f = 1\ntype T = int", ""},
      {"x = [*(a := 1), {**{(b := 2): 3}}, f'{(c := 4)}', s[(d := 5):], -(e := 6)]", "a,b,c,d,e,x"},
  };
  for (const auto& [source, bindings] : cases) {
    pyparse::Module module = parse(source);
    EXPECT_EQ(join(collect_local_bindings(module.body, {})), bindings) << source;
  }
}

TEST(ScopeTable, StartLinesCountFromTheSourceExceptTheModule) {
  // The module scope takes the given 7, while f, on the third source line, keeps L3.
  EXPECT_EQ(scopes_of("x = 1\n\ndef f(): pass\n", 7),
            (std::vector<std::string>{"0 module @ ^- [] args= locals=f,x L7",
                                      "1 function @body[1] ^0 [f] args= locals= L3"}));
}

// Paths match whole segments: "body[10]/value" falls under body[10] (id 2) and not under its text
// prefix body[1]. "body[2]/value" matches neither, so it falls back to scope 0, whose path is
// empty.
TEST(ScopeTable, InnermostScopeByPath) {
  std::vector<ScopeInfo> scopes(3);
  scopes[1].ast_path = "body[1]";
  scopes[2].ast_path = "body[10]";
  // Each id equals its index, so the returned scope_id shows which entry was picked.
  for (std::size_t i = 0; i < scopes.size(); ++i) scopes[i].scope_id = i;
  EXPECT_EQ(find_innermost_scope(scopes, "body[10]/value").scope_id, 2u);
  EXPECT_EQ(find_innermost_scope(scopes, "body[1]").scope_id, 1u);
  EXPECT_EQ(find_innermost_scope(scopes, "body[2]/value").scope_id, 0u);
}

}  // namespace
}  // namespace velmora
