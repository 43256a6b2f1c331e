// Where the code of an occurrence's tree stands, as its marker lowering sees
// it: its own statements, those spliced from its sources (runs not yet
// expanded, or inlined), those nested in them, those the passes make, and
// the expressions spliced into any of them, from sources used once or copied.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "materialize_ir/cpython_builtin_names.h"
#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/tests/assembly_fixture.h"
#include "template_extract/template_key.h"

namespace velmora {
namespace {

using pyparse::Expr;
using pyparse::Seq;
using pyparse::Stmt;
using testing::Assembly;
using testing::kBlock;
using testing::kCallArguments;
using testing::kClause;
using testing::kExpression;
using testing::kParameters;

// The place of `line` of the template of `source`, among several templates.
std::string place(std::string_view source, int line) {
  return fmt::format("line {} of template `{}`", line, template_key_for_source(source));
}

// The assignments and defs of `name` anywhere in the tree, runs included.
std::vector<const Stmt*> bindings_of(const Seq<Stmt*>& statements, const LoweredRuns& runs, std::string_view name) {
  std::vector<const Stmt*> found;
  std::vector<const Seq<Stmt*>*> pending{&statements};
  while (!pending.empty()) {
    const Seq<Stmt*>& list = *pending.back();
    pending.pop_back();
    runs.for_each_statement(list, [&](Stmt* statement) {
      if (statement->kind == pyparse::StmtKind::FunctionDef) {
        if (pyparse::as<pyparse::FunctionDefStmt>(statement)->name == name) found.push_back(statement);
      } else if (statement->kind == pyparse::StmtKind::Assign) {
        const Expr* target = pyparse::as<pyparse::AssignStmt>(statement)->targets[0];
        if (pyparse::as<pyparse::NameExpr>(target)->id == name) found.push_back(statement);
      }
      for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.push_back(&suite); });
    });
  }
  return found;
}

TEST(OccurrencePlaces, AStatementStandsInTheSourceOfTheTemplateItCameFrom) {
  const std::string_view root_source =
      "velmora_hole(first)\nz = 0\nif c:\n    pass\nelif velmora_elif(more):\n    pass\nvelmora_hole(second)\n";
  const std::string_view shared_source = "\n\ndef s():\n    inner = 1\nvelmora_hole(deeper)\n";
  const std::string_view deeper_source = "\n\n\n\n\nt = 5\n";
  const std::string_view clause_source = "def velmora_elif():\n\n    if b:\n        y = 1\n";
  Assembly a;
  auto root = a.place(a.add_template(root_source), true);
  // One source in two holes: the use that is not its last takes a copy.
  auto shared = a.fill(kBlock, root, "first", shared_source);
  a.edge(kBlock, root, "second", shared);
  a.fill(kBlock, shared, "deeper", deeper_source);
  a.fill(kClause, root, "more", clause_source);

  const struct {
    const char* name;
    std::string place;
    std::size_t places;
  } cases[] = {
      {"z", place(root_source, 2), 1},       // the occurrence's own
      {"s", place(shared_source, 3), 2},     // spliced, in both holes
      {"inner", place(shared_source, 4), 2},  // nested in a spliced statement
      {"t", place(deeper_source, 6), 2},     // spliced into a source: a run inside a run, inlined before the source is
      {"y", place(clause_source, 4), 1},     // the body of an elif clause
  };
  // As spliced, the runs stand unexpanded when the consumer's markers are
  // lowered; walking whole trees, every tree is expanded first.
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "runs as spliced" : "runs expanded");
    MaterializeOptions options;
    options.skip_lowered_sources = skip;
    options.builtins = &cpython_builtins();
    int roots = 0;
    options.before_marker_lowering = [&](const Seq<Stmt*>& statements, const LoweredRuns& runs,
                                         const SourcePlaces& places) {
      if (bindings_of(statements, runs, "z").empty()) return;  // a source's own lowering
      ++roots;
      for (const auto& c : cases) {
        const std::vector<const Stmt*> found = bindings_of(statements, runs, c.name);
        EXPECT_EQ(found.size(), c.places) << c.name;
        for (const Stmt* statement : found) EXPECT_EQ(places.place_of(*statement), c.place) << c.name;
      }
      pyparse::Arena arena;
      EXPECT_EQ(places.place_of(*make_node<pyparse::SimpleStmt>(arena, pyparse::StmtKind::Pass)),
                place(root_source, 1))
          << "made by a pass";
    };
    materialize_occurrence_tree(a.engine, a.state, root, {}, options);
    EXPECT_EQ(roots, 1);
  }
}

// The places of every read of one name in a tree, in the order of the walk.
class Reads : public ChildVisitor<Reads> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  Reads(const LoweredRuns& runs, const SourcePlaces& places, std::string_view name)
      : runs_(runs), places_(places), name_(name) {}

  std::vector<std::string> found;

 private:
  friend class ChildVisitor<Reads>;

  void suite(Seq<Stmt*>& list, bool) {
    runs_.for_each_statement(list, [this](Stmt* statement) { walk(statement); });
  }
  void statement(Stmt* node) {
    const Stmt* outer = statement_;
    statement_ = node;
    statement_children(node);
    statement_ = outer;
  }
  void expression(Expr*& slot) {
    if (slot->kind == pyparse::ExprKind::Name && pyparse::as<pyparse::NameExpr>(slot)->id == name_) {
      found.push_back(places_.place_of(*statement_, *slot));
    }
    expression_children(slot);
  }

  const LoweredRuns& runs_;
  const SourcePlaces& places_;
  std::string_view name_;
  const Stmt* statement_ = nullptr;
};

// The places of the reads of `name` in the root's tree (occurrence 0) as its
// markers are lowered, runs as spliced or (`skip` off) expanded.
std::vector<std::string> places_of_reads(const Assembly& a, std::string_view name, bool skip = true,
                                         const ExternalLiteralMap& literals = {}) {
  std::vector<std::string> found;  // the last tree lowered is the root's
  MaterializeOptions options;
  options.skip_lowered_sources = skip;
  options.builtins = &cpython_builtins();
  options.before_marker_lowering = [&](const Seq<Stmt*>& statements, const LoweredRuns& runs,
                                       const SourcePlaces& places) {
    Reads reads(runs, places, name);
    reads.walk_statements(const_cast<Seq<Stmt*>&>(statements));
    found = reads.found;
  };
  materialize_occurrence_tree(a.engine, a.state, 0, literals, options);
  return found;
}

// A read stands in the source of the innermost spliced expression that holds
// it, however deep the splices nest and wherever a source used twice was
// copied. Every case reads `p` (and some `q`) on a line of its own.
TEST(OccurrencePlaces, AReadStandsInTheSourceOfTheExpressionSplicedAroundIt) {
  const std::string_view two = "x = velmora_hole(v)\ny = velmora_hole(w)\n";
  const std::string_view nested = "f(velmora_hole(u),\n  q)\n";
  const std::string_view third = "\n(p)\n";
  const std::string_view replaced = "velmora_hole(b)\n";
  const std::string_view funcargs = "velmora_funcargs(1,\n  p,\n  q)\n";
  const std::string_view dict = "{'k': (1,\n  p),\n 'm': q}\n";
  const std::string_view clause = "def velmora_elif():\n    if (1 and\n        p):\n        pass\n";
  const std::string_view parameters = "def velmora_params(b=(1,\n    p), *, c:\n    q):\n    pass\n";
  const std::string_view block = "x = velmora_hole(u)\ny = (1,\n     q)\n";
  const std::string_view own = "x = velmora_hole(v)\ny = (1,\n     p)\n";
  const struct {
    const char* name;
    std::function<void(Assembly&)> build;  // the root placed first
    std::vector<std::string> p, q;         // the places of the reads of p and of q
  } cases[] = {
      {"an expression production",
       [&](Assembly& a) { a.fill(kExpression, a.place(a.add_template("x = velmora_hole(v)\n"), true), "v", third); },
       {place(third, 2)}, {}},
      {"an expression spliced into the production from a third template",
       [&](Assembly& a) {
         auto child = a.fill(kExpression, a.place(a.add_template("x = velmora_hole(v)\n"), true), "v", nested);
         a.fill(kExpression, child, "u", third);
       },
       {place(third, 2)}, {place(nested, 2)}},
      {"a production in two holes: copied for the first",
       [&](Assembly& a) {
         auto root = a.place(a.add_template(two), true);
         auto child = a.fill(kExpression, root, "v", nested);
         a.edge(kExpression, root, "w", child);
         a.fill(kExpression, child, "u", third);
       },
       {place(third, 2), place(third, 2)}, {place(nested, 2), place(nested, 2)}},
      {"a production read from the statement its source's block splice put in its place",
       [&](Assembly& a) {
         auto root = a.place(a.add_template(two), true);
         auto child = a.fill(kExpression, root, "v", replaced);
         a.edge(kExpression, root, "w", child);
         a.fill(kBlock, child, "b", third);
       },
       {place(third, 2), place(third, 2)}, {}},
      {"the arguments of a funcargs production, used twice",
       [&](Assembly& a) {
         auto root = a.place(a.add_template("f(*velmora_hole(v))\ng(*velmora_hole(w))\n"), true);
         auto child = a.fill(kCallArguments, root, "v", funcargs);
         a.edge(kCallArguments, root, "w", child);
       },
       {place(funcargs, 2), place(funcargs, 2)}, {place(funcargs, 3), place(funcargs, 3)}},
      {"the entries of a dict display in a keyword hole, used twice",
       [&](Assembly& a) {
         auto root = a.place(a.add_template("f(**velmora_hole(v))\ng(**velmora_hole(w))\n"), true);
         auto child = a.fill(kCallArguments, root, "v", dict);
         a.edge(kCallArguments, root, "w", child);
       },
       {place(dict, 2), place(dict, 2)}, {place(dict, 3), place(dict, 3)}},
      {"the test of an elif clause",
       [&](Assembly& a) {
         a.fill(kClause, a.place(a.add_template("if a:\n    pass\nelif velmora_elif(more):\n    pass\n"), true), "more",
                clause);
       },
       {place(clause, 3)}, {}},
      {"the defaults and annotations of parameters, used twice",
       [&](Assembly& a) {
         auto root = a.place(
             a.add_template("def f(v__velmora_param_hole__):\n    pass\ndef g(w__velmora_param_hole__):\n    pass\n"),
             true);
         auto child = a.fill(kParameters, root, "v", parameters);
         a.edge(kParameters, root, "w", child);
       },
       {place(parameters, 2), place(parameters, 2)}, {place(parameters, 3), place(parameters, 3)}},
      {"a block in two holes, holding an expression from a third template",
       [&](Assembly& a) {
         auto root = a.place(a.add_template("velmora_hole(first)\nvelmora_hole(second)\n"), true);
         auto child = a.fill(kBlock, root, "first", block);
         a.edge(kBlock, root, "second", child);
         a.fill(kExpression, child, "u", third);
       },
       {place(third, 2), place(third, 2)}, {place(block, 3), place(block, 3)}},
      {"the occurrence's own code beside a spliced expression",
       [&](Assembly& a) { a.fill(kExpression, a.place(a.add_template(own), true), "v", third); },
       {place(third, 2), place(own, 3)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool skip : {true, false}) {
      SCOPED_TRACE(skip ? "runs as spliced" : "runs expanded");
      Assembly a;
      c.build(a);
      EXPECT_EQ(places_of_reads(a, "p", skip), c.p);
      EXPECT_EQ(places_of_reads(a, "q", skip), c.q);
    }
  }
}

// An external's literal stands where the external's name stood, in the
// template the name came from, however many lines it has or whatever a
// later external substitutes in it; and a read in an expression spliced
// into a source used twice stands where it came from, whichever copy an
// external's literal reshapes.
TEST(OccurrencePlaces, AReadAnExternalsLiteralBringsStandsWhereTheNameStood) {
  const std::string_view own = "velmora_bind_external(e)\nvelmora_hole(b)\ny = (1,\n     e)\n";
  const std::string_view two = "velmora_bind_external(e)\nvelmora_bind_external(f)\nvelmora_hole(b)\ny = (1,\n     e)\n";
  const std::string_view block = "\n\nz = (1,\n     e)\n";
  const std::string_view name = "\n\ne\n";
  const std::string_view consumer = "velmora_bind_external(e)\nvelmora_hole(m)\n";
  const std::string_view middle = "x = (e,\n     velmora_hole(u))\n";
  const std::string_view third = "\n(p)\n";
  auto reshaped_copy = [&](Assembly& a, bool first) {
    auto root = a.place(a.add_template("velmora_hole(a)\nvelmora_hole(b)\n"), true);
    auto one = a.fill(kBlock, root, "a", first ? consumer : "velmora_hole(m)\n");
    auto other = a.fill(kBlock, root, "b", first ? "z = 0\nvelmora_hole(m)\n" : consumer);
    auto shared = a.fill(kBlock, one, "m", middle);  // copied for its first use
    a.edge(kBlock, other, "m", shared);
    a.fill(kExpression, shared, "u", third);
    return ExternalLiteralMap{{a.overlay("external", "e", first ? one : other, "e"), "g(1, 2, 3)"}};
  };
  auto in_own_code = [&](std::string literal) {
    return [&own, literal](Assembly& a) {
      auto root = a.place(a.add_template(own), true);
      a.fill(kBlock, root, "b", "z = 0\n");
      return ExternalLiteralMap{{a.overlay("external", "e", root, "e"), literal}};
    };
  };
  const struct {
    const char* name;
    std::function<ExternalLiteralMap(Assembly&)> build;  // the root placed first
    std::vector<std::string> p;                          // the places of the reads of p
  } cases[] = {
      {"in the occurrence's own code", in_own_code("p"), {place(own, 4)}},
      {"of several lines", in_own_code("(\n\n\n\n\n\n\n\n\n(1,\n p))"), {place(own, 4)}},
      {"bringing a later external's name",
       [&](Assembly& a) {
         auto root = a.place(a.add_template(two), true);
         a.fill(kBlock, root, "b", "z = 0\n");
         auto e = a.overlay("external", "e", root, "e");
         auto f = a.overlay("external", "f", root, "f");
         return ExternalLiteralMap{{e, "(1,\n f)"}, {f, "[\n p]"}};
       },
       {place(two, 5)}},
      {"in a source's code, by the consumer's external",
       [&](Assembly& a) {
         auto root = a.place(a.add_template(own), true);
         a.fill(kBlock, root, "b", block);
         return ExternalLiteralMap{{a.overlay("external", "e", root, "e"), "p"}};
       },
       {place(block, 4), place(own, 4)}},
      {"in place of a spliced expression",
       [&](Assembly& a) {
         auto root = a.place(a.add_template("velmora_bind_external(e)\nx = velmora_hole(v)\n"), true);
         a.fill(kExpression, root, "v", name);
         return ExternalLiteralMap{{a.overlay("external", "e", root, "e"), "p"}};
       },
       {place(name, 3)}},
      {"reshaping the copy of a source used twice", [&](Assembly& a) { return reshaped_copy(a, true); },
       {place(third, 2), place(third, 2)}},
      {"reshaping the original of a source used twice", [&](Assembly& a) { return reshaped_copy(a, false); },
       {place(third, 2), place(third, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool skip : {true, false}) {
      SCOPED_TRACE(skip ? "runs as spliced" : "runs expanded");
      Assembly a;
      const ExternalLiteralMap literals = c.build(a);
      EXPECT_EQ(places_of_reads(a, "p", skip, literals), c.p);
    }
  }
}

// Templates of one key (one source registered twice) need no key to tell
// their lines apart.
TEST(OccurrencePlaces, TemplatesOfOneKeyNameLinesAlone) {
  const std::string_view source = "x = 1\nvelmora_hole(next)\ny = (1,\n     p)\n";
  Assembly a;
  auto root = a.place(a.add_template(source), true);
  a.fill(kBlock, root, "next", source);  // its own hole left as it is
  EXPECT_EQ(places_of_reads(a, "p"), (std::vector<std::string>{"line 4", "line 4"}));
}

}  // namespace
}  // namespace velmora
