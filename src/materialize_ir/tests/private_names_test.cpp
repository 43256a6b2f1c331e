// The check before a class moves: a `__slots__` whose slot names keeping the
// old mangling cannot write out, however the class body binds it.
#include <gtest/gtest.h>

#include <string>

#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/tests/test_support.h"
#include "template_syntax/source_line_index.h"

namespace velmora {
namespace {

// The line of the statement unkeepable_slots finds in the class that
// `source` starts with, moving from its own name; 0 for none.
std::ptrdiff_t unkeepable_line(const std::string& source) {
  pyparse::Module module = testing::parse(source);
  const auto& klass = *pyparse::as<pyparse::ClassDefStmt>(module.body[0]);
  const pyparse::Stmt* found = unkeepable_slots(klass, klass.name);
  return found ? std::ptrdiff_t(statement_start_line(*found, source_line_index_build(source))) : 0;
}

TEST(PrivateNames, SlotsThatKeepingCannotWriteOut) {
  struct Case {
    const char* source;
    std::ptrdiff_t line;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Literals of strings are written out; no other value is.
           {"class S:\n    __slots__ = '__a'\n    __slots__ = ['__a', 'b']\n    __slots__ = {'__a'}\n"
            "    __slots__: tuple = ()\n    __slots__ = {'__a': 'doc'}\n    __slots__ += ('__c',)\n",
            0},
           {"class S:\n    __slots__ = ('__a',) + ()\n    def __init__(self): self.__a = 1\n", 2},
           {"class S:\n    __slots__ = ('__a', 1)\n    __y = 1\n", 2},
           {"class S:\n    __slots__ = {'__a': 1, **more}\n    __y = 1\n", 2},
           {"class S:\n    __slots__ = f'__a'\n    __y = 1\n", 2},
           {"class S:\n    __slots__: tuple = names\n    __y = 1\n", 2},
           {"class S:\n    __slots__ = ()\n    __slots__ += names\n    __y = 1\n", 3},
           // Python mangles the slot names by the class's name whether or not
           // its code spells a private name.
           {"class S:\n    __slots__ = names\n    def f(self): return self.a, __dunder__\n", 2},
           {"class S[__T]:\n    __slots__ = names\n    x = __T\n", 2},
           // A tuple or list target takes a value of its shape apart; no
           // other value, nor a starred element, tells the slots' part.
           {"class S:\n    __slots__, x = ('__a',), 1\n    [y, (*z, __slots__)] = 1, (2, ['__b'])\n"
            "    __slots__: tuple\n    del __slots__\n",
            0},
           {"class S:\n    (__slots__, other) = names\n", 2},
           {"class S:\n    __slots__, x = names, 1\n", 2},
           {"class S:\n    __slots__, x = ('__a',), 1, 2\n", 2},
           {"class S:\n    *__slots__, x = '__a', 1\n", 2},
           {"class S:\n    __slots__, x = *y, 1\n", 2},
           {"class S:\n    __slots__ = x = ('__a',)\n    y = __slots__ = names\n", 3},
           // Any other binding of the name in the class body.
           {"class S:\n    for __slots__ in [('__a',)]: pass\n", 2},
           {"class S:\n    with c as __slots__: pass\n", 2},
           {"class S:\n    x = (__slots__ := ('__a',))\n", 2},
           {"class S:\n    def f(self, x=(__slots__ := ('__a',))): pass\n", 2},
           {"class S:\n    from m import __slots__\n", 2},
           {"class S:\n    import m as __slots__\n", 2},
           {"class S:\n    def __slots__(self): pass\n", 2},
           {"class S:\n    class __slots__: pass\n", 2},
           {"class S:\n    type __slots__ = tuple\n", 2},
           {"class S:\n    try: pass\n    except E as __slots__: pass\n", 2},
           {"class S:\n    match v:\n        case [*__slots__]: pass\n", 2},
           // At any depth of the class body's blocks, the first in the
           // source; the names of a def, a lambda and a comprehension are
           // their own.
           {"class S:\n    __y = 1\n    if c:\n        for x in y:\n            __slots__ = names\n"
            "    __slots__ = other\n",
            5},
           {"class S:\n    if c:\n        pass\n    else:\n        __slots__ = names\n", 5},
           {"class S:\n    def f(self):\n        __slots__ = names\n    g = lambda __slots__: 0\n"
            "    h = [__slots__ for __slots__ in names]\n",
            0},
           // A class that mangles nothing, nor does its alias.
           {"class __:\n    __slots__ = names\n    __y = 1\n", 0},
           // A nested class that keeping renames is checked by its own old
           // name; one that keeps its name keeps its mangling.
           {"class S:\n    class __In:\n        __slots__ = names\n", 3},
           {"class S:\n    class In:\n        __slots__ = names\n        __y = 1\n", 0},
       }) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(unkeepable_line(c.source), c.line);
  }
}

}  // namespace
}  // namespace velmora
