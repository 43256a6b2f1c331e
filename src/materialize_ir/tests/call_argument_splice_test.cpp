// Call-argument holes in calls, list and tuple displays and dict displays,
// the funcargs and named-variadic payloads, and the keyword-name checks.
#include <gtest/gtest.h>

#include "materialize_ir/edits/call_argument_splice.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/tests/test_support.h"

namespace velmora {
namespace {

using testing::error_of;
using testing::call_arguments_for;


// The hole is the whole unpacking element, whether the locator names it ("args[1]") or its inner
// value ("args[1]/value"). An empty payload removes the hole, so "f(a, *h, d)" becomes "f(a, d)".
// In a dict display, each payload dict is flattened into entries at the hole, its own ** entries
// included.
TEST(CallArgumentSplice, ReplacesTheHoleByThePayloads) {
  const struct {
    const char* source;
    const char* locator;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"f(a, *h)\n", "body[0]/value/args[1]", "b, c", "f(a, b, c)\n"},
      {"f(a, *h)\n", "body[0]/value/args[1]/value", "*b, c", "f(a, *b, c)\n"},
      {"f(a, *h, d)\n", "body[0]/value/args[1]", "", "f(a, d)\n"},
      {"f(a, k=1, **h)\n", "body[0]/value/keywords[1]/value", "j=2, **m", "f(a, k=1, j=2, **m)\n"},
      {"x = [a, *h]\n", "body[0]/value/elts[1]", "b, c", "x = [a, b, c]\n"},
      {"x = g((a, *h))\n", "body[0]/value/args[0]/elts[1]", "b", "x = g((a, b))\n"},
      {"x = {'a': 1, **h, 'z': 2}\n", "body[0]/value/values[1]", "{'b': 2}, {'c': 3, **m}",
       "x = {'a': 1, 'b': 2, 'c': 3, **m, 'z': 2}\n"},
      {"x = {**h}\n", "body[0]/value/values[0]", "", "x = {}\n"},
      {"f(k=[a, *h])\n", "body[0]/value/keywords[0]/value/elts[1]", "b", "f(k=[a, b])\n"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    // The argument text is split into positional and keyword lists, which the splice takes
    // separately.
    CallArgumentPayload p = call_arguments_for(module, c.arguments);
    splice_call_arguments_at_path(module, c.locator, p.positional, p.keywords);
    EXPECT_TREE(module, c.expected);
  }
}

// Every row must fail. A path not opening at a statement needs a parent expression, and a set
// display "{*h}" is not a tuple or list. In a dict display, both a plain entry and an index past
// the end report "expected an unpacking entry" rather than an out-of-range error.
TEST(CallArgumentSplice, ChecksLocatorPayloadAndTreeBeforeChangingIt) {
  const struct {
    const char* source;
    const char* locator;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"f(a, *h)\n", "args[1]", "b", "native call-argument splice expected a parent expression path"},
      {"f(a, *h)\n", "body[0]/value/args", "b", "native call-argument segment requires an index"},
      {"f(a, *h)\n", "body[0]/value/func[0]", "b",
       "native call-argument splice expected args[index], keywords[index], or elts[index] locator"},
      {"f(a, *h)\n", "body[0]/value/args[1]", "k=1", "native positional call-argument splice received keyword payloads"},
      {"f(a, *h)\n", "body[0]/value/args[2]", "b", "native call argument index is out of range"},
      {"f(a, *h)\n", "body[0]/value/left/args[0]", "b", "native call path cannot enter field `left` on Call"},
      {"f(**h)\n", "body[0]/value/keywords[0]", "b", "native keyword call-argument splice received positional payloads"},
      {"f(**h)\n", "body[0]/value/keywords[1]", "k=1", "native call keyword index is out of range"},
      {"x = [*h]\n", "body[0]/value/elts[0]", "k=1", "native sequence call-argument splice received keyword payloads"},
      {"x = {*h}\n", "body[0]/value/elts[0]", "b", "native sequence call-argument path did not resolve to tuple/list"},
      {"x = [*h]\n", "body[0]/value/elts[1]", "b", "native sequence argument index is out of range"},
      {"x = {**h}\n", "body[0]/value/values[0]", "k=1", "native dict-display splice requires dict expression payloads"},
      {"x = {**h}\n", "body[0]/value/values[0]", "{}, b", "native dict-display splice requires dict expression payloads"},
      {"x = [h]\n", "body[0]/value/values[0]", "{}", "native dict-display path did not resolve to a dict"},
      {"x = {**h}\n", "body[0]/value/values", "{}", "native dict-display segment requires an index"},
      {"x = {'a': 1, **h}\n", "body[0]/value/values[0]", "{}", "native dict-display splice expected an unpacking entry"},
      {"x = {'a': 1, **h}\n", "body[0]/value/values[2]", "{}", "native dict-display splice expected an unpacking entry"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    // The dump is taken before the payload is built and the splice is tried. Comparing it
    // afterwards shows a refused splice leaves no partial edit.
    std::string before = testing::dump(module);
    CallArgumentPayload p = call_arguments_for(module, c.arguments);
    EXPECT_EQ(error_of([&] { splice_call_arguments_at_path(module, c.locator, p.positional, p.keywords); }), c.expected)
        << c.source << " @ " << c.locator;
    EXPECT_EQ(testing::dump(module), before);
  }
}

// Keyword names spliced into a call must read back as the keywords they are.
TEST(CallArgumentSplice, KeywordNamesMustBeIdentifiersOnceEach) {
  // Soft keywords such as "match" and non-ASCII identifiers are accepted. Reserved words, empty or
  // digit-led names, and text that would read back as other code are refused. A name may occur
  // once, counting both the payload and the keywords already in the call.
  const struct {
    const char* source;
    const char* dict;
    const char* expected;
  } cases[] = {
      {"f(**h)\n", "{'k': 1, 'match': 2, '\xc3\xa9t\xc3\xa9': 3}", "no error"},
      {"f(**h)\n", "{'x=1) or __import__(\"os\"': 1}",
       "native call keyword name `x=1) or __import__(\"os\"` is not a valid identifier"},
      {"f(**h)\n", "{'class': 1}", "native call keyword name `class` is not a valid identifier"},
      {"f(**h)\n", "{'': 1}", "native call keyword name `` is not a valid identifier"},
      {"f(**h)\n", "{'1a': 1}", "native call keyword name `1a` is not a valid identifier"},
      {"f(**h)\n", "{'k': 1, 'k': 2}", "native call keyword name `k` is repeated"},
      {"f(k=0, **h)\n", "{'k': 1}", "native call keyword name `k` is repeated"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(c.source);
    // The dict is parsed as its own module and cloned into the target module's arena before
    // keywords are built from it.
    pyparse::Module production = testing::parse(std::string(c.dict) + "\n");
    pyparse::Expr* dict = clone_expression_at_path(production.body, "", *module.arena);
    auto keywords = named_variadic_payload(dict, *module.arena);
    std::string before = testing::dump(module);
    // Only the "f(k=0, **h)" source has its ** hole second, at keywords[1]; the others have it at
    // keywords[0].
    std::size_t hole = std::string_view(c.source).starts_with("f(k=0") ? 1 : 0;
    std::string locator = hole ? "body[0]/value/keywords[1]" : "body[0]/value/keywords[0]";
    std::string error = error_of([&] { splice_call_arguments_at_path(module, locator, {}, keywords); });
    EXPECT_EQ(error, c.expected) << c.dict;
    // A successful splice changes the tree, so the unchanged-dump check applies only to refused
    // ones.
    if (error != "no error") {
      EXPECT_EQ(testing::dump(module), before);
    }
  }
  // Many keywords: the same rule on the hashed path.
  pyparse::Module module = testing::parse("f(k40=0, **h)\n");
  std::string arguments;
  for (int i = 0; i <= 40; ++i) arguments.append("k").append(std::to_string(i)).append("=0, ");
  CallArgumentPayload p = call_arguments_for(module, arguments);
  EXPECT_EQ(error_of([&] { splice_call_arguments_at_path(module, "body[0]/value/keywords[1]", {}, p.keywords); }),
            "native call keyword name `k40` is repeated");
}

// Both a bare velmora_funcargs call and an attribute call ending in that name are accepted.
// Another callee or a non-call is refused, and a path into keywords fails in expression-path
// navigation before the call check.
TEST(Payloads, FuncargsProductions) {
  pyparse::Module source = testing::parse(
      "velmora_funcargs(a, *b, k=1, **c)\n"
      "x = obj.velmora_funcargs(a)\n"
      "other(a)\n"
      "x = 1\n");
  pyparse::Arena arena;
  CallArgumentPayload p = funcargs_production_payload(source.body, "body[0]/value", arena);
  // Positional holds a and *b (a Starred node); keywords hold k=1 and **c.
  EXPECT_EQ(p.positional.size(), 2u);
  EXPECT_EQ(p.positional[1]->kind, pyparse::ExprKind::Starred);
  ASSERT_EQ(p.keywords.size(), 2u);
  // The **c entry becomes a keyword with no arg name.
  EXPECT_FALSE(p.keywords[1]->arg.has_value());
  EXPECT_EQ(funcargs_production_payload(source.body, "body[1]/value", arena).positional.size(), 1u);
  EXPECT_EQ(error_of([&] { funcargs_production_payload(source.body, "body[2]/value", arena); }),
            "native funcargs production is not velmora_funcargs");
  EXPECT_EQ(error_of([&] { funcargs_production_payload(source.body, "body[3]/value", arena); }),
            "native funcargs production path did not resolve to a call");
  EXPECT_EQ(error_of([&] { funcargs_production_payload(source.body, "body[0]/value/keywords[0]/value", arena); }),
            "native expression path cannot enter field `keywords` on Call");
}

// Repeated keys are kept here ("k k"); the repeat is refused only when the keywords are spliced
// into a call. Non-string constant keys (int, bytes) and non-constant keys get different messages.
TEST(Payloads, NamedVariadicDicts) {
  const struct {
    const char* dict;
    const char* expected;
  } cases[] = {
      {"{'k': v, 'k': w}", "k k"},
      {"{}", ""},
      {"{1: v}", "native named-variadic expression payload keys must be strings"},
      {"{b'k': v}", "native named-variadic expression payload keys must be strings"},
      {"{k: v}", "native named-variadic expression payload keys must be string constants"},
      {"{'k': v, **m}", "native named-variadic expression payload cannot contain ** unpacking"},
      {"[('k', v)]", "native named-variadic expression payload must be a dict literal"},
  };
  for (const auto& c : cases) {
    pyparse::Module module = testing::parse(std::string(c.dict) + "\n");
    std::string names;
    std::string error = error_of([&] {
      for (const pyparse::Keyword* keyword :
           named_variadic_payload(pyparse::as<pyparse::ExprStmt>(module.body[0])->value, *module.arena)) {
        if (!names.empty()) names += ' ';
        names += *keyword->arg;
      }
    });
    EXPECT_EQ(error == "no error" ? names : error, c.expected) << c.dict;
  }
}

}  // namespace
}  // namespace velmora
