// Conversion of hand-built syntax trees: shapes the parser never produces
// (tuple constants, negative ints, trees deeper than any parse) and the
// position and counter rules checked on exact byte ranges.
#include <gtest/gtest.h>

#include <string>

#include "embedded_python.h"
#include "parser_ir/module_conversion.h"
#include "pyparse/interrupt_check.h"
#include "pyparse/syntax_tree.h"
#include "pyparse/tests/run_on_thread.h"

namespace velmora::parser_ir {
namespace {

using namespace pyparse;
using testing::eval_with;
using testing::repr;
using testing::take_error;

// Overloads used only for their return types: decltype(base_of(n)) names Expr* or Stmt*, the base
// that node() writes kind through.
Expr* base_of(Expr* e) { return e; }
Stmt* base_of(Stmt* s) { return s; }

template <class T, class K>
T* node(Module& m, K kind, ByteRange range = {}) {
  T* n = m.arena->make<T>();
  // kind is set through the base pointer, so T must derive from Expr or Stmt, or this does not
  // compile.
  static_cast<decltype(base_of(n))>(n)->kind = kind;
  n->range = range;
  return n;
}

Expr* constant(Module& m, ConstantValue value, ByteRange range = {}) {
  auto* c = node<ConstantExpr>(m, ExprKind::Constant, range);
  c->value = value;
  return c;
}

// digits hold the literal without sign or prefix; the sign is in int_negative and the radix in
// int_base, e.g. "ff" with base 16 is 255.
ConstantValue int_value(Module& m, std::string_view digits, int base, bool negative = false) {
  ConstantValue v;
  v.kind = ConstantKind::Int;
  v.text = m.arena->copy_text(digits);
  v.int_base = std::uint8_t(base);
  v.int_negative = negative;
  return v;
}

Stmt* expr_stmt(Module& m, Expr* value) {
  auto* s = node<ExprStmt>(m, StmtKind::Expr);
  s->value = value;
  return s;
}

// Converts a module holding one expression statement and returns repr(value)
// of that expression's Constant.
std::string constant_repr(Module& m, Expr* value) {
  m.body.push_back(*m.arena, expr_stmt(m, value));
  // Only the constant's value is read, so the source is empty and the policy only has to be a
  // valid one.
  binding::PyRef tree = module_to_python_ast(m, "", "fix_missing");
  binding::PyRef v = eval_with("v.body[0].value.value", tree.get());
  return repr(v.get());
}

TEST(AstBuilder, LocationFromByteRangeAcrossLines) {
  // Line starts 0, 6, 13: bytes 4..9 run from line 1 column 4 to line 2 column 3.
  Module m;
  m.body.push_back(*m.arena, node<SimpleStmt>(m, StmtKind::Pass, {4, 9}));
  AstEmitStats stats;
  binding::PyRef tree = module_to_python_ast(m, "aaaaa\nbbbbbb\n", "native", &stats);
  binding::PyRef pos =
      eval_with("(lambda p: (p.lineno, p.col_offset, p.end_lineno, p.end_col_offset))(v.body[0])",
                tree.get());
  EXPECT_EQ(repr(pos.get()), "(1, 4, 2, 3)");
  // Two nodes: the Module and the Pass.
  EXPECT_EQ(stats.nodes_constructed, 2u);
  // The Module's body and type_ignores lists, as the tuple test below also shows.
  EXPECT_EQ(stats.required_default_fields, 2u);
  // lineno, col_offset, end_lineno and end_col_offset of the Pass; the Module gets none.
  EXPECT_EQ(stats.location_fields, 4u);
}

TEST(AstBuilder, EmptySourceGivesRawOffsetsOnLineOne) {
  Module m;
  m.body.push_back(*m.arena, node<SimpleStmt>(m, StmtKind::Pass, {40, 44}));
  binding::PyRef tree = module_to_python_ast(m, "", "native");
  binding::PyRef pos =
      eval_with("(lambda p: (p.lineno, p.col_offset, p.end_lineno, p.end_col_offset))(v.body[0])",
                tree.get());
  EXPECT_EQ(repr(pos.get()), "(1, 40, 1, 44)");
}

TEST(AstBuilder, IntegerConstants) {
  struct Case {
    const char* digits;
    int base;
    bool negative;
    const char* expected;
  } cases[] = {
      {"0", 10, false, "0"},
      {"5", 10, true, "-5"},
      {"ff", 16, false, "255"},
      {"777", 8, false, "511"},
      {"101", 2, true, "-5"},
      {"12345678901234567890123456789012345678901", 10, false,
       "12345678901234567890123456789012345678901"},
      {"9223372036854775808", 10, true, "-9223372036854775808"},
  };
  // The cases include 101 in base 2 with the negative flag (-5), a 41-digit value beyond 64 bits,
  // and 9223372036854775808, which is 2^63: its negation fits a signed 64-bit value, but the
  // digits alone do not.
  for (const Case& c : cases) {
    Module m;
    // A new Module per case, whose arena holds that case's digits and nodes.
    EXPECT_EQ(constant_repr(m, constant(m, int_value(m, c.digits, c.base, c.negative))), c.expected)
        << c.digits;
  }
}

TEST(AstBuilder, LongHexLiteralIgnoresDecimalDigitLimit) {
  // 5000 hex digits is about 6000 decimal digits, beyond the interpreter's 4300.
  Module m;
  std::string digits(5000, 'f');
  m.body.push_back(*m.arena, expr_stmt(m, constant(m, int_value(m, digits, 16))));
  binding::PyRef tree = module_to_python_ast(m, "", "native");
  // Every f is four set bits, so 5000 of them make 2^20000 - 1, whose bit_length is 20000.
  binding::PyRef bits = eval_with("v.body[0].value.value.bit_length()", tree.get());
  EXPECT_EQ(repr(bits.get()), "20000");
}

TEST(AstBuilder, OverlongDecimalLiteralRaises) {
  Module m;
  std::string digits(5000, '7');
  m.body.push_back(*m.arena, expr_stmt(m, constant(m, int_value(m, digits, 10))));
  EXPECT_THROW(module_to_python_ast(m, "", "native"), PythonError);
  // rfind from position 0 is a starts-with test: only the opening of the message is fixed.
  EXPECT_EQ(take_error().rfind("ValueError: Exceeds the limit", 0), 0u);
}

TEST(AstBuilder, OtherConstants) {
  {
    Module m;
    ConstantValue s;
    s.kind = ConstantKind::Str;
    s.text = m.arena->copy_text("a\xed\xa0\x80z");  // lone surrogate U+D800
    EXPECT_EQ(constant_repr(m, constant(m, s)), "'a\\ud800z'");
  }
  {
    Module m;
    ConstantValue c;
    c.kind = ConstantKind::Complex;
    // Only the imaginary part is set, so the constant is 2.0j, which repr shows as 2j.
    c.imag = 2.0;
    EXPECT_EQ(constant_repr(m, constant(m, c)), "2j");
  }
  {
    Module m;
    ConstantValue b;
    b.kind = ConstantKind::Bool;
    b.bool_value = true;
    m.body.push_back(*m.arena, expr_stmt(m, constant(m, b)));
    binding::PyRef tree = module_to_python_ast(m, "", "native");
    // `is True` requires the True singleton itself, not an int equal to 1.
    EXPECT_EQ(repr(eval_with("v.body[0].value.value is True", tree.get()).get()), "True");
  }
}

TEST(AstBuilder, TupleConstantCountsItsList) {
  Module m;
  ConstantValue inner;
  inner.kind = ConstantKind::Tuple;
  inner.tuple.push_back(*m.arena, m.arena->make<ConstantValue>(int_value(m, "2", 10)));
  ConstantValue outer;
  outer.kind = ConstantKind::Tuple;
  outer.tuple.push_back(*m.arena, m.arena->make<ConstantValue>(int_value(m, "1", 10)));
  outer.tuple.push_back(*m.arena, m.arena->make<ConstantValue>(inner));
  m.body.push_back(*m.arena, expr_stmt(m, constant(m, outer)));
  AstEmitStats stats;
  binding::PyRef tree = module_to_python_ast(m, "", "native", &stats);
  EXPECT_EQ(repr(eval_with("v.body[0].value.value", tree.get()).get()), "(1, (2,))");
  // body, type_ignores and the two tuples' element lists.
  EXPECT_EQ(stats.required_default_fields, 4u);
  // Module, Expr and a single Constant: the nested tuples are values inside that constant, not
  // nodes.
  EXPECT_EQ(stats.nodes_constructed, 3u);
}

TEST(AstBuilder, TreeDeeperThanTheStackRaisesRecursionError) {
  // Edited trees are not bound by the parser's depth limit. The conversion
  // runs on a thread with a stack of the usual 8 MiB: the main thread's may
  // be unlimited.
  Module m;
  Expr* e = node<NameExpr>(m, ExprKind::Name);
  as<NameExpr>(e)->id = "x";
  // 2,000,000 nested `not` operators around one Name make the chain.
  for (int i = 0; i < 2000000; ++i) {
    auto* u = node<UnaryOpExpr>(m, ExprKind::UnaryOp);
    u->op = UnaryOperator::Not;
    u->operand = e;
    e = u;
  }
  m.body.push_back(*m.arena, expr_stmt(m, e));
  // The sentinel stays only if the thread body never runs.
  std::string error = "<not run>";
  // The main thread gives up the lock so the helper thread can take it with PyGILState_Ensure; it
  // takes the lock back only after that thread has ended.
  PyThreadState* main_thread = PyEval_SaveThread();
  // 8 << 20 bytes is 8 MiB.
  pyparse::testing::run_on_thread(8 << 20, [&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
      module_to_python_ast(m, "", "native");
      error = "<no error>";
    } catch (const PythonError&) {
      error = take_error();
    }
    PyGILState_Release(gil);
  });
  PyEval_RestoreThread(main_thread);
  EXPECT_EQ(error, "RecursionError: maximum recursion depth exceeded during ast construction");
}

// A long conversion runs the installed interrupt check every few thousand
// nodes and ends with the exception it raises, keeping none of the nodes made
// so far; a short one never meets it.
TEST(AstBuilder, LongConversionEndsWithTheInterruptChecksException) {
  // The installed check raises KeyboardInterrupt the first time the converter calls it.
  pyparse::install_interrupt_check([] {
    PyErr_SetString(PyExc_KeyboardInterrupt, "stop");
    throw PythonError();
  });
  // 100 statements stay below the check's interval; 20000 go past it.
  for (int statements : {100, 20000}) {
    Module m;
    for (int i = 0; i < statements; ++i) m.body.push_back(*m.arena, node<SimpleStmt>(m, StmtKind::Pass));
    if (statements == 100) {
      EXPECT_NO_THROW(module_to_python_ast(m, "", "native"));
      continue;
    }
    EXPECT_THROW(module_to_python_ast(m, "", "native"), PythonError);
    EXPECT_EQ(take_error(), "KeyboardInterrupt: stop");
    // Counts live Pass objects through gc; zero means none of the nodes built before the interrupt
    // are still alive.
    binding::PyRef left = eval_with(
        "sum(type(o).__name__ == 'Pass' for o in __import__('gc').get_objects())", Py_None);
    EXPECT_EQ(repr(left.get()), "0");
  }
  // Removed so that later tests convert without the check.
  pyparse::install_interrupt_check(nullptr);
}

TEST(AstBuilder, NestingAtTheParseLimitConverts) {
  Module m;
  Seq<Stmt*>* body = &m.body;
  // Each level is an If whose body holds the next level, kMaxTreeDepth levels deep, with a Pass at
  // the bottom.
  for (int i = 0; i < kMaxTreeDepth; ++i) {
    auto* s = node<IfStmt>(m, StmtKind::If);
    auto* test = node<NameExpr>(m, ExprKind::Name);
    test->id = "c";
    s->test = test;
    body->push_back(*m.arena, s);
    body = &s->body;
  }
  body->push_back(*m.arena, node<SimpleStmt>(m, StmtKind::Pass));
  AstEmitStats stats;
  binding::PyRef tree = module_to_python_ast(m, "", "native", &stats);
  // One Module, three constructed nodes per If level, then the Pass: with a depth of 3 that would
  // be 1 + 9 + 1 = 11.
  EXPECT_EQ(stats.nodes_constructed, 1u + 3u * kMaxTreeDepth + 1u);
}

TEST(AstBuilder, BadPolicyFailsBeforeAnyWork) {
  Module m;
  // Policy names must match exactly: a different case, a leading blank or a control character each
  // fail.
  for (const char* policy : {"Native", " native", "a\nb"}) {
    EXPECT_THROW(module_to_python_ast(m, "", policy), PythonError);
    std::string error = take_error();
    EXPECT_EQ(error.rfind("ValueError: unknown location_policy \"", 0), 0u) << error;
    EXPECT_NE(error.find("\"; expected 'native' or 'fix_missing'"), std::string::npos) << error;
  }
  // The newline appears escaped as \n inside the quotes of the message.
  EXPECT_THROW(module_to_python_ast(m, "", "a\nb"), PythonError);
  EXPECT_EQ(take_error(),
            "ValueError: unknown location_policy \"a\\nb\"; expected 'native' or 'fix_missing'");
}

TEST(AstBuilder, StatsDictKeysAndZeroes) {
  // A default AstEmitStats is all zeros; the dict keeps a fixed key order, with counters as ints
  // and times as floats.
  binding::PyRef dict = emit_stats_to_dict(AstEmitStats{});
  EXPECT_EQ(repr(dict.get()),
            "{'nodes_constructed': 0, 'required_default_fields': 0, 'location_fields': 0, "
            "'constructor_seconds': 0.0, 'required_default_field_population_seconds': 0.0, "
            "'location_population_seconds': 0.0}");
}

}  // namespace
}  // namespace velmora::parser_ir
