// Code that the lowering passes already ran over: the finished tree of a
// source, spliced into its consumer. Lowering reaches a fixed point, so the
// passes over the consumer's tree leave that code alone (nothing of the
// consumer reaches into it, but a managed import that renames the bindings of
// its statement list, and the caller runs the passes in full when an overlay
// of the consumer may have changed it).
//
// A spliced statement list stands in its consumer's list as one placeholder
// statement (a run) until the tree is expanded: splicing a long list costs one
// statement, and the passes step over it without visiting its statements.
// Spliced expressions are listed by identity.
//
// A tree holds the code of several templates, and a node carries byte
// offsets into its own template's source only: so that an error can name the
// place a node stands at, each run knows the line table of the template its
// statements came from (its origin), and expanding a run notes the origin
// of each statement it inlines. Statements below a statement came from where
// it came from, and so did its expressions, but those spliced into it, whose
// origins are noted apart (expression_origins.h).
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "materialize_ir/passes/expression_origins.h"
#include "materialize_ir/passes/node_notes.h"
#include "pyparse/interrupt_check.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// Whether a statement is the def that carries a source's elif clause: its
// body is the clause's, which lands in the scope of the `if` it extends.
bool is_elif_production(const pyparse::Stmt* statement);

class LoweredRuns {
 public:
  // The placeholder of `statements` (not empty), made in `arena`; `origin` is
  // the line table of the template they came from (null when none is known).
  // Any tree holding placeholders must be expanded before it is copied or read
  // as Python code. Each run is one source spliced: a long series of splices
  // asks now and then whether to stop (interrupt_check.h).
  pyparse::Stmt* make_run(pyparse::Arena& arena, const pyparse::Seq<pyparse::Stmt*>& statements,
                          const SourceLineIndex* origin);

  // The first statement `statements` stands for, looking into runs; null
  // for an empty list. `run_origin`, when given, is set to the origin of the
  // run that holds it (left as it is for a statement of the list's own): with
  // origin_of, where that statement came from. A run knows its own first
  // statement from when it was made, so a chain of runs at the front of a
  // list costs one step, however long it grows.
  pyparse::Stmt* first_statement(const pyparse::Seq<pyparse::Stmt*>& statements,
                                 const SourceLineIndex** run_origin = nullptr) const;

  bool is_run(const pyparse::Stmt* statement) const {
    return statement->range.start == kRunMark && registered(statement);
  }

  // The statements a placeholder (is_run) stands for, runs among them.
  const pyparse::Seq<pyparse::Stmt*>& run_statements(const pyparse::Stmt* placeholder) const {
    return runs_[placeholder->range.end].statements;
  }

  // What a reading of a module's start (future_imports.cpp) learnt of a run
  // it entered in one of its two states: kept with the run, so that a chain
  // of sources spliced at one level is read once, not again for each
  // consumer above it. 0 until the reading sets it.
  std::uint8_t& module_start_note(const pyparse::Stmt* placeholder, bool state) {
    return runs_[placeholder->range.end].module_start_notes[state ? 1 : 0];
  }

  // Calls `visit` on each statement `statements` stands for, in order,
  // looking into runs. Runs hold runs (a chain of sources spliced at one
  // level): they are walked with a stack of positions, not by recursion.
  template <class Visit>
  void for_each_statement(const pyparse::Seq<pyparse::Stmt*>& statements, Visit visit) const {
    walk(statements, [&](pyparse::Stmt* statement, const Run*) { visit(statement); });
  }

  // The same, calling `visit(statement, origin)` with the line table of the
  // template each statement came from: for one that a run inlined, where the
  // run noted; for one a run holds, the run's origin; else `origin`, that of
  // the list. Reads the index of noted origins (origin_of).
  template <class Visit>
  void for_each_statement(const pyparse::Seq<pyparse::Stmt*>& statements, const SourceLineIndex* origin,
                          Visit visit) const {
    walk(statements, [&](pyparse::Stmt* statement, const Run* run) {
      visit(statement, origin_of(statement, run ? run->origin : origin));
    });
  }

  // The first managed import marker (a `velmora_pyimport(...)` statement)
  // that `statements` hold at their scope's level: in their blocks and in
  // the runs among them, not in the defs and classes they make; null for
  // none. A source's top level leaves its markers to the scope it lands
  // in, which decides them with the rest of its code: a run that holds one
  // makes that scope's hygiene read it. Each run's answer is kept, so that
  // a chain of sources spliced at one level is read once.
  // `into_clauses`: in the body of a def that carries an elif clause too,
  // whose markers its source leaves to whoever lowers it (a run's answer).
  const pyparse::Stmt* first_managed_import(const pyparse::Seq<pyparse::Stmt*>& statements,
                                            bool into_clauses = false);
  const pyparse::Stmt* managed_import(const pyparse::Stmt* placeholder) {
    const Run& run = runs_[placeholder->range.end];
    if (run.managed_import_known) return run.managed_import;
    return first_managed_import(run.statements, true);
  }

  // Whether an expansion notes where the statements it inlines came from:
  // only a tree that passes will still walk needs to.
  enum class Origins : std::uint8_t { kNote, kDrop };

  // Replaces every placeholder in `statements` (runs inside runs included)
  // and, when `deep`, in every statement list below them by its statements, in
  // place; new lists are made in `arena`. Walks with a work list of its own,
  // so deep trees cost no native stack.
  void expand(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena, bool deep = true,
              Origins origins = Origins::kNote);

  // The line table of the template `statement` came from, as the first
  // expansion that inlined it noted (a statement inlined again, from the list
  // of a later run, came first from the earlier one); `otherwise` when none
  // did. The index of the notes is built, or brought up to date, only when
  // asked (by errors, elif clauses and copies of sources), so expansion costs
  // one appended note per statement.
  const SourceLineIndex* origin_of(const pyparse::Stmt* statement, const SourceLineIndex* otherwise) const;

  // A copy in `arena` of `statements`, expanded first (in place, new lists in
  // `statements_arena`): each statement of the copy, and what it holds, came
  // from where its original did. A source that feeds several holes is copied
  // so for all but its last.
  pyparse::Seq<pyparse::Stmt*> copy(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& statements_arena,
                                    pyparse::Arena& arena);

  // Where the spliced expressions came from.
  ExpressionOrigins& expressions() { return expressions_; }
  const ExpressionOrigins& expressions() const { return expressions_; }

 private:
  static constexpr std::uint32_t kRunMark = UINT32_MAX;  // no parsed text reaches this offset
  struct Run {
    const pyparse::Stmt* placeholder;
    pyparse::Seq<pyparse::Stmt*> statements;
    const SourceLineIndex* origin;
    // The first statement it stands for (never a run) and the origin of the
    // innermost run holding it: nothing writes into a run's list once it is
    // made, so neither changes.
    pyparse::Stmt* first;
    const SourceLineIndex* first_origin;
    std::uint8_t module_start_notes[2] = {0, 0};
    bool managed_import_known = false;
    const pyparse::Stmt* managed_import = nullptr;  // first_managed_import() of its statements
  };

  // Calls `visit(statement, run)` on each statement `statements` stands for,
  // in order, with the run that holds it (null for the list's own). Runs hold
  // runs (a chain of sources spliced at one level): they are walked with a
  // stack of positions, not by recursion.
  template <class Visit>
  void walk(const pyparse::Seq<pyparse::Stmt*>& statements, Visit visit) const {
    struct Cursor {
      pyparse::Stmt* const* next;
      pyparse::Stmt* const* end;
      const Run* run;
    };
    std::vector<Cursor> stack{{statements.begin(), statements.end(), nullptr}};
    while (!stack.empty()) {
      Cursor& top = stack.back();
      if (top.next == top.end) {
        stack.pop_back();
        continue;
      }
      pyparse::Stmt* statement = *top.next++;
      if (is_run(statement)) {
        const Run& inner = runs_[statement->range.end];
        stack.push_back(Cursor{inner.statements.begin(), inner.statements.end(), &inner});
      } else {
        visit(statement, top.run);
      }
    }
  }

  bool registered(const pyparse::Stmt* statement) const {
    return statement->range.end < runs_.size() && runs_[statement->range.end].placeholder == statement;
  }
  bool holds_run(const pyparse::Seq<pyparse::Stmt*>& statements) const;
  pyparse::Seq<pyparse::Stmt*> flattened(const pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                         Origins origins);
  // `copy` was cloned from `original`: each statement of the copy came from
  // where its original did, and each of its expressions from where the
  // original's in its place did. Walks both lists and every list below them
  // in step, only when some origin was noted.
  void copy_origins(const pyparse::Seq<pyparse::Stmt*>& original, const pyparse::Seq<pyparse::Stmt*>& copy);

  std::vector<Run> runs_;
  pyparse::InterruptPoll poll_{16};
  NodeNotes origins_;  // of statements, in the order of expansion
  ExpressionOrigins expressions_;
};

// Calls `visit` on each statement `statements` stands for, looking into
// runs where `runs` is given (the code of a tree not yet expanded).
template <class Visit>
void for_each_statement(const LoweredRuns* runs, const pyparse::Seq<pyparse::Stmt*>& statements, Visit visit) {
  if (!runs) {
    for (pyparse::Stmt* statement : statements) visit(statement);
    return;
  }
  runs->for_each_statement(statements, visit);
}

// What a pass over a consumer's tree may skip.
struct LoweredCode {
  LoweredRuns* runs = nullptr;
  const std::unordered_set<const pyparse::Expr*>* expressions = nullptr;

  bool holds(const pyparse::Stmt* statement) const { return runs && runs->is_run(statement); }
  bool holds(const pyparse::Expr* expression) const {
    return expressions && !expressions->empty() && expressions->count(expression) != 0;
  }
};

}  // namespace velmora
