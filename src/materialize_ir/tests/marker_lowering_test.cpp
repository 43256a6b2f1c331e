// Marker statement lowering: managed imports and their collisions, removed
// markers, fallback blocks, the parameter-hole check, and the output staying
// valid Python.
#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;

void expect_lowered(const char* source, const char* expected) {
  pyparse::Module module = testing::parse(source);
  testing::lower_markers(module, source);
  EXPECT_TREE(module, expected);
}

TEST(MarkerLowering, ManagedImports) {
  expect_lowered("velmora_pyimport(module=os.path)\n", "import os.path\n");
  expect_lowered("velmora_pyimport(module=os.path, as_=p)\n", "import os.path as p\n");
  expect_lowered("velmora_pyimport(module=os, names=(path, sep), as_=q)\n", "from os import path, sep\n");
  expect_lowered("m.velmora_pyimport('ignored', module=os, as_=f())\n", "import os\n");
  expect_lowered("def f():\n    velmora_pyimport(module=os)\n    return os\n", "def f():\n    import os\n    return os\n");
}

TEST(MarkerLowering, ABindingThatCollidesMovesToAnAlias) {
  expect_lowered("velmora_pyimport(module=os)\nos = 1\nprint(os)\n",
                 "import os\nos__velmora_scoped_1 = 1\nprint(os__velmora_scoped_1)\n");
  expect_lowered("velmora_pyimport(module=os)\nos = 1\nos__velmora_scoped_1 = 2\n",
                 "import os\nos__velmora_scoped_2 = 1\nos__velmora_scoped_1 = 2\n");
  expect_lowered("velmora_pyimport(module=os)\ndef os(): pass\nclass K:\n    x = os__velmora_arg__\n",
                 "import os\ndef os__velmora_scoped_1(): pass\nclass K:\n    x = os__velmora_scoped_1\n");
  // Two managed imports of one name do not collide; a binding in a nested block does.
  expect_lowered("velmora_pyimport(module=os)\nvelmora_pyimport(module=os.path)\n",
                 "import os\nimport os.path\n");
  expect_lowered("velmora_pyimport(module=os)\nif a:\n    os = 1\n",
                 "import os\nif a:\n    os__velmora_scoped_1 = 1\n");
  expect_lowered("velmora_pyimport(module=a, names=(b,))\nfor b in c: pass\n",
                 "from a import b\nfor b__velmora_scoped_1 in c: pass\n");
  // A reference is lowered after the collisions moved: it names the managed import.
  expect_lowered("velmora_pyimport(module=os)\nos = 1\nvelmora_ref('os').getcwd()\n",
                 "import os\nos__velmora_scoped_1 = 1\nvelmora_ref('os').getcwd()\n");
}

// An equal import that a spliced source brought along is the same binding:
// not a collision, and not imported twice.
TEST(MarkerLowering, AnImportOfWhatAManagedImportBindsIsOneOfThem) {
  // It stands where it was written, though the managed import bound the same
  // before it, and it is a managed import there, whatever else collides: the
  // uses after it find what it binds, by its name.
  expect_lowered("velmora_pyimport(module=os)\nimport os\nos.getcwd()\n", "import os\nimport os\nos.getcwd()\n");
  expect_lowered("velmora_pyimport(module=os)\nimport os as os\nos = 1\n",
                 "import os\nimport os as os\nos__velmora_scoped_1 = 1\n");
  expect_lowered("velmora_pyimport(module=os)\nos = 1\nimport os\nr = os\n",
                 "import os\nos__velmora_scoped_1 = 1\nimport os\nr = os\n");
  expect_lowered("velmora_pyimport(module=os, names=(path, sep))\nfrom os import path\npath.join\n",
                 "from os import path, sep\nfrom os import path\npath.join\n");
  expect_lowered("velmora_pyimport(module=os.path, as_=p)\nimport os.path as p\n",
                 "import os.path as p\nimport os.path as p\n");
  // Earlier than the managed import, the source's import stays where its uses need it.
  expect_lowered("import os\nos.getcwd()\nvelmora_pyimport(module=os)\n", "import os\nos.getcwd()\nimport os\n");
  // `import os.path` binds os to the package os, as `import os` does: no
  // collision, and both stay (only the one imports os.path), whichever of
  // them is the managed one.
  expect_lowered("velmora_pyimport(module=os)\nimport os.path\nos.path.sep\n", "import os\nimport os.path\nos.path.sep\n");
  expect_lowered("velmora_pyimport(module=os.path)\nimport os, sys\nos.sep\n", "import os.path\nimport os, sys\nos.sep\n");
  expect_lowered("velmora_pyimport(module=os)\nimport os.path, sys\n", "import os\nimport os.path, sys\n");
  expect_lowered("velmora_pyimport(module=os)\nimport os.path\nos = 1\n",
                 "import os\nimport os.path\nos__velmora_scoped_1 = 1\n");
  // Bound to something else, the name collides.
  expect_lowered("velmora_pyimport(module=os)\nfrom . import os\n", "import os\nfrom . import os as os__velmora_scoped_1\n");
  expect_lowered("velmora_pyimport(module=os, as_=p)\nimport os.path as p\n", "import os as p\nimport os.path as p__velmora_scoped_1\n");
}

// A colliding import of the template's own keeps what it imports: only the
// name it binds moves, or the module would import what does not exist.
TEST(MarkerLowering, ACollidingImportMovesOnlyItsBinding) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const char* json_as_os = "velmora_pyimport(module=json, as_=os)\n";
  for (const Case& c : std::initializer_list<Case>{
           {"import os\nos.sep\n", "import os as os__velmora_scoped_1\nos__velmora_scoped_1.sep\n"},
           {"import os as os\n", "import os as os__velmora_scoped_1\n"},
           {"os = 1\nimport os__velmora_arg__\n",
            "os__velmora_scoped_1 = 1\nimport os__velmora_arg__ as os__velmora_scoped_1\n"},
           // `import os.path` binds the package os: so must the alias.
           {"import os.path\nos.path.sep\n",
            "import os.path as os__velmora_scoped_1, os as os__velmora_scoped_1\nos__velmora_scoped_1.path.sep\n"},
           {"import sys, os.path.x, os\n",
            "import sys, os.path.x as os__velmora_scoped_1, os as os__velmora_scoped_1, os as os__velmora_scoped_1\n"},
           // Only the first piece of a module path is bound.
           {"import os.path as p, a.os\nos = 1\n", "import os.path as p, a.os\nos__velmora_scoped_1 = 1\n"},
           {"from os import sep as os\n", "from os import sep as os__velmora_scoped_1\n"},
           {"from os import os\n", "from os import os as os__velmora_scoped_1\n"},
           {"from os.os import path\nos = 1\n", "from os.os import path\nos__velmora_scoped_1 = 1\n"},
           // Nested blocks move the same way; a function's own import is its local.
           {"if c:\n    import os.path\n    os.path.sep\n",
            "if c:\n    import os.path as os__velmora_scoped_1, os as os__velmora_scoped_1\n"
            "    os__velmora_scoped_1.path.sep\n"},
           {"os = 1\ndef f():\n    import os.path\n    return os\n",
            "os__velmora_scoped_1 = 1\ndef f():\n    import os.path\n    return os\n"},
       }) {
    SCOPED_TRACE(c.source);
    expect_lowered((std::string(json_as_os) + c.source).c_str(),
                   (std::string("import json as os\n") + c.expected).c_str());
  }
  expect_lowered("velmora_pyimport(module=sys, names=(path,))\nfrom os import path\n",
                 "from sys import path\nfrom os import path as path__velmora_scoped_1\n");
  expect_lowered("velmora_pyimport(module=json)\njson = 1\nfrom json import decoder\n",
                 "import json\njson__velmora_scoped_1 = 1\nfrom json import decoder\n");
}

// Lowers `source` behind `velmora_pyimport(module=m, as_={managed})`; in
// `expected`, the word "A" stands for the alias of the managed name.
struct HygieneCase {
  const char* managed;
  const char* source;
  const char* expected;
};

void expect_hygiene(const HygieneCase& c) {
  SCOPED_TRACE(c.source);
  const std::string managed(c.managed);
  const std::string replacement = managed.find_first_not_of('_') == std::string::npos ? managed + "_"
                                  : managed.starts_with("__")                         ? "_velmora_scoped_1" + managed
                                                                                      : managed + "__velmora_scoped_1";
  std::string text = c.expected;
  for (std::size_t at = 0; (at = text.find('A', at)) != std::string::npos;) {
    const bool whole = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                       (at + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 1])));
    if (!whole) {
      ++at;
      continue;
    }
    text.replace(at, 1, replacement);
    at += replacement.size();
  }
  expect_lowered(fmt::format("velmora_pyimport(module=m, as_={})\n{}", managed, c.source).c_str(),
                 (fmt::format("import m as {}\n", managed) + text).c_str());
}

// Which bindings collide, and which names move, follow Python's scopes: the
// module-scope name moves wherever it means the module's binding, and no
// other name does.
TEST(MarkerLowering, HygieneFollowsPythonsScopes) {
  for (const HygieneCase& c : std::initializer_list<HygieneCase>{
           // Bindings anywhere in module-level code, by any form.
           {"os", "for os in x: pass\n", "for A in x: pass\n"},
           {"os", "while c:\n    with f() as (a, [*os]): pass\n", "while c:\n    with f() as (a, [*A]): pass\n"},
           {"os", "try: pass\nexcept E as os:\n    del os\n", "try: pass\nexcept E as A:\n    del A\n"},
           {"os", "match v:\n    case [os, *rest]: pass\n", "match v:\n    case [A, *rest]: pass\n"},
           {"os", "match v:\n    case {'k': 1, **os}: pass\n", "match v:\n    case {'k': 1, **A}: pass\n"},
           {"os", "match v:\n    case C(x=1) as os: pass\n", "match v:\n    case C(x=1) as A: pass\n"},
           {"os", "if c:\n    os: int = 1\nelse:\n    os = 0\n    os += 1\n",
            "if c:\n    A: int = 1\nelse:\n    A = 0\n    A += 1\n"},
           {"os", "if c:\n    class os: pass\n", "if c:\n    class A: pass\n"},
           {"os", "type os = int\n", "type A = int\n"},
           // `:=` in a module-level comprehension binds at module scope.
           {"os", "os = 0\n[os := y for y in z]\nos\n", "A = 0\n[A := y for y in z]\nA\n"},
           // A function that declares the name global binds the module's.
           {"os", "def f():\n    global os\n    os = 2\n", "def f():\n    global A\n    A = 2\n"},
           {"os", "class K:\n    global os\n    os = 2\n", "class K:\n    global A\n    A = 2\n"},
           // Uses in nested scopes where the name is free.
           {"os", "os = 1\ndef f(a=os, *, b: os = os) -> os:\n    return os, lambda: os, [os for _ in os]\n",
            "A = 1\ndef f(a=A, *, b: A = A) -> A:\n    return A, lambda: A, [A for _ in A]\n"},
           {"os", "os = 1\nclass C(os, m=os):\n    x = os\n    def f(self): return os\n",
            "A = 1\nclass C(A, m=A):\n    x = A\n    def f(self): return A\n"},
           {"os", "os = 1\nclass C[T: os.PathLike]: pass\ndef f[T: os](x: T) -> os: pass\ntype P[T: os] = os\n",
            "A = 1\nclass C[T: A.PathLike]: pass\ndef f[T: A](x: T) -> A: pass\ntype P[T: A] = A\n"},
           {"os", "os = 1\nmatch v:\n    case os.sep: pass\n    case os.C(): pass\n",
            "A = 1\nmatch v:\n    case A.sep: pass\n    case A.C(): pass\n"},
           {"os", "os = 1\nvelmora_keep(os)\nx = velmora_pass(os, outer_bind=True)\n",
            "A = 1\nvelmora_keep(A)\nx = velmora_pass(A, bound=True)\n"},
           // Names that are not the module's binding stay.
           {"sep", "sep = '-'\nr = dict(sep=sep)\nr.sep\n", "A = '-'\nr = dict(sep=A)\nr.sep\n"},
           {"path", "path = 'p'\nclass C:\n    path = 'c'\n    q = path\nr = C.path\n",
            "A = 'p'\nclass C:\n    path = 'c'\n    q = path\nr = C.path\n"},
           {"os", "os = 1\ndef f(os): return os\nlambda os: os\n[os for os in x]\n{os: 1 for os in x}\n",
            "A = 1\ndef f(os): return os\nlambda os: os\n[os for os in x]\n{os: 1 for os in x}\n"},
           {"os", "os = 1\ndef f():\n    os = 2\n    def g():\n        nonlocal os\n        os = 3\n    return os\n",
            "A = 1\ndef f():\n    os = 2\n    def g():\n        nonlocal os\n        os = 3\n    return os\n"},
           {"os", "os = 1\ndef f[os](x: os): pass\nclass K:\n    os = 2\n    def g(self): return os\n",
            "A = 1\ndef f[os](x: os): pass\nclass K:\n    os = 2\n    def g(self): return A\n"},
           // Bindings inside functions collide with nothing.
           {"os", "def f():\n    os = 1\n    return [os := 2 for _ in x]\nlambda: (os := 1)\n",
            "def f():\n    os = 1\n    return [os := 2 for _ in x]\nlambda: (os := 1)\n"},
           {"os", "class C:\n    os = 1\n", "class C:\n    os = 1\n"},
           {"os", "from os import *\n", "from os import *\n"},
           // Classes inside blocks, whose bodies are followed while the block is.
           {"os", "os = 1\nif c:\n    class K:\n        x = os\nfor i in x:\n    try:\n        class L:\n"
                  "            class M:\n                y = os\n    finally:\n        pass\n",
            "A = 1\nif c:\n    class K:\n        x = A\nfor i in x:\n    try:\n        class L:\n"
            "            class M:\n                y = A\n    finally:\n        pass\n"},
           // The alias is fresh in the whole template.
           {"os", "os = 1\ndef f():\n    os__velmora_scoped_1 = 3\n    return os.sep\n",
            "os__velmora_scoped_2 = 1\ndef f():\n    os__velmora_scoped_1 = 3\n    return os__velmora_scoped_2.sep\n"},
       }) {
    expect_hygiene(c);
  }
}

// Where Python looks a name up at run time or by its spelling: a class
// body's reads of a name it binds, private names, the signature of a def.
TEST(MarkerLowering, HygieneWherePythonLooksNamesUpByName) {
  for (const HygieneCase& c : std::initializer_list<HygieneCase>{
           // A class body finds a name it binds in the module's globals until
           // it binds it, also inside a def (not in the def's locals).
           {"os", "os = 1\nclass K:\n    os = os\n    x = os\n", "A = 1\nclass K:\n    os = A\n    x = os\n"},
           {"os", "os = 1\ndef f():\n    os = 2\n    class K:\n        os = os\n",
            "A = 1\ndef f():\n    os = 2\n    class K:\n        os = A\n"},
           {"os", "os = 1\nclass K:\n    @os\n    def os(self, d=os, *, e: os = [os for _ in os]): pass\n    x = os\n",
            "A = 1\nclass K:\n    @A\n    def os(self, d=A, *, e: A = [A for _ in A]): pass\n    x = os\n"},
           {"os", "os = 1\nclass K:\n    if c:\n        os = 2\n    else:\n        import os\n    x = os\n",
            "A = 1\nclass K:\n    if c:\n        os = 2\n    else:\n        import os\n    x = os\n"},
           {"os", "os = 1\nclass K:\n    os = 2\n    del os\n    x = os\n",
            "A = 1\nclass K:\n    os = 2\n    del os\n    x = A\n"},
           {"os", "os = 1\nclass K:\n    try: pass\n    except E as os: pass\n    x = os\n",
            "A = 1\nclass K:\n    try: pass\n    except E as os: pass\n    x = A\n"},
           {"os", "os = 1\nclass K:\n    os: int\n    x = os\n", "A = 1\nclass K:\n    os: int\n    x = A\n"},
           {"os", "os = 1\nclass K:\n    for os in os: pass\n", "A = 1\nclass K:\n    for os in A: pass\n"},
           // `x += v` reads the module's binding into the class's own.
           {"os", "os = [1]\nclass K:\n    os += [2]\n    os += [3]\n",
            "A = [1]\nclass K:\n    os = A\n    os += [2]\n    os += [3]\n"},
           // A bare annotation and a lone `del` bind nothing: no collision.
           {"os", "os: int\nx = os\ndel os\ndef f():\n    os: int\n    return os\n",
            "os: int\nx = os\ndel os\ndef f():\n    os: int\n    return os\n"},
           {"os", "os = 1\nos: int\ndel os\n", "A = 1\nA: int\ndel A\n"},
           // A class that moves keeps its private names as its name mangled them.
           {"K", "class K:\n    __slots__ = ('__a', 'b', '__c__')\n    def __f(self, __p, *, k=__q):\n"
                 "        global __g\n        import __m\n        return self.__a, f(__kw=__p), lambda __l: __l\n"
                 "    class __I:\n        __j = 1\nK()._K__f\n",
            "class A:\n    __slots__ = ('_K__a', 'b', '__c__')\n    def _K__f(self, _K__p, *, k=_K__q):\n"
            "        global _K__g\n        import _K__m\n        return self._K__a, f(__kw=_K__p), lambda _K__l: _K__l\n"
            "    class _K__I:\n        _I__j = 1\nA()._K__f\n"},
           // A dotted import binds its first piece mangled, which no spelling
           // keeps; a name it binds `as` is kept.
           {"K", "class K:\n    import os.path as __p, __m.n\n    x = __p\n",
            "class A:\n    import os.path as _K__p, __m.n\n    x = _K__p\n"},
           {"S", "class S:\n    __slots__ = '__a'\n    if c:\n        __slots__ += ('__b', 'c')\n",
            "class A:\n    __slots__ = '_S__a'\n    if c:\n        __slots__ += ('_S__b', 'c')\n"},
           // A tuple or list target takes its literal apart: the slots' part is written out.
           {"S", "class S:\n    __slots__, x = ('__a', 'b'), '__c'\n    [y, (*z, __slots__)] = '__d', ('__e', ['__f'])\n",
            "class A:\n    __slots__, x = ('_S__a', 'b'), '__c'\n    [y, (*z, __slots__)] = '__d', ('__e', ['_S__f'])\n"},
           // A private type parameter keeps its own name, and so do the uses
           // that mean it; a name of that spelling bound in a nested scope is
           // that scope's. Of the rest of a generic class's header, Python
           // mangles nothing.
           {"Box", "class Box[__T, __U: __T](B[__T], __B):\n    kind = __T\n    def own(self, __T): return __T, __U\n",
            "class A[__T, __U: __T](B[__T], __B):\n    kind = __T\n    def own(self, _Box__T): return _Box__T, __U\n"},
           {"K", "class K:\n    def m[__U](self, x: __U, y=__d) -> __r:\n        return lambda __U: __U\n"
                 "    type P[__V] = __V | __w\n",
            "class A:\n    def m[__U](self, x: __U, y=_K__d) -> _K__r:\n        return lambda _K__U: _K__U\n"
            "    type P[__V] = __V | _K__w\n"},
           // Where the class binds that name, a `global` names it or the code
           // spells it mangled, the type parameter is written mangled too.
           {"Box", "class Box[__T, __U: __T](B[__T], __B):\n    __T = 1\n    def m(self): return __T, __U\n",
            "class A[_Box__T, __U: _Box__T](B[_Box__T], __B):\n    _Box__T = 1\n"
            "    def m(self): return _Box__T, __U\n"},
           {"Box", "class Box[__T]:\n    def m(self):\n        global __T\n        return __T\n",
            "class A[_Box__T]:\n    def m(self):\n        global _Box__T\n        return _Box__T\n"},
           {"Box", "class Box[__T]:\n    x = _Box__T\n", "class A[_Box__T]:\n    x = _Box__T\n"},
           // Inside a class a private name is its mangled form: another name.
           {"__x", "__x = 1\nclass K:\n    def f(self): return __x\n", "A = 1\nclass K:\n    def f(self): return __x\n"},
           {"_K__x", "_K__x = 1\nclass K:\n    def f(self): return __x\n",
            "_K__x__velmora_scoped_1 = 1\nclass K:\n    def f(self): return _K__x__velmora_scoped_1\n"},
           // An alias Python would mangle inside a class is not taken; a
           // class named with underscores alone mangles nothing, nor does its alias.
           {"_", "_ = 1\nclass K:\n    def f(self): return _\n", "A = 1\nclass K:\n    def f(self): return A\n"},
           {"_", "class _:\n    __x = 1\n", "class A:\n    __x = 1\n"},
           // Its decorators are the code around it's.
           {"K", "@__d\nclass K:\n    __x = 1\n", "@__d\nclass A:\n    _K__x = 1\n"},
           {"__", "__ = 1\nclass K:\n    def f(self): return __\n", "A = 1\nclass K:\n    def f(self): return A\n"},
           {"__version__", "__version__ = 1\nclass K:\n    v = __version__\n", "A = 1\nclass K:\n    v = A\n"},
       }) {
    expect_hygiene(c);
  }
  // The shortest run of underscores that is free.
  expect_lowered("velmora_pyimport(module=m, as_=_)\n_ = 1\n__ = 2\n", "import m as _\n___ = 1\n__ = 2\n");
}

// Where what runs decides which binding a class body reads, and only one of
// them moves, the lowering is refused.
TEST(MarkerLowering, HygieneRefusesAClassReadThatDependsOnWhatRuns) {
  const struct {
    const char* source;  // after the managed import of `os`, on line 1
    int line;            // of the read
  } cases[] = {
      {"os = 1\nclass K:\n    if c:\n        os = 2\n    x = os\n", 6},
      {"os = 1\nclass K:\n    for i in x:\n        y = os\n        os = 2\n", 5},
      {"os = 1\nclass K:\n    while c:\n        os = 2\n    x = os\n", 6},
      {"os = 1\nclass K:\n    try:\n        os = f()\n    except E:\n        x = os\n", 7},
      {"os = 1\nclass K:\n    try:\n        pass\n    except* E:\n        os = 2\n    except* F:\n        x = os\n", 9},
      {"os = 1\nclass K:\n    try:\n        os = f()\n    finally:\n        x = os\n", 7},
      {"os = 1\nclass K:\n    with c:\n        os = 2\n    x = os\n", 6},
      {"os = 1\nclass K:\n    match v:\n        case [os]: pass\n    x = os\n", 6},
      {"os = 1\nclass K:\n    match v:\n        case 1: os = 2\n        case _ if c: pass\n    x = os\n", 7},
      {"os = 1\nclass K:\n    while True:\n        if c: break\n        os = 2\n    x = os\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string text = std::string("velmora_pyimport(module=m, as_=os)\n") + c.source;
    pyparse::Module module = testing::parse(text);
    EXPECT_EQ(error_of([&] { testing::lower_markers(module, text); }),
              fmt::format("class `K` reads `os` at line {} where what has run decides whether that is the class's own "
                          "binding or the module's, and a managed import of that name moves only one of them",
                          c.line));
  }
  // Where nothing moves, nothing is refused.
  expect_lowered("class K:\n    if c:\n        os = 2\n    x = os\nvelmora_pyimport(module=os)\n",
                 "class K:\n    if c:\n        os = 2\n    x = os\nimport os\n");
}

// A refusal of a read names the line of the read itself, a continuation line
// of its statement here.
TEST(MarkerLowering, ARefusedReadIsNamedByItsOwnLine) {
  auto builtin = [](int line) {
    return fmt::format(
        "`len` at line {} is read where the module may not have bound it, so Python finds the builtin `len` there, "
        "which no alias of the template's own `len` can stand for: bind `len` before that read, or give the managed "
        "import of `len` another name",
        line);
  };
  auto class_read = [](int line) {
    return fmt::format(
        "class `K` reads `os` at line {} where what has run decides whether that is the class's own binding or the "
        "module's, and a managed import of that name moves only one of them",
        line);
  };
  const struct {
    const char* source;
    std::string refusal;
  } cases[] = {
      {"if c: len = 1\nr = f(1,\n      len('ab'))\nvelmora_pyimport(module=m, as_=len)\n", builtin(3)},
      {"if c: len = 1\nclass C:\n    n = (\n        len('ab'))\nvelmora_pyimport(module=m, as_=len)\n", builtin(4)},
      {"if c: len = 1\nr = [s for s in\n     len('ab')]\nvelmora_pyimport(module=m, as_=len)\n", builtin(3)},
      {"velmora_pyimport(module=m, as_=len)\n(\n    len\n) += 1\n",
       "`len` at line 3 updates what the managed import of line 1 binds into the template's own `len`, which moves to "
       "an alias: write the update as `len = len + ...`, which reads and binds apart, or give the managed import of "
       "`len` another name"},
      {"velmora_pyimport(module=m, as_=os)\nif c:\n    os = 1\nx = [1,\n     os]\n",
       "`os` at line 5 may find the managed import of line 1 or the template's own binding of line 3, and the "
       "composition keeps `os` for the one and moves the other to an alias: bind `os` the same way on every path to "
       "that read, or give the managed import of `os` another name"},
      {"velmora_pyimport(module=m, as_=os)\nos = 1\nclass K:\n    if c:\n        os = 2\n    x = [1,\n         os]\n",
       class_read(7)},
      {"velmora_pyimport(module=m, as_=os)\nos = 1\nclass K:\n    if c:\n        os = 2\n"
       "    (\n        os\n    ) += 1\n",
       class_read(7)},
      {"class K:\n    velmora_pyimport(module=os)\n    (\n        os\n    ) += 1\n",
       "class `K` binds `os` at line 4, which its managed import of `os` at line 2 binds too: a class's names are "
       "its attributes, which `K.os`, `self.os` and `getattr` find by that name, so the class's own `os` cannot move "
       "to an alias: give the managed import of `os` another name, or move it out of the class body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(error_of([&] { testing::lower_markers(module, c.source); }), c.refusal);
  }
}

// `except BaseException` catches everything only where the name is the
// builtin: an exception that a class of the template's own lets through
// leaves the module, where its defs may then be called.
TEST(MarkerLowering, ACatchAllHandlerNamesTheBuiltinBaseException) {
  const std::string body = "def f(): return os\ntry:\n    raise KeyError\nexcept BaseException:\n    pass\nos = 1\n";
  expect_lowered(("velmora_pyimport(module=m, as_=os)\n" + body).c_str(),
                 "import m as os\ndef f(): return os__velmora_scoped_1\ntry:\n    raise KeyError\n"
                 "except BaseException:\n    pass\nos__velmora_scoped_1 = 1\n");
  const std::string own = "velmora_pyimport(module=m, as_=os)\nclass BaseException(Exception): pass\n" + body;
  pyparse::Module module = testing::parse(own);
  EXPECT_EQ(error_of([&] { testing::lower_markers(module, own); }),
            "`os` at line 3 runs later, when it may find the managed import of line 1 or the template's own binding "
            "of line 8, and the composition keeps `os` for the one and moves the other to an alias: bind `os` the "
            "same way on every path to that read, or give the managed import of `os` another name");
}

// An async def waits where it awaits, and where `async with` and `async for`
// await for it: code it made before may run there, with the managed import
// bound.
TEST(MarkerLowering, AnAsyncDefWaitsWhereItsStatementsAwait) {
  const struct {
    const char* waits;
    int own_line;  // of `fmt = 1`
  } cases[] = {{"    async with c:\n        pass\n", 6},
               {"    async for i in c:\n        pass\n", 6},
               {"    q = [i async for i in c]\n", 5},
               {"    await c\n", 5}};
  for (const auto& c : cases) {
    const std::string source = std::string("async def main(sink):\n    velmora_pyimport(module=m, as_=fmt)\n") +
                               "    sink.append(lambda: fmt)\n" + c.waits + "    fmt = 1\n";
    SCOPED_TRACE(source);
    pyparse::Module module = testing::parse(source);
    EXPECT_EQ(error_of([&] { testing::lower_markers(module, source); }),
              fmt::format("`fmt` at line 3 runs later, when it may find the managed import of line 2 or the "
                          "template's own binding of line {}, and the composition keeps `fmt` for the one and moves "
                          "the other to an alias: bind `fmt` the same way on every path to that read, or give the "
                          "managed import of `fmt` another name",
                          c.own_line));
  }
  // With nothing that waits between, the closure finds the own binding wherever the def stops.
  expect_lowered("async def main(sink):\n    velmora_pyimport(module=m, as_=fmt)\n    sink.append(lambda: fmt)\n"
                 "    fmt = 1\n",
                 "async def main(sink):\n    import m as fmt\n    sink.append(lambda: fmt__velmora_scoped_1)\n"
                 "    fmt__velmora_scoped_1 = 1\n");
}

// A managed import in a def or class body, or in a block, acts on the
// scope it stands in.
TEST(MarkerLowering, HygieneInTheScopeOfTheManagedImport) {
  expect_lowered("os = 0\ndef f():\n    velmora_pyimport(module=os)\n    os = 1\n    def g():\n        return os\n"
                 "    return g, os\n",
                 "os = 0\ndef f():\n    import os\n    os__velmora_scoped_1 = 1\n    def g():\n"
                 "        return os__velmora_scoped_1\n    return g, os__velmora_scoped_1\n");
  // A parameter keeps its name, the signature's: where a read that moves
  // finds it, the body reads it through the alias, bound from it where the
  // body starts (after a docstring). The managed import binds the
  // parameter's name where it stands: a read after it finds the import.
  expect_lowered("def f(os):\n    velmora_pyimport(module=os)\n    def g():\n        nonlocal os\n        os = 2\n",
                 "def f(os):\n    os__velmora_scoped_1 = os\n    import os\n    def g():\n"
                 "        nonlocal os__velmora_scoped_1\n        os__velmora_scoped_1 = 2\n");
  expect_lowered("def f(a, /, sep, *os, k=1, **kw):\n    'doc'\n    r = sep, os, kw\n"
                 "    velmora_pyimport(module=m, names=(os, sep, kw))\n    return r, sep, os, kw\n",
                 "def f(a, /, sep, *os, k=1, **kw):\n    'doc'\n    sep__velmora_scoped_1 = sep\n    os__velmora_scoped_1 = os\n"
                 "    kw__velmora_scoped_1 = kw\n    r = sep__velmora_scoped_1, os__velmora_scoped_1, kw__velmora_scoped_1\n"
                 "    from m import os, sep, kw\n    return r, sep, os, kw\n");
  expect_lowered("def f(os):\n    velmora_pyimport(module=os)\n    return os\n",
                 "def f(os):\n    import os\n    return os\n");
  // A def's own binding that only a nested def makes, through `nonlocal`: the
  // def declares the alias its own, which that `nonlocal` needs.
  expect_lowered("def f():\n    velmora_pyimport(module=os)\n    def g():\n        nonlocal os\n        os = 2\n"
                 "    return g\n",
                 "def f():\n    os__velmora_scoped_1: object\n    import os\n    def g():\n"
                 "        nonlocal os__velmora_scoped_1\n        os__velmora_scoped_1 = 2\n    return g\n");
  expect_lowered("if c:\n    velmora_pyimport(module=os)\nos = 1\ndef f(): return os\n",
                 "if c:\n    import os\nos__velmora_scoped_1 = 1\ndef f(): return os__velmora_scoped_1\n");
  // A nested scope's own managed import binds there.
  expect_lowered("velmora_pyimport(module=os)\nos = 1\ndef f():\n    velmora_pyimport(module=os)\n    return os\n",
                 "import os\nos__velmora_scoped_1 = 1\ndef f():\n    import os\n    return os\n");
}

TEST(MarkerLowering, RemovesMarkerStatementsAndUnwrapsFallbacks) {
  expect_lowered("velmora_pass(x)\nvelmora_import(x, bound=True)\nobj.velmora_export()\nvelmora_keep(x)\ny = velmora_pass(x)\n",
                 "velmora_keep(x)\ny = velmora_pass(x)\n");
  expect_lowered("with velmora_hole(h) as velmora_fallback:\n    a()\n    b()\n", "a()\nb()\n");
  expect_lowered("with velmora_hole(h) as other:\n    velmora_pass(x)\n    a()\n", "with velmora_hole(h) as other:\n    a()\n");
  expect_lowered("with velmora_hole(h) as velmora_fallback, b:\n    a()\n",
                 "with velmora_hole(h) as velmora_fallback, b:\n    a()\n");
  expect_lowered("async def f():\n    async with velmora_hole(h) as velmora_fallback:\n        a()\n",
                 "async def f():\n    async with velmora_hole(h) as velmora_fallback:\n        a()\n");
  // Literal refs of with items are lowered first.
  expect_lowered("with velmora_ref('velmora_hole')(h) as velmora_fallback:\n    a()\n", "a()\n");
  expect_lowered("with velmora_hole(h) as velmora_fallback:\n    with velmora_hole(i) as velmora_fallback:\n        a()\n",
                 "a()\n");
}

// Suites the lowering empties keep a pass statement; else parts may go.
TEST(MarkerLowering, AnEmptiedSuiteKeepsAPass) {
  expect_lowered("def f():\n    velmora_pass(x)\n", "def f():\n    pass\n");
  expect_lowered("if a:\n    with velmora_hole(h) as velmora_fallback:\n        velmora_export(x)\nelse:\n    velmora_pass(x)\n",
                 "if a:\n    pass\n");
  expect_lowered("with velmora_hole(h) as other:\n    velmora_pass(x)\n", "with velmora_hole(h) as other:\n    pass\n");
  // A try with handlers may lose its finally block, one without may not.
  expect_lowered("try:\n    velmora_pass(x)\nexcept E:\n    velmora_pass(x)\nfinally:\n    velmora_pass(x)\n",
                 "try:\n    pass\nexcept E:\n    pass\n");
  expect_lowered("try:\n    velmora_pass(x)\nfinally:\n    velmora_pass(x)\n", "try:\n    pass\nfinally:\n    pass\n");
  expect_lowered("velmora_pass(x)\n", "");
}

// The pass that kept a default block's suite non-empty (its hole filled with
// nothing) does not come along when the block is replaced by its body.
TEST(MarkerLowering, AnEmptiedDefaultBlockLeavesNoPass) {
  const struct {
    const char* source;
    const char* hole;
    const char* expected;
  } cases[] = {
      {"x = 0\nwith velmora_hole(a) as velmora_fallback:\n    velmora_hole(b)\n", "body[1]/body[0]", "x = 0\n"},
      {"while x:\n    x -= 1\n    with velmora_hole(a) as velmora_fallback:\n        velmora_hole(b)\n",
       "body[0]/body[1]/body[0]", "while x:\n    x -= 1\n"},
      {"while x:\n    with velmora_hole(a) as velmora_fallback:\n        velmora_hole(b)\n", "body[0]/body[0]/body[0]",
       "while x:\n    pass\n"},
      {"if c:\n    with velmora_hole(a) as velmora_fallback:\n        with velmora_hole(d) as velmora_fallback:\n"
       "            velmora_hole(b)\n    y = 1\n",
       "body[0]/body[0]/body[0]/body[0]", "if c:\n    y = 1\n"},
      {"with velmora_hole(a) as other:\n    velmora_hole(b)\n", "body[0]/body[0]",
       "with velmora_hole(a) as other:\n    pass\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    splice_statements_at_path(module, c.hole, {});
    testing::lower_markers(module, c.source);
    EXPECT_TREE(module, c.expected);
  }
  // A pass the template wrote stays.
  expect_lowered("while x:\n    with velmora_hole(a) as velmora_fallback:\n        pass\n    y = 1\n",
                 "while x:\n    pass\n    y = 1\n");
}

TEST(MarkerLowering, PyimportErrors) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"velmora_pyimport(module=a.b())\n", "native pyimport module must be a dotted name"},
      {"velmora_pyimport(module='os')\n", "native pyimport module must be a dotted name"},
      {"velmora_pyimport()\n", "native pyimport marker is missing module"},
      {"velmora_pyimport(os)\n", "native pyimport marker is missing module"},
      {"velmora_pyimport(module=os, names=[path])\n", "native pyimport names must be a tuple of names"},
      {"velmora_pyimport(module=os, names=(path, 1))\n", "native pyimport names must contain only names"},
      {"velmora_pyimport(names=(path,))\n", "native pyimport marker is missing module"},
      {"velmora_pyimport(as_=p)\n", "native pyimport marker is missing module"},
      {"velmora_pyimport(module=os, names=())\n", "native pyimport names must name at least one name"},
      {"velmora_pyimport(names=())\n", "native pyimport names must name at least one name"},
      {"velmora_pyimport(module=os, names=(), as_=p)\n", "native pyimport names must name at least one name"},
      {"velmora_ref('velmora_pyimport')(module=os, names=())\n", "native pyimport names must name at least one name"},
      {"def f():\n    m.velmora_pyimport(module=os, names=())\n", "native pyimport names must name at least one name"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(error_of([&] { testing::lower_markers(module, c.source); }), c.expected) << c.source;
  }
  // Every marker of a list is checked before the list changes.
  const char* source = "velmora_pass(x)\nvelmora_pyimport(module=os)\nvelmora_pyimport()\n";
  pyparse::Module module = testing::parse(source);
  std::string before = testing::dump(module);
  EXPECT_EQ(error_of([&] { testing::lower_markers(module, source); }), "native pyimport marker is missing module");
  EXPECT_EQ(testing::dump(module), before);
}

TEST(MarkerLowering, UnfilledParameterHoles) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"def f(b__velmora_param_hole__, x, *a__velmora_param_hole__): pass\n",
       "mandatory parameter holes remain unresolved: a, b"},
      {"def f(*, __velmora_param_hole__, **b__velmora_param_hole__): pass\n",
       "mandatory parameter holes remain unresolved: , b"},
      {"class C:\n    if t:\n        def g():\n            async def h(a__velmora_param_hole__, a__velmora_param_hole__x): pass\n",
       "mandatory parameter holes remain unresolved: a"},
      {"f = lambda a__velmora_param_hole__: 0\n", "no error"},
      {"def f(a__velmora_param_hole__x): pass\n", "no error"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(error_of([&] { testing::lower_markers(module, c.source); }), c.expected) << c.source;
  }
}

// After marker lowering and literal-ref lowering, running both again changes nothing.
TEST(MarkerLowering, WithLiteralRefLoweringReachesAFixedPoint) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"velmora_pass(velmora_ref('a.b'))\nx = velmora_pass(velmora_ref('c'))\n", "x = c\n"},
      {"velmora_ref('velmora_pyimport')(module=os)\n", "import os\n"},
      {"velmora_pass(velmora_pyimport)(module=os.path)\n", "import os.path\n"},
      {"velmora_ref('velmora_export')(x)\nf(velmora_ref('velmora_pass')(y))\n", "f(y)\n"},
      {"with velmora_pass(velmora_hole(h)) as velmora_fallback:\n    velmora_ref('a')\n", "a\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    testing::lower_markers(module, c.source);
    lower_literal_refs_in_statements(module.body, *module.arena);
    EXPECT_TREE(module, c.expected);
    std::string once = testing::dump(module);
    testing::lower_markers(module, c.source);
    EXPECT_EQ(lower_literal_refs_in_statements(module.body, *module.arena), 0u) << c.source;
    EXPECT_EQ(testing::dump(module), once);
  }
}

}  // namespace
}  // namespace velmora
