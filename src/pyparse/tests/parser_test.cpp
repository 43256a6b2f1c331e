// Grammar tests: accepted forms with the tree CPython 3.12 builds for them,
// rejected forms, node positions, error texts and the depth and size limits.
// Expected trees are written in ast.dump's format (without the Module frame).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "pyparse/parser.h"
#include "pyparse/tests/run_on_thread.h"
#include "pyparse/tools/ast_dump.h"

namespace pyparse {
namespace {

// Outcome of one parse; ok tells which of the two texts text holds.
struct Parsed {
  bool ok;
  std::string text;  // the dump without "Module(body=[...], type_ignores=[])", or the error
};

// Every accepted source also checks that the node counts taken while parsing
// are those of the finished tree.
Parsed parse(std::string_view source, bool attributes = false) {
  Module m;
  std::string error;
  NodeTally tally;
  // On failure the error text is returned whole, so the error tests compare full messages, offset
  // suffix included.
  if (!parse_python_module(source, "<test>", m, error, tally)) return {false, error};
  // The tally counted while the parser builds nodes must equal a fresh count over the finished
  // tree. A node that was built on an abandoned path and still counted would show up here, for
  // every source any test passes through this helper.
  EXPECT_EQ(tally, tally_module(m)) << source;
  std::string out;
  // With attributes set, the dump adds lineno, col_offset, end_lineno and end_col_offset to each
  // node; only the position test asks for them.
  dump::dump_module(m, source, attributes, out);
  const std::string head = "Module(body=[", tail = "], type_ignores=[])";
  EXPECT_EQ(out.compare(0, head.size(), head), 0);
  // Cuts off the module frame. The head is checked just above, but the tail is not, so this size
  // arithmetic assumes the dump ends with it.
  return {true, out.substr(head.size(), out.size() - head.size() - tail.size())};
}

// A source and the dump expected for its statements.
struct ShapeCase {
  const char* source;
  const char* tree;
};

TEST(Grammar, AcceptedFormsBuildCPythonTrees) {
  // The cases cover each statement kind, operator precedence, starred and keyword arguments,
  // string concatenation and f-strings. "with (a, b) as c" yields one tuple item while "with (a,
  // b)" yields two items. The soft keywords match, case, type and _ must also parse as plain names
  // in assignments and calls.
  const ShapeCase cases[] = {
    {"x = y = 1",
     "Assign(targets=[Name(id='x', ctx=Store()), Name(id='y', ctx=Store())], value=Constant(value=1))"},
    {"a, *b = c",
     "Assign(targets=[Tuple(elts=[Name(id='a', ctx=Store()), Starred(value=Name(id='b', ctx=Store()), ctx=Store())], ctx=Store())], value=Name(id='c', ctx=Load()))"},
    {"[a, (b, c)] = d",
     "Assign(targets=[List(elts=[Name(id='a', ctx=Store()), Tuple(elts=[Name(id='b', ctx=Store()), Name(id='c', ctx=Store())], ctx=Store())], ctx=Store())], value=Name(id='d', ctx=Load()))"},
    {"*a, = b",
     "Assign(targets=[Tuple(elts=[Starred(value=Name(id='a', ctx=Store()), ctx=Store())], ctx=Store())], value=Name(id='b', ctx=Load()))"},
    {"x: int = 1",
     "AnnAssign(target=Name(id='x', ctx=Store()), annotation=Name(id='int', ctx=Load()), value=Constant(value=1), simple=1)"},
    {"(x): int",
     "AnnAssign(target=Name(id='x', ctx=Store()), annotation=Name(id='int', ctx=Load()), simple=0)"},
    {"a.b: int",
     "AnnAssign(target=Attribute(value=Name(id='a', ctx=Load()), attr='b', ctx=Store()), annotation=Name(id='int', ctx=Load()), simple=0)"},
    {"x += 1",
     "AugAssign(target=Name(id='x', ctx=Store()), op=Add(), value=Constant(value=1))"},
    {"x @= y",
     "AugAssign(target=Name(id='x', ctx=Store()), op=MatMult(), value=Name(id='y', ctx=Load()))"},
    {"del a, b[0], c.d, (e, f)",
     "Delete(targets=[Name(id='a', ctx=Del()), Subscript(value=Name(id='b', ctx=Load()), slice=Constant(value=0), ctx=Del()), Attribute(value=Name(id='c', ctx=Load()), attr='d', ctx=Del()), Tuple(elts=[Name(id='e', ctx=Del()), Name(id='f', ctx=Del())], ctx=Del())])"},
    {"del a,",
     "Delete(targets=[Name(id='a', ctx=Del())])"},
    {"type X[T, *Ts, **P] = list[T]",
     "TypeAlias(name=Name(id='X', ctx=Store()), type_params=[TypeVar(name='T'), TypeVarTuple(name='Ts'), ParamSpec(name='P')], value=Subscript(value=Name(id='list', ctx=Load()), slice=Name(id='T', ctx=Load()), ctx=Load()))"},
    {"import a.b.c as d, e",
     "Import(names=[alias(name='a.b.c', asname='d'), alias(name='e')])"},
    {"from . import (x as y, z,)",
     "ImportFrom(names=[alias(name='x', asname='y'), alias(name='z')], level=1)"},
    {"from ...a import *",
     "ImportFrom(module='a', names=[alias(name='*')], level=3)"},
    {"global a, b",
     "Global(names=['a', 'b'])"},
    {"assert x, \"m\"",
     "Assert(test=Name(id='x', ctx=Load()), msg=Constant(value='m'))"},
    {"raise E from c",
     "Raise(exc=Name(id='E', ctx=Load()), cause=Name(id='c', ctx=Load()))"},
    {"return",
     "Return()"},
    {"if a:\n    pass\nelif b:\n    pass\nelse:\n    pass",
     "If(test=Name(id='a', ctx=Load()), body=[Pass()], orelse=[If(test=Name(id='b', ctx=Load()), body=[Pass()], orelse=[Pass()])])"},
    {"for x, y in z:\n    break\nelse:\n    continue",
     "For(target=Tuple(elts=[Name(id='x', ctx=Store()), Name(id='y', ctx=Store())], ctx=Store()), iter=Name(id='z', ctx=Load()), body=[Break()], orelse=[Continue()])"},
    {"async def f():\n    async for x in y: pass\n    async with a as b: pass\n    await z",
     "AsyncFunctionDef(name='f', args=arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], defaults=[]), body=[AsyncFor(target=Name(id='x', ctx=Store()), iter=Name(id='y', ctx=Load()), body=[Pass()], orelse=[]), AsyncWith(items=[withitem(context_expr=Name(id='a', ctx=Load()), optional_vars=Name(id='b', ctx=Store()))], body=[Pass()]), Expr(value=Await(value=Name(id='z', ctx=Load())))], decorator_list=[], type_params=[])"},
    {"with (a as b, c):\n    pass",
     "With(items=[withitem(context_expr=Name(id='a', ctx=Load()), optional_vars=Name(id='b', ctx=Store())), withitem(context_expr=Name(id='c', ctx=Load()))], body=[Pass()])"},
    {"with (a, b) as c:\n    pass",
     "With(items=[withitem(context_expr=Tuple(elts=[Name(id='a', ctx=Load()), Name(id='b', ctx=Load())], ctx=Load()), optional_vars=Name(id='c', ctx=Store()))], body=[Pass()])"},
    {"with (a, b):\n    pass",
     "With(items=[withitem(context_expr=Name(id='a', ctx=Load())), withitem(context_expr=Name(id='b', ctx=Load()))], body=[Pass()])"},
    {"try:\n    pass\nexcept E as e:\n    pass\nexcept:\n    pass\nelse:\n    pass\nfinally:\n    pass",
     "Try(body=[Pass()], handlers=[ExceptHandler(type=Name(id='E', ctx=Load()), name='e', body=[Pass()]), ExceptHandler(body=[Pass()])], orelse=[Pass()], finalbody=[Pass()])"},
    {"try:\n    pass\nexcept* (A, B):\n    pass",
     "TryStar(body=[Pass()], handlers=[ExceptHandler(type=Tuple(elts=[Name(id='A', ctx=Load()), Name(id='B', ctx=Load())], ctx=Load()), body=[Pass()])], orelse=[], finalbody=[])"},
    {"@d1\n@d2.x(1)\nclass C[T: int](B, metaclass=M):\n    pass",
     "ClassDef(name='C', bases=[Name(id='B', ctx=Load())], keywords=[keyword(arg='metaclass', value=Name(id='M', ctx=Load()))], body=[Pass()], decorator_list=[Name(id='d1', ctx=Load()), Call(func=Attribute(value=Name(id='d2', ctx=Load()), attr='x', ctx=Load()), args=[Constant(value=1)], keywords=[])], type_params=[TypeVar(name='T', bound=Name(id='int', ctx=Load()))])"},
    {"def f(a, b=1, /, c=2, *d, e, f=3, **g) -> r:\n    pass",
     "FunctionDef(name='f', args=arguments(posonlyargs=[arg(arg='a'), arg(arg='b')], args=[arg(arg='c')], vararg=arg(arg='d'), kwonlyargs=[arg(arg='e'), arg(arg='f')], kw_defaults=[None, Constant(value=3)], kwarg=arg(arg='g'), defaults=[Constant(value=1), Constant(value=2)]), body=[Pass()], decorator_list=[], returns=Name(id='r', ctx=Load()), type_params=[])"},
    {"def f(*, a, b=2): pass",
     "FunctionDef(name='f', args=arguments(posonlyargs=[], args=[], kwonlyargs=[arg(arg='a'), arg(arg='b')], kw_defaults=[None, Constant(value=2)], defaults=[]), body=[Pass()], decorator_list=[], type_params=[])"},
    {"def f(*args: *Ts): pass",
     "FunctionDef(name='f', args=arguments(posonlyargs=[], args=[], vararg=arg(arg='args', annotation=Starred(value=Name(id='Ts', ctx=Load()), ctx=Load())), kwonlyargs=[], kw_defaults=[], defaults=[]), body=[Pass()], decorator_list=[], type_params=[])"},
    {"lambda a, /, b=1, *c, d, **e: 0",
     "Expr(value=Lambda(args=arguments(posonlyargs=[arg(arg='a')], args=[arg(arg='b')], vararg=arg(arg='c'), kwonlyargs=[arg(arg='d')], kw_defaults=[None], kwarg=arg(arg='e'), defaults=[Constant(value=1)]), body=Constant(value=0)))"},
    {"x if y else z",
     "Expr(value=IfExp(test=Name(id='y', ctx=Load()), body=Name(id='x', ctx=Load()), orelse=Name(id='z', ctx=Load())))"},
    {"a or b and not c",
     "Expr(value=BoolOp(op=Or(), values=[Name(id='a', ctx=Load()), BoolOp(op=And(), values=[Name(id='b', ctx=Load()), UnaryOp(op=Not(), operand=Name(id='c', ctx=Load()))])]))"},
    {"a < b <= c != d is not e not in f",
     "Expr(value=Compare(left=Name(id='a', ctx=Load()), ops=[Lt(), LtE(), NotEq(), IsNot(), NotIn()], comparators=[Name(id='b', ctx=Load()), Name(id='c', ctx=Load()), Name(id='d', ctx=Load()), Name(id='e', ctx=Load()), Name(id='f', ctx=Load())]))"},
    {"-x ** -y",
     "Expr(value=UnaryOp(op=USub(), operand=BinOp(left=Name(id='x', ctx=Load()), op=Pow(), right=UnaryOp(op=USub(), operand=Name(id='y', ctx=Load())))))"},
    {"a | b ^ c & d << e + f * g @ h // i % j",
     "Expr(value=BinOp(left=Name(id='a', ctx=Load()), op=BitOr(), right=BinOp(left=Name(id='b', ctx=Load()), op=BitXor(), right=BinOp(left=Name(id='c', ctx=Load()), op=BitAnd(), right=BinOp(left=Name(id='d', ctx=Load()), op=LShift(), right=BinOp(left=Name(id='e', ctx=Load()), op=Add(), right=BinOp(left=BinOp(left=BinOp(left=BinOp(left=Name(id='f', ctx=Load()), op=Mult(), right=Name(id='g', ctx=Load())), op=MatMult(), right=Name(id='h', ctx=Load())), op=FloorDiv(), right=Name(id='i', ctx=Load())), op=Mod(), right=Name(id='j', ctx=Load()))))))))"},
    {"f(a, *b, c=d, *e, **f)",
     "Expr(value=Call(func=Name(id='f', ctx=Load()), args=[Name(id='a', ctx=Load()), Starred(value=Name(id='b', ctx=Load()), ctx=Load()), Starred(value=Name(id='e', ctx=Load()), ctx=Load())], keywords=[keyword(arg='c', value=Name(id='d', ctx=Load())), keyword(value=Name(id='f', ctx=Load()))]))"},
    {"f(x for x in y if z)",
     "Expr(value=Call(func=Name(id='f', ctx=Load()), args=[GeneratorExp(elt=Name(id='x', ctx=Load()), generators=[comprehension(target=Name(id='x', ctx=Store()), iter=Name(id='y', ctx=Load()), ifs=[Name(id='z', ctx=Load())], is_async=0)])], keywords=[]))"},
    {"f(x := 1)",
     "Expr(value=Call(func=Name(id='f', ctx=Load()), args=[NamedExpr(target=Name(id='x', ctx=Store()), value=Constant(value=1))], keywords=[]))"},
    {"a[1:2, ::3, *b]",
     "Expr(value=Subscript(value=Name(id='a', ctx=Load()), slice=Tuple(elts=[Slice(lower=Constant(value=1), upper=Constant(value=2)), Slice(step=Constant(value=3)), Starred(value=Name(id='b', ctx=Load()), ctx=Load())], ctx=Load()), ctx=Load()))"},
    {"a[b:=1]",
     "Expr(value=Subscript(value=Name(id='a', ctx=Load()), slice=NamedExpr(target=Name(id='b', ctx=Store()), value=Constant(value=1)), ctx=Load()))"},
    {"a[x,]",
     "Expr(value=Subscript(value=Name(id='a', ctx=Load()), slice=Tuple(elts=[Name(id='x', ctx=Load())], ctx=Load()), ctx=Load()))"},
    {"[x for x in y for z in x if z if w]",
     "Expr(value=ListComp(elt=Name(id='x', ctx=Load()), generators=[comprehension(target=Name(id='x', ctx=Store()), iter=Name(id='y', ctx=Load()), ifs=[], is_async=0), comprehension(target=Name(id='z', ctx=Store()), iter=Name(id='x', ctx=Load()), ifs=[Name(id='z', ctx=Load()), Name(id='w', ctx=Load())], is_async=0)]))"},
    {"{k: v async for k, v in m}",
     "Expr(value=DictComp(key=Name(id='k', ctx=Load()), value=Name(id='v', ctx=Load()), generators=[comprehension(target=Tuple(elts=[Name(id='k', ctx=Store()), Name(id='v', ctx=Store())], ctx=Store()), iter=Name(id='m', ctx=Load()), ifs=[], is_async=1)]))"},
    {"{x for x in y}",
     "Expr(value=SetComp(elt=Name(id='x', ctx=Load()), generators=[comprehension(target=Name(id='x', ctx=Store()), iter=Name(id='y', ctx=Load()), ifs=[], is_async=0)]))"},
    {"{**a, b: c}",
     "Expr(value=Dict(keys=[None, Name(id='b', ctx=Load())], values=[Name(id='a', ctx=Load()), Name(id='c', ctx=Load())]))"},
    {"{*a, b}",
     "Expr(value=Set(elts=[Starred(value=Name(id='a', ctx=Load()), ctx=Load()), Name(id='b', ctx=Load())]))"},
    {"(yield)",
     "Expr(value=Yield())"},
    {"(yield from x)",
     "Expr(value=YieldFrom(value=Name(id='x', ctx=Load())))"},
    {"(x for x in y)",
     "Expr(value=GeneratorExp(elt=Name(id='x', ctx=Load()), generators=[comprehension(target=Name(id='x', ctx=Store()), iter=Name(id='y', ctx=Load()), ifs=[], is_async=0)]))"},
    {"()",
     "Expr(value=Tuple(elts=[], ctx=Load()))"},
    {"(x,)",
     "Expr(value=Tuple(elts=[Name(id='x', ctx=Load())], ctx=Load()))"},
    {"[*a, *b]",
     "Expr(value=List(elts=[Starred(value=Name(id='a', ctx=Load()), ctx=Load()), Starred(value=Name(id='b', ctx=Load()), ctx=Load())], ctx=Load()))"},
    {"print(*a or b)",
     "Expr(value=Call(func=Name(id='print', ctx=Load()), args=[Starred(value=BoolOp(op=Or(), values=[Name(id='a', ctx=Load()), Name(id='b', ctx=Load())]), ctx=Load())], keywords=[]))"},
    {"... is None is True is False",
     "Expr(value=Compare(left=Constant(value=Ellipsis), ops=[Is(), Is(), Is()], comparators=[Constant(value=None), Constant(value=True), Constant(value=False)]))"},
    {"\"a\" \"b\"",
     "Expr(value=Constant(value='ab'))"},
    {"U\"a\"", "Expr(value=Constant(value='a'))"},
    {"u\"a\" \"b\"",
     "Expr(value=Constant(value='ab', kind='u'))"},
    {"b\"a\" b\"b\"",
     "Expr(value=Constant(value=b'ab'))"},
    {"f\"{x!r:>{w}}\" \"t\"",
     "Expr(value=JoinedStr(values=[FormattedValue(value=Name(id='x', ctx=Load()), conversion=114, format_spec=JoinedStr(values=[Constant(value='>'), FormattedValue(value=Name(id='w', ctx=Load()), conversion=-1), Constant(value='')])), Constant(value='t')]))"},
    {"f\"{x=}\"",
     "Expr(value=JoinedStr(values=[Constant(value='x='), FormattedValue(value=Name(id='x', ctx=Load()), conversion=114)]))"},
    {"f\"{x = :}\"",
     "Expr(value=JoinedStr(values=[Constant(value='x = '), FormattedValue(value=Name(id='x', ctx=Load()), conversion=-1, format_spec=JoinedStr(values=[]))]))"},
    {"f\"a{{b}}c\"",
     "Expr(value=JoinedStr(values=[Constant(value='a{b}c')]))"},
    {"match p:\n    case 1 | -2 | 3 + 4j | \"s\" | None | True:\n        pass\n    case [a, *rest] | (b, *_):\n        pass\n    case {\"k\": v, **kw}:\n        pass\n    case Point(x, y=0) as pt if pt:\n        pass\n    case a.b.c:\n        pass\n    case _:\n        pass",
     "Match(subject=Name(id='p', ctx=Load()), cases=[match_case(pattern=MatchOr(patterns=[MatchValue(value=Constant(value=1)), MatchValue(value=UnaryOp(op=USub(), operand=Constant(value=2))), MatchValue(value=BinOp(left=Constant(value=3), op=Add(), right=Constant(value=4j))), MatchValue(value=Constant(value='s')), MatchSingleton(value=None), MatchSingleton(value=True)]), body=[Pass()]), match_case(pattern=MatchOr(patterns=[MatchSequence(patterns=[MatchAs(name='a'), MatchStar(name='rest')]), MatchSequence(patterns=[MatchAs(name='b'), MatchStar()])]), body=[Pass()]), match_case(pattern=MatchMapping(keys=[Constant(value='k')], patterns=[MatchAs(name='v')], rest='kw'), body=[Pass()]), match_case(pattern=MatchAs(pattern=MatchClass(cls=Name(id='Point', ctx=Load()), patterns=[MatchAs(name='x')], kwd_attrs=['y'], kwd_patterns=[MatchValue(value=Constant(value=0))]), name='pt'), guard=Name(id='pt', ctx=Load()), body=[Pass()]), match_case(pattern=MatchValue(value=Attribute(value=Attribute(value=Name(id='a', ctx=Load()), attr='b', ctx=Load()), attr='c', ctx=Load())), body=[Pass()]), match_case(pattern=MatchAs(), body=[Pass()])])"},
    {"match x, *y:\n    case a, b,:\n        pass",
     "Match(subject=Tuple(elts=[Name(id='x', ctx=Load()), Starred(value=Name(id='y', ctx=Load()), ctx=Load())], ctx=Load()), cases=[match_case(pattern=MatchSequence(patterns=[MatchAs(name='a'), MatchAs(name='b')]), body=[Pass()])])"},
    {"match = case = type = _ = 1",
     "Assign(targets=[Name(id='match', ctx=Store()), Name(id='case', ctx=Store()), Name(id='type', ctx=Store()), Name(id='_', ctx=Store())], value=Constant(value=1))"},
    {"match(x)",
     "Expr(value=Call(func=Name(id='match', ctx=Load()), args=[Name(id='x', ctx=Load())], keywords=[]))"},
    {"type(x)",
     "Expr(value=Call(func=Name(id='type', ctx=Load()), args=[Name(id='x', ctx=Load())], keywords=[]))"},
    {"print(match, case)\n",
     "Expr(value=Call(func=Name(id='print', ctx=Load()), args=[Name(id='match', ctx=Load()), Name(id='case', ctx=Load())], keywords=[]))"},
  };
  // Each case must parse and dump exactly to the expected tree; on failure the source is printed
  // along with any error text.
  for (const auto& c : cases) {
    Parsed p = parse(c.source);
    EXPECT_TRUE(p.ok) << c.source << "\n" << p.text;
    EXPECT_EQ(p.text, c.tree) << c.source;
  }
}

TEST(Grammar, RejectedForms) {
  // Each source must fail. The cases cover bad assignment and deletion targets, parameter and
  // argument order, misplaced starred and yield forms, indentation, imports, type parameters,
  // match patterns, f-string conversions, mixing bytes with other strings, and tokenizer errors.
  const char* cases[] = {
    "x := 1",
    "f() = 1",
    "(a, b) += 1",
    "[a]: int",
    "*a: int",
    "a, b: int",
    "(yield) = 1",
    "a = yield = 1",
    "del *a",
    "del f()",
    "del a + b",
    "for x() in y: pass",
    "for -x in y: pass",
    "with a as b + c: pass",
    "def f(a=1, b): pass",
    "def f(a=1, /, b): pass",
    "def f(*, **k): pass",
    "def f(*): pass",
    "def f(/, a): pass",
    "def f(a, /, /): pass",
    "def f(**k, a): pass",
    "def f(*a=1): pass",
    "lambda (x): 0",
    "f(a=1, b)",
    "f(**k, *a)",
    "f(a, x for x in y)",
    "f(x for x in y, 1)",
    "f(a.b=1)",
    "class A(x for x in y): pass",
    "a[x:=1:2]",
    "(*a)",
    "[*a for a in b]",
    "{**a for a in b}",
    "{a: *b}",
    "[x for x in a if b else c]",
    "1 <> 2",
    "await await x",
    "print \"x\"",
    "x = 1 if y",
    "a if b else",
    "x = (1, 2",
    "if x:\npass",
    "  x = 1",
    "if x:\n    a\n  b",
    "try:\n    pass",
    "try:\n    pass\nexcept* E:\n    pass\nexcept F:\n    pass",
    "try:\n    pass\nexcept* :\n    pass",
    "except a, b: pass",
    "import a.b as c.d",
    "from x import a,",
    "from x import (*)",
    "from import x",
    "global",
    "type X",
    "type X[] = int",
    "def f[*Ts: int](): pass",
    "match x:\n    case _.y:\n        pass",
    "match x:\n    case 1 + 2:\n        pass",
    "match x:\n    case 1j + 2j:\n        pass",
    "match x:\n    case *a:\n        pass",
    "match x:\n    case {**_}:\n        pass",
    "match x:\n    case P(a=1, b):\n        pass",
    "match x:\n    case _ as _:\n        pass",
    "f\"{x!z}\"",
    "f\"{x! r}\"",
    "f\"{x:{y=}}\"",
    "f\"{}\"",
    "b\"a\" \"b\"",
    "b\"a\" f\"b\"",
    "x = 1e",
    "\"abc",
    "'''abc",
    "a = $",
    "x = 0777",
  };
  // regex_match needs the whole message to match, so every rejection must be a non-empty
  // description ending in " at byte offset N".
  const std::regex form(R"(.+ at byte offset [0-9]+)");
  for (const char* source : cases) {
    Parsed p = parse(source);
    EXPECT_FALSE(p.ok) << source << "\n" << p.text;
    EXPECT_TRUE(std::regex_match(p.text, form)) << source << "\n" << p.text;
  }
}

// Ranges come from the first and last token of the rule that builds a node:
// parentheses belong to a tuple but not to a parenthesised expression, a
// trailing comma belongs to its tuple, def starts at `def`, a generator that
// is a call's only argument owns the call's parentheses, columns count bytes.
TEST(Grammar, PositionsMatchCPython) {
  // The expected positions follow the rules above. In "(a) = (b, c)" the name a spans columns 1 to
  // 2 without its parentheses, while the tuple spans 6 to 12 with them. In "é = \"é\"; ü" each é
  // is two bytes, so the name ends at column 2 and the string spans 5 to 9.
  const ShapeCase cases[] = {
    {"(a) = (b, c)",
     "Assign(targets=[Name(id='a', ctx=Store(), lineno=1, col_offset=1, end_lineno=1, end_col_offset=2)], value=Tuple(elts=[Name(id='b', ctx=Load(), lineno=1, col_offset=7, end_lineno=1, end_col_offset=8), Name(id='c', ctx=Load(), lineno=1, col_offset=10, end_lineno=1, end_col_offset=11)], ctx=Load(), lineno=1, col_offset=6, end_lineno=1, end_col_offset=12), lineno=1, col_offset=0, end_lineno=1, end_col_offset=12)"},
    {"x = 1, 2,",
     "Assign(targets=[Name(id='x', ctx=Store(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=1)], value=Tuple(elts=[Constant(value=1, lineno=1, col_offset=4, end_lineno=1, end_col_offset=5), Constant(value=2, lineno=1, col_offset=7, end_lineno=1, end_col_offset=8)], ctx=Load(), lineno=1, col_offset=4, end_lineno=1, end_col_offset=9), lineno=1, col_offset=0, end_lineno=1, end_col_offset=9)"},
    {"@d\ndef f(a: int = 1, *, b): pass",
     "FunctionDef(name='f', args=arguments(posonlyargs=[], args=[arg(arg='a', annotation=Name(id='int', ctx=Load(), lineno=2, col_offset=9, end_lineno=2, end_col_offset=12), lineno=2, col_offset=6, end_lineno=2, end_col_offset=12)], kwonlyargs=[arg(arg='b', lineno=2, col_offset=21, end_lineno=2, end_col_offset=22)], kw_defaults=[None], defaults=[Constant(value=1, lineno=2, col_offset=15, end_lineno=2, end_col_offset=16)]), body=[Pass(lineno=2, col_offset=25, end_lineno=2, end_col_offset=29)], decorator_list=[Name(id='d', ctx=Load(), lineno=1, col_offset=1, end_lineno=1, end_col_offset=2)], type_params=[], lineno=2, col_offset=0, end_lineno=2, end_col_offset=29)"},
    {"f(x for x in y)",
     "Expr(value=Call(func=Name(id='f', ctx=Load(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=1), args=[GeneratorExp(elt=Name(id='x', ctx=Load(), lineno=1, col_offset=2, end_lineno=1, end_col_offset=3), generators=[comprehension(target=Name(id='x', ctx=Store(), lineno=1, col_offset=8, end_lineno=1, end_col_offset=9), iter=Name(id='y', ctx=Load(), lineno=1, col_offset=13, end_lineno=1, end_col_offset=14), ifs=[], is_async=0)], lineno=1, col_offset=1, end_lineno=1, end_col_offset=15)], keywords=[], lineno=1, col_offset=0, end_lineno=1, end_col_offset=15), lineno=1, col_offset=0, end_lineno=1, end_col_offset=15)"},
    {"a[1:2], a[:], a[::2]",
     "Expr(value=Tuple(elts=[Subscript(value=Name(id='a', ctx=Load(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=1), slice=Slice(lower=Constant(value=1, lineno=1, col_offset=2, end_lineno=1, end_col_offset=3), upper=Constant(value=2, lineno=1, col_offset=4, end_lineno=1, end_col_offset=5), lineno=1, col_offset=2, end_lineno=1, end_col_offset=5), ctx=Load(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=6), Subscript(value=Name(id='a', ctx=Load(), lineno=1, col_offset=8, end_lineno=1, end_col_offset=9), slice=Slice(lineno=1, col_offset=10, end_lineno=1, end_col_offset=11), ctx=Load(), lineno=1, col_offset=8, end_lineno=1, end_col_offset=12), Subscript(value=Name(id='a', ctx=Load(), lineno=1, col_offset=14, end_lineno=1, end_col_offset=15), slice=Slice(step=Constant(value=2, lineno=1, col_offset=18, end_lineno=1, end_col_offset=19), lineno=1, col_offset=16, end_lineno=1, end_col_offset=19), ctx=Load(), lineno=1, col_offset=14, end_lineno=1, end_col_offset=20)], ctx=Load(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=20), lineno=1, col_offset=0, end_lineno=1, end_col_offset=20)"},
    {"f\"a{x=}b{y:>{w}}\"",
     "Expr(value=JoinedStr(values=[Constant(value='ax=', lineno=1, col_offset=2, end_lineno=1, end_col_offset=6), FormattedValue(value=Name(id='x', ctx=Load(), lineno=1, col_offset=4, end_lineno=1, end_col_offset=5), conversion=114, lineno=1, col_offset=3, end_lineno=1, end_col_offset=7), Constant(value='b', lineno=1, col_offset=7, end_lineno=1, end_col_offset=8), FormattedValue(value=Name(id='y', ctx=Load(), lineno=1, col_offset=9, end_lineno=1, end_col_offset=10), conversion=-1, format_spec=JoinedStr(values=[Constant(value='>', lineno=1, col_offset=11, end_lineno=1, end_col_offset=12), FormattedValue(value=Name(id='w', ctx=Load(), lineno=1, col_offset=13, end_lineno=1, end_col_offset=14), conversion=-1, lineno=1, col_offset=12, end_lineno=1, end_col_offset=15), Constant(value='', lineno=1, col_offset=15, end_lineno=1, end_col_offset=15)], lineno=1, col_offset=10, end_lineno=1, end_col_offset=15), lineno=1, col_offset=8, end_lineno=1, end_col_offset=16)], lineno=1, col_offset=0, end_lineno=1, end_col_offset=17), lineno=1, col_offset=0, end_lineno=1, end_col_offset=17)"},
    {"if a:\n    pass\nelif b:\n    pass",
     "If(test=Name(id='a', ctx=Load(), lineno=1, col_offset=3, end_lineno=1, end_col_offset=4), body=[Pass(lineno=2, col_offset=4, end_lineno=2, end_col_offset=8)], orelse=[If(test=Name(id='b', ctx=Load(), lineno=3, col_offset=5, end_lineno=3, end_col_offset=6), body=[Pass(lineno=4, col_offset=4, end_lineno=4, end_col_offset=8)], orelse=[], lineno=3, col_offset=0, end_lineno=4, end_col_offset=8)], lineno=1, col_offset=0, end_lineno=4, end_col_offset=8)"},
    {"é = \"é\"; ü",
     "Assign(targets=[Name(id='é', ctx=Store(), lineno=1, col_offset=0, end_lineno=1, end_col_offset=2)], value=Constant(value='é', lineno=1, col_offset=5, end_lineno=1, end_col_offset=9), lineno=1, col_offset=0, end_lineno=1, end_col_offset=9), Expr(value=Name(id='ü', ctx=Load(), lineno=1, col_offset=11, end_lineno=1, end_col_offset=13), lineno=1, col_offset=11, end_lineno=1, end_col_offset=13)"},
    {"\"a\" \\\n  \"b\"",
     "Expr(value=Constant(value='ab', lineno=1, col_offset=0, end_lineno=2, end_col_offset=5), lineno=1, col_offset=0, end_lineno=2, end_col_offset=5)"},
    {"match p:\n    case [a] | {1: b} if a:\n        pass",
     "Match(subject=Name(id='p', ctx=Load(), lineno=1, col_offset=6, end_lineno=1, end_col_offset=7), cases=[match_case(pattern=MatchOr(patterns=[MatchSequence(patterns=[MatchAs(name='a', lineno=2, col_offset=10, end_lineno=2, end_col_offset=11)], lineno=2, col_offset=9, end_lineno=2, end_col_offset=12), MatchMapping(keys=[Constant(value=1, lineno=2, col_offset=16, end_lineno=2, end_col_offset=17)], patterns=[MatchAs(name='b', lineno=2, col_offset=19, end_lineno=2, end_col_offset=20)], lineno=2, col_offset=15, end_lineno=2, end_col_offset=21)], lineno=2, col_offset=9, end_lineno=2, end_col_offset=21), guard=Name(id='a', ctx=Load(), lineno=2, col_offset=25, end_lineno=2, end_col_offset=26), body=[Pass(lineno=3, col_offset=8, end_lineno=3, end_col_offset=12)])], lineno=1, col_offset=0, end_lineno=3, end_col_offset=12)"},
    {"try:\n    pass\nexcept E:\n    pass",
     "Try(body=[Pass(lineno=2, col_offset=4, end_lineno=2, end_col_offset=8)], handlers=[ExceptHandler(type=Name(id='E', ctx=Load(), lineno=3, col_offset=7, end_lineno=3, end_col_offset=8), body=[Pass(lineno=4, col_offset=4, end_lineno=4, end_col_offset=8)], lineno=3, col_offset=0, end_lineno=4, end_col_offset=8)], orelse=[], finalbody=[], lineno=1, col_offset=0, end_lineno=4, end_col_offset=8)"},
    {"from . import x as y",
     "ImportFrom(names=[alias(name='x', asname='y', lineno=1, col_offset=14, end_lineno=1, end_col_offset=20)], level=1, lineno=1, col_offset=0, end_lineno=1, end_col_offset=20)"},
    {"lambda: (yield)\n",
     "Expr(value=Lambda(args=arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], defaults=[]), body=Yield(lineno=1, col_offset=9, end_lineno=1, end_col_offset=14), lineno=1, col_offset=0, end_lineno=1, end_col_offset=15), lineno=1, col_offset=0, end_lineno=1, end_col_offset=15)"},
  };
  for (const auto& c : cases) {
    // Passing true asks the dump for positions.
    Parsed p = parse(c.source, true);
    EXPECT_TRUE(p.ok) << c.source << "\n" << p.text;
    EXPECT_EQ(p.text, c.tree) << c.source;
  }
}

TEST(Grammar, EmptySourceGivesEmptyModule) {
  // Blank, comment-only and whitespace-only sources must all succeed, through the overload without
  // a tally, and give a module with no statements and no type ignores.
  for (const char* source : {"", "\n", "# comment only\n", "\n\n   \n"}) {
    Module m;
    std::string error;
    ASSERT_TRUE(parse_python_module(source, "<test>", m, error)) << error;
    EXPECT_TRUE(m.body.empty());
    EXPECT_TRUE(m.type_ignores.empty());
  }
}

// More distinct names than the identifier table keeps: every name still
// reads as written, wherever the table was forgotten.
TEST(Grammar, ManyDistinctNames) {
  std::string source;
  for (int i = 0; i < 50000; ++i) {
    // i * 7919 % 50000 hits every residue once, because 7919 shares no factor with 50000. The
    // 50000 names are therefore all distinct and come in scrambled order, while the attribute
    // names take only 30000 values and repeat.
    const std::string name = "name_" + std::to_string(i * 7919 % 50000);
    source += name + " = " + name + ".attribute_" + std::to_string(i % 30000) + "\n";
  }
  Module m;
  std::string error;
  ASSERT_TRUE(parse_python_module(source, "<test>", m, error)) << error;
  // The source has one assignment per line.
  ASSERT_EQ(m.body.size(), 50000u);
  for (int i = 0; i < 50000; ++i) {
    const std::string name = "name_" + std::to_string(i * 7919 % 50000);
    // Each statement is read as an assignment whose value is an attribute. Both name spellings and
    // the attribute spelling are checked against the text that produced them.
    const auto* assign = as<AssignStmt>(m.body[i]);
    const auto* attribute = as<AttributeExpr>(assign->value);
    ASSERT_EQ(as<NameExpr>(assign->targets[0])->id, name);
    ASSERT_EQ(as<NameExpr>(attribute->value)->id, name);
    ASSERT_EQ(attribute->attr, "attribute_" + std::to_string(i % 30000));
  }
}

// Nodes made and then left out of the tree, or made on a path the parser
// abandons and takes again another way, are not counted.
TEST(Counts, OnlyNodesOfTheTree) {
  struct Case {
    const char* source;
    // Index into NodeTally::slots.
    std::size_t slot;
    // How many nodes of that slot the finished tree must hold.
    std::uint64_t count;
  };
  // Several sources can be read two ways. "match (x)" ends as a call of a name match, so no Match
  // node may be counted even though a match statement was tried first. "match [a, b]" is a
  // subscript whose three names are match, a and b. An empty format spec builds no Constant, while
  // a non-empty one builds one.
  const Case cases[] = {
      {"match x:\n    case y: pass\n", tally_slot(ExprKind::Name), 1},       // capture name
      {"match x:\n    case a.b: pass\n", tally_slot(ExprKind::Name), 2},     // value pattern
      {"match (x)\n", tally_slot(StmtKind::Match), 0},                         // a call after all
      {"match (x)\n", tally_slot(ExprKind::Call), 1},
      {"match [a, b]\n", tally_slot(ExprKind::Name), 3},
      {"with (a, b) as c: pass\n", tally_slot(ExprKind::Tuple), 1},            // one item
      {"with (a, b) as c: pass\n", tally_slots::kWithItem, 1},
      {"with (a, b): pass\n", tally_slots::kWithItem, 2},                      // two items
      {"f'{x:}'\n", tally_slot(ExprKind::Constant), 0},                       // empty spec
      {"f'{x:>}'\n", tally_slot(ExprKind::Constant), 1},
      {"lambda a, *b, c=1, **d: 0\n", tally_slots::kArg, 4},
  };
  for (const Case& c : cases) {
    Module m;
    std::string error;
    NodeTally tally;
    ASSERT_TRUE(parse_python_module(c.source, "<test>", m, error, tally)) << c.source << error;
    // Besides the one slot checked below, the whole tally must equal a recount of the tree.
    EXPECT_EQ(tally, tally_module(m)) << c.source;
    EXPECT_EQ(tally.slots[c.slot], c.count) << c.source;
    // Each parse counts exactly one Module node, whatever the source.
    EXPECT_EQ(tally.slots[tally_slots::kModule], 1u);
  }
}

// Each message is the description followed by " at byte offset N", where N counts bytes from the
// start of the source.
TEST(Errors, DescriptionAndByteOffset) {
  struct Case {
    const char* source;
    const char* error;
  };
  // Worked offsets: in the first case the two escaped bytes and " = " put the second = at byte 5.
  // In "x = 1\n    y = 2" the indented line starts at byte 6, so y is at 10. In the two-line
  // string case the quote is at 8 + 4 = 12. The f-string error at 17 is its closing quote, while
  // the 2-9 inside the message counts within the body.
  const Case cases[] = {
      {"\xc3\xa9 = = 1", "invalid syntax at byte offset 5"},  // the offset counts bytes
      {"  x = 1", "unexpected indent at byte offset 2"},
      {"x = 1\n    y = 2", "unexpected indent at byte offset 10"},
      {"if x:\npass", "expected an indented block after 'if' statement on line 1 at byte offset 6"},
      {"def f:\n pass", "expected '(' at byte offset 5"},
      {"x = (1,\n", "'(' was never closed at byte offset 4"},
      {"if x:\n    a\n  b", "unindent does not match any outer indentation level at byte offset 15"},
      {"s = 'abc", "unterminated string literal (detected at line 1) at byte offset 4"},
      // A tokenizer error later in the text wins over a generic syntax error,
      // as in CPython.
      {"x = = 1\ny = 'abc", "unterminated string literal (detected at line 2) at byte offset 12"},
      {"f'{x!z}'", "f-string: invalid conversion character 'z': expected 's', 'r', or 'a' at byte offset 5"},
      {"b'a' 'b'", "cannot mix bytes and nonbytes literals at byte offset 0"},
      // A bad escape in an f-string is reported at its closing quote.
      {"f'ab\\N{NOPE}cd{x}' 'z'",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 2-9: unknown Unicode "
       "character name at byte offset 17"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.source);
    EXPECT_FALSE(p.ok) << c.source;
    EXPECT_EQ(p.text, c.error) << c.source;
  }
  // The explicit length keeps the trailing NUL in the view, which a plain const char* would stop
  // before; the NUL is byte 5.
  Parsed nul = parse(std::string_view("x = 1\0", 6));
  EXPECT_EQ(nul.text, "source code cannot contain null bytes at byte offset 5");
}

TEST(Limits, TextOf4GiBIsRefusedUnread) {
  // Only the length is looked at; the bytes behind the view are never read.
  char small[1] = {'x'};
  // The view claims 2^32 bytes over a single char, so the parser must refuse from the size alone;
  // reading past small would leave the array.
  std::string_view huge(small, std::size_t(1) << 32);
  Parsed p = parse(huge);
  EXPECT_FALSE(p.ok);
  // Only the size named in the message is checked, not its full wording.
  EXPECT_NE(p.text.find("4 GiB"), std::string::npos) << p.text;
}

// Concatenates n copies of s; an n of 0 or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting at the limits of CPython 3.12's ast.parse: `build(limit)` parses
// there, `build(limit + 1)` fails. Most shapes stop at the depth of ast
// objects CPython builds (2996 levels with the module); lambdas, powers and
// lambda defaults nest deeper in CPython's parser than in the tree and stop
// at its stack of 6000 rule calls, which depends on the statement around.
struct DeepCase {
  // Label printed on failure.
  const char* name;
  // Builds the source for nesting depth n.
  std::function<std::string(int n)> build;
  // Deepest n that still parses.
  int limit;
};

// The limits change with the statement around the nesting. A bare lambda chain stops at 2984,
// after "y = " at 2983, and as an annotation at 2985. Each enclosing if block lowers the limit
// further, to 2978 two blocks in, and lambda defaults stop much earlier, at 746.
const DeepCase kDeepCases[] = {
    {"additions", [](int n) { return "x" + repeat("+x", n); }, 2993},
    {"unary minus", [](int n) { return repeat("-", n) + "x"; }, 2993},
    {"not", [](int n) { return repeat("not ", n) + "x"; }, 2993},
    {"attributes", [](int n) { return "x" + repeat(".a", n); }, 2993},
    {"calls", [](int n) { return "f" + repeat("()", n); }, 2993},
    {"subscripts", [](int n) { return "x" + repeat("[0]", n); }, 2993},
    {"conditionals", [](int n) { return repeat("x if x else ", n) + "x"; }, 2993},
    {"elif chain", [](int n) { return "if x: pass\n" + repeat("elif x: pass\n", n); }, 2993},
    {"returned sum", [](int n) { return "def f():\n return x" + repeat("+x", n); }, 2992},
    {"powers", [](int n) { return "x" + repeat("**x", n); }, 2984},
    {"negated powers", [](int n) { return "-x" + repeat("**x", n); }, 2984},
    {"lambdas", [](int n) { return repeat("lambda: ", n) + "x"; }, 2984},
    {"assigned lambdas", [](int n) { return "y = " + repeat("lambda: ", n) + "x"; }, 2983},
    {"annotation lambdas", [](int n) { return "y: " + repeat("lambda: ", n) + "x"; }, 2985},
    {"annotated value lambdas", [](int n) { return "y: int = " + repeat("lambda: ", n) + "x"; }, 2983},
    {"augmented lambdas", [](int n) { return "y += " + repeat("lambda: ", n) + "x"; }, 2983},
    {"returned at module level", [](int n) { return "return " + repeat("lambda: ", n) + "x"; }, 2984},
    {"lambdas in an if block", [](int n) { return "if x:\n " + repeat("lambda: ", n) + "x"; }, 2981},
    {"lambdas two blocks in",
     [](int n) { return "if x:\n if x:\n  " + repeat("lambda: ", n) + "x"; }, 2978},
    {"lambdas after a one-line if", [](int n) { return "if x: " + repeat("lambda: ", n) + "x"; }, 2983},
    {"lambda defaults", [](int n) { return repeat("lambda a=", n) + "0" + repeat(": 0", n); }, 746},
    {"keyword-only lambda defaults",
     [](int n) { return repeat("lambda *, a=", n) + "0" + repeat(": 0", n); }, 746},
};

TEST(Limits, NestingStopsWhereCPythonStops) {
  for (const auto& c : kDeepCases) {
    // At the limit the source must parse; the first 200 characters of any error are printed.
    Parsed at_limit = parse(c.build(c.limit));
    EXPECT_TRUE(at_limit.ok) << c.name << ": " << at_limit.text.substr(0, 200);
    // One past the limit must fail, and so must 100000 levels, far beyond it, with the same error
    // rather than another error or a crash.
    for (int n : {c.limit + 1, 100000}) {
      Parsed over = parse(c.build(n));
      // rfind with a start of 0 only looks at position 0, so this checks that the message begins
      // with the expected text.
      EXPECT_EQ(over.text.rfind("too complex at byte offset ", 0), 0u)
          << c.name << " " << n << ": " << over.text.substr(0, 200);
    }
  }
}

TEST(Limits, TokenizerLimitsSurface) {
  // 201 open parentheses must be refused with the tokenizer's own message, not with a depth error
  // from the parser.
  Parsed parens = parse("x = " + repeat("(", 201) + repeat(")", 201));
  EXPECT_EQ(parens.text.rfind("too many nested parentheses", 0), 0u) << parens.text;
  std::string indented;
  // Line i is indented by i spaces, so the if lines open 100 indented blocks and pass, at 101
  // spaces, becomes the 101st level.
  for (int i = 0; i < 101; ++i) indented += std::string(i, ' ') + "if x:\n";
  indented += std::string(101, ' ') + "pass\n";
  Parsed indents = parse(indented);
  EXPECT_EQ(indents.text.rfind("too many levels of indentation", 0), 0u) << indents.text;
}

// A long parse calls the caller's check every so often and ends with what it
// throws, whether the tokenizer (many tokens) or the parser (many nodes from
// fewer tokens) is running; a short parse never calls it, and the thread
// parses on afterwards.
int g_interrupt_calls = 0;
// Thrown by the check so the test can tell an interrupted parse from one that failed.
struct Interrupted {};

TEST(Interrupt, LongParsesCallTheCheckAndEndWithItsException) {
  // Counts the call and then throws, so the first call ends the parse and an interrupted case sees
  // exactly one call.
  auto stop = [] {
    ++g_interrupt_calls;
    throw Interrupted{};
  };
  struct Case {
    const char* what;
    std::string source;
    bool interrupted;
  };
  // Each line x\n is two tokens and one statement. The 1000-line source must finish without a
  // single call, while each 20000-line source must be stopped.
  const Case cases[] = {
      {"short", repeat("x\n", 1000), false},
      {"many nodes, few tokens", repeat("x\n", 20000), true},  // 40000 tokens, 40000 nodes
      {"many tokens", repeat("(x)\n", 20000), true},          // 80000 tokens
  };
  for (const Case& c : cases) {
    g_interrupt_calls = 0;
    Module m;
    std::string error;
    bool interrupted = false;
    try {
      // When the check throws, the exception leaves parse_python_module before EXPECT_TRUE sees a
      // result, so this expectation only counts for a parse that ran to the end.
      EXPECT_TRUE(parse_python_module(c.source, "<test>", m, error, stop)) << c.what << ": " << error;
    } catch (const Interrupted&) {
      interrupted = true;
    }
    EXPECT_EQ(interrupted, c.interrupted) << c.what;
    EXPECT_EQ(g_interrupt_calls, c.interrupted ? 1 : 0) << c.what;
    // Without a check the same source parses whole.
    ASSERT_TRUE(parse_python_module(c.source, "<test>", m, error)) << c.what << ": " << error;
    // Every line is one statement, so the number of newlines is the expected body size.
    EXPECT_EQ(m.body.size(), std::size_t(std::count(c.source.begin(), c.source.end(), '\n'))) << c.what;
  }
}

// The parser's own recursion is bounded too: the worst nesting the limits
// allow parses (or fails) within a small thread stack.
TEST(Limits, WorstNestingFitsASmallStack) {
  // Each source nests close to a limit: 199 parentheses, under the 201 the tokenizer refuses, then
  // lambdas holding long conditional chains, power chains, nested f-strings, nested sequence
  // patterns and nested generators.
  const std::string inputs[] = {
      repeat("(-", 199) + "x" + repeat(")", 199),
      repeat("[lambda: ", 100) + repeat("x if x else ", 900) + "x" + repeat("]", 100),
      repeat("(", 190) + repeat("x**", 1200) + "x" + repeat(")", 190),
      repeat("f'{", 60) + "x" + repeat("}'", 60),
      "match x:\n case " + repeat("[", 199) + "a" + repeat("]", 199) + ": pass\n",
      repeat("((", 99) + "x" + repeat("for x in y)", 99) + repeat(")", 99),
  };
  for (const auto& source : inputs) {
    bool done = false;
    // Parses on a thread with a 1 MiB stack (1 << 20 bytes). Recursion deeper than that stack
    // allows would crash the whole test process instead of failing an expectation.
    testing::run_on_thread(std::size_t(1) << 20, [&] {
      Module m;
      std::string error;
      // The result is ignored because some of these may be refused; the test needs only that the
      // parse returns.
      parse_python_module(source, "<test>", m, error);
      done = true;
    });
    // done is set only after the parse has returned inside the thread.
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace pyparse
