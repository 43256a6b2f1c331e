// Expression replacement, statement splices and replacement, the pass
// statement and the elif target.
#include <gtest/gtest.h>

#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;
using testing::statements_for;
using testing::expression_for;



// Each case parses a source, splices the statements parsed from `inserted` in place of the
// statement the path names, and compares the whole tree. An empty list removes the statement
// outright, so a module holding only the hole ends up with no statements at all.
TEST(StatementSplice, ReplacesTheStatementByTheList) {
  const struct {
    const char* source;
    const char* path;
    const char* inserted;
    const char* expected;
  } cases[] = {
      {"a\nhole()\nc\n", "body[1]", "x = 1\ny = 2\n", "a\nx = 1\ny = 2\nc\n"},
      {"a\nhole()\nc\n", "body[1]", "", "a\nc\n"},
      {"hole()\n", "body[0]", "", ""},
      {"def f():\n    hole()\n", "body[0]/body[0]", "x\n", "def f():\n    x\n"},
      // A suite the splice empties keeps a pass statement; an else part may go.
      {"def f():\n    hole()\n", "body[0]/body[0]", "", "def f():\n    pass\n"},
      {"if a:\n    b\nelse:\n    hole()\n", "body[0]/orelse[0]", "", "if a:\n    b\n"},
      {"try:\n    a\nexcept E:\n    hole()\nfinally:\n    hole()\n", "body[0]/handlers[0]/body[0]", "",
       "try:\n    a\nexcept E:\n    pass\nfinally:\n    hole()\n"},
      {"try:\n    a\nfinally:\n    hole()\n", "body[0]/finalbody[0]", "", "try:\n    a\nfinally:\n    pass\n"},
      {"match v:\n    case 1:\n        hole()\n", "body[0]/cases[0]/body[0]", "",
       "match v:\n    case 1:\n        pass\n"},
      {"class C:\n    for a in b:\n        hole()\n", "body[0]/body[0]/body[0]", "x\ny\n",
       "class C:\n    for a in b:\n        x\n        y\n"},
  };
  // A function body, an except handler, a finally part or a case body that the splice empties
  // keeps a pass statement, while an emptied else part is dropped together with its `else:`.
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    splice_statements_at_path(module, c.path, statements_for(module, c.inserted));
    EXPECT_TREE(module, c.expected);
  }
}

// Every bad path must fail with the splice's exact message, and the module's dump must match its
// dump from before the call, so a failing splice may not leave the tree half changed. The first
// segment must be `body[index]` even when the module has an `orelse`-like field name in the path.
TEST(StatementSplice, PathErrorsLeaveTheTreeAsItWas) {
  const struct {
    const char* source;
    const char* path;
    const char* expected;
  } cases[] = {
      {"a\n", "", "statement splice requires a statement path"},
      {"a\n", "orelse[0]", "native statement splice expected body segment, got `orelse`"},
      {"a\n", "body", "body splice segment requires an index"},
      {"a\n", "body[1]", "native splice body index is out of range"},
      {"x = 1\n", "body[0]/body[0]", "native statement splice cannot enter body on Assign"},
      {"if a:\n    b\n", "body[0]/orelse[0]", "native splice body index is out of range"},
      {"if a:\n    b\n", "body[0]/body", "statement splice segment requires an index"},
      {"try:\n    a\nexcept E:\n    b\n", "body[0]/handlers[0]", "branch statement path must enter its body"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    // Taken before the call so that the comparison after the error sees any change the failing
    // splice made.
    std::string before = testing::dump(module);
    EXPECT_EQ(error_of([&] { splice_statements_at_path(module, c.path, statements_for(module, "z\n")); }),
              c.expected)
        << c.path;
    EXPECT_EQ(testing::dump(module), before);
  }
}

// Each replacement puts exactly one statement where one stood, so the indices in the second path
// still name the same statements after the first replacement.
TEST(StatementReplacement, ReplacesOneStatementWithItsOwnEntryTexts) {
  pyparse::Module module = testing::parse("a\nif b:\n    c()\n");
  replace_statement_at_path(module, "body[1]/body[0]", make_pass_statement(*module.arena));
  replace_statement_at_path(module, "body[0]", make_pass_statement(*module.arena));
  EXPECT_TREE(module, "pass\nif b:\n    pass\n");

  // At this point the module reads `pass\nif b:\n    pass\n`, so `body[5]` is out of range and
  // `body[0]/body[0]` tries to enter the Pass that the first replacement put there.
  auto replace = [&](const char* path) {
    return error_of([&] { replace_statement_at_path(module, path, make_pass_statement(*module.arena)); });
  };
  EXPECT_EQ(replace(""), "statement replacement requires a statement path");
  EXPECT_EQ(replace("value"), "native statement replacement expected body segment, got `value`");
  EXPECT_EQ(replace("body"), "body replacement segment requires an index");
  EXPECT_EQ(replace("body[5]"), "native replacement body index is out of range");
  // Past the first segment the messages are the splice's own, while the first segment is reported
  // with the replacement's wording.
  EXPECT_EQ(replace("body[1]/orelse[0]"), "native splice body index is out of range");
  EXPECT_EQ(replace("body[0]/body[0]"), "native statement splice cannot enter body on Pass");
}

// The range 0 to 4 covers exactly the four characters of the text `pass`.
TEST(PassStatement, ParsedFromItsOwnText) {
  pyparse::Arena arena;
  pyparse::Stmt* pass = make_pass_statement(arena);
  EXPECT_EQ(pass->kind, pyparse::StmtKind::Pass);
  EXPECT_EQ(pass->range.start, 0u);
  EXPECT_EQ(pass->range.end, 4u);
}

// The last segment picks the slot that is replaced. It may be an indexed element such as `args[1]`
// or `elts[0]`, or a single field such as `value`, `left` or `func`. Earlier segments may pass
// through calls, attributes, binary operations and statements inside a def's body.
TEST(ExpressionReplacement, ReplacesTheSlotTheLastSegmentNames) {
  const struct {
    const char* source;
    const char* path;
    const char* expected;  // with the replacement `new`
  } cases[] = {
      {"print(x, y)\n", "body[0]/value/args[1]", "print(x, new)\n"},
      {"x = f(a, b.c)\n", "body[0]/value/args[1]/value", "x = f(a, new.c)\n"},
      {"x = f(a)\n", "body[0]/value", "x = new\n"},
      {"f(a) + g\n", "body[0]/value/left/func", "new(a) + g\n"},
      {"x, y = [a, b]\n", "body[0]/value/elts[1]", "x, y = [a, new]\n"},
      {"def f():\n    return [a, b]\n", "body[0]/body[0]/value/elts[0]", "def f():\n    return [new, b]\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    // Every case replaces its slot with a fresh `new` name parsed for the module.
    replace_expression_at_path(module, c.path, expression_for(module, "new\n"));
    EXPECT_TREE(module, c.expected);
  }
}

// A path must start at `body`, name a statement, then go on to an expression field. Some fields
// are refused outright: an If's test, a For's iter, the value of an augmented or annotated
// assignment, and a Call's keywords. A bare `return` has no value to replace.
TEST(ExpressionReplacement, RefusesWhatItCannotReplace) {
  const struct {
    const char* source;
    const char* path;
    const char* expected;
  } cases[] = {
      {"x = 1\n", "", "expression replacement requires an expression path"},
      {"x = 1\n", "value", "native expression replacement expected body segment, got `value`"},
      {"x = 1\n", "body[0]", "expression replacement path must include a statement expression field"},
      {"x, y = z\n", "body[0]/targets[1]", "native expression index is out of range"},
      {"x = z\n", "body[0]/targets", "targets expression segment requires an index"},
      {"f(k=v)\n", "body[0]/value/keywords[0]/value", "native expression replacement cannot enter field `keywords` on Call"},
      {"def f():\n    return\n", "body[0]/body[0]/value", "return expression value is missing"},
      {"if a:\n    b\n", "body[0]/test", "native expression replacement cannot enter statement field `test` on If"},
      {"x += 1\n", "body[0]/value", "native expression replacement cannot enter statement field `value` on AugAssign"},
      {"x: int = 1\n", "body[0]/value", "native expression replacement cannot enter statement field `value` on AnnAssign"},
      {"for a in b:\n    c\n", "body[0]/iter", "native expression replacement cannot enter statement field `iter` on For"},
      {"x = 1\n", "body[0]/orelse[0]", "statement suite path does not select a body"},
  };
  // Only the message is checked here, not whether the tree stayed as it was.
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    EXPECT_EQ(error_of([&] { replace_expression_at_path(module, c.path, expression_for(module, "new\n")); }),
              c.expected)
        << c.path;
  }
}

// Assignment and delete targets take the very node passed in, which is checked by pointer equality
// rather than by the printed tree.
TEST(ExpressionReplacement, TargetsReceiveTheNodeUnchanged) {
  pyparse::Module module = testing::parse("x, y = z\ndel a, b\n");
  pyparse::Expr* first = expression_for(module, "new\n");
  pyparse::Expr* second = expression_for(module, "new\n");
  replace_expression_at_path(module, "body[0]/targets[0]/elts[1]", first);
  replace_expression_at_path(module, "body[1]/targets[1]", second);
  EXPECT_EQ(pyparse::as<pyparse::SequenceExpr>(pyparse::as<pyparse::AssignStmt>(module.body[0])->targets[0])->elts[1],
            first);
  EXPECT_EQ(pyparse::as<pyparse::DeleteStmt>(module.body[1])->targets[1], second);
}

TEST(ExpressionReplacement, InsertedNodesKeepTheirRanges) {
  pyparse::Module module = testing::parse("x = hole\n");
  pyparse::Module source = testing::parse("pass; f(a)\n");
  // `f(a)` is copied out of another module into this module's arena.
  pyparse::Expr* inserted = clone_expression_at_path(source.body, "body[1]/value", *module.arena);
  replace_expression_at_path(module, "body[0]/value", inserted);
  const pyparse::Expr* value = pyparse::as<pyparse::AssignStmt>(module.body[0])->value;
  // The inserted call keeps its offsets in `pass; f(a)`, which are 6 to 10, rather than the hole's
  // offsets 4 to 8 in `x = hole`.
  EXPECT_EQ(value->range.start, 6u);
  EXPECT_EQ(value->range.end, 10u);
}

TEST(ElifTarget, TakesACopyOfTheIf) {
  pyparse::Module module = testing::parse("if a:\n    b\nelif c:\n    d\nwhile e:\n    f\n");
  // For the top If the parts hold a new Name node for its test, not the original pointer. They
  // also hold its else part, which is the single If the elif became, and a range that starts where
  // the original If starts.
  IfParts parts = elif_target_if(module, "body[0]");
  EXPECT_EQ(parts.test->kind, pyparse::ExprKind::Name);
  EXPECT_NE(parts.test, pyparse::as<pyparse::IfStmt>(module.body[0])->test);
  ASSERT_EQ(parts.orelse.size(), 1u);
  EXPECT_EQ(parts.orelse[0]->kind, pyparse::StmtKind::If);
  EXPECT_EQ(parts.range.start, module.body[0]->range.start);
  // Only an If can be an elif target, and a path that goes into an If's test field is refused by
  // the statement path walk.
  EXPECT_EQ(error_of([&] { elif_target_if(module, "body[1]"); }), "native elif target expected If, got While");
  EXPECT_EQ(error_of([&] { elif_target_if(module, "body[0]/test"); }),
            "native statement path cannot enter field `test` on If");
}

// The clause edit: the placeholder If is replaced by a new If that keeps its else part.
TEST(ElifTarget, AClauseReplacesThePlaceholder) {
  // The path of the placeholder's test is turned into the path of its statement, and that If
  // statement is resolved as the target.
  pyparse::Module module = testing::parse("if a:\n    x\nelif velmora_elif(h):\n    pass\nelse:\n    z\n");
  StatementTarget target = resolve_elif_target(module, elif_statement_path("body[0]/orelse[0]/test"));
  IfParts placeholder = elif_target_if(module, target);
  auto* clause = pyparse::as<pyparse::IfStmt>(statements_for(module, "if c:\n    d\n")[0]);
  // The clause parsed from `if c:\n    d\n` has no else part of its own. Giving it the
  // placeholder's else part and range keeps `else: z` in place; without this step it would be
  // lost.
  clause->orelse = placeholder.orelse;
  clause->range = placeholder.range;
  pyparse::Stmt* chain[] = {clause};
  // The one-statement chain replaces the placeholder If, so `elif c:` is printed where `elif
  // velmora_elif(h):` stood.
  splice_statements(module, target, pyparse::Seq<pyparse::Stmt*>::from(*module.arena, chain, 1));
  EXPECT_TREE(module, "if a:\n    x\nelif c:\n    d\nelse:\n    z\n");
}

}  // namespace
}  // namespace velmora
