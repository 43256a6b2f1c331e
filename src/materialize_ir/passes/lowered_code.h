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
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyparse/interrupt_check.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

class LoweredRuns {
 public:
  // The placeholder of `statements` (not empty), made in `arena`. Any tree
  // holding placeholders must be expanded before it is copied or read as
  // Python code. Each run is one source spliced: a long series of splices
  // asks now and then whether to stop (interrupt_check.h).
  pyparse::Stmt* make_run(pyparse::Arena& arena, const pyparse::Seq<pyparse::Stmt*>& statements);

  // The first statement `statements` stands for, looking into runs; null
  // for an empty list.
  pyparse::Stmt* first_statement(const pyparse::Seq<pyparse::Stmt*>& statements) const;

  bool is_run(const pyparse::Stmt* statement) const {
    return statement->range.start == kRunMark && registered(statement);
  }

  // Calls `visit` on each statement `statements` stands for, in order,
  // looking into runs. Runs hold runs (a chain of sources spliced at one
  // level): they are walked with a stack of positions, not by recursion.
  template <class Visit>
  void for_each_statement(const pyparse::Seq<pyparse::Stmt*>& statements, Visit visit) const {
    using Cursor = std::pair<pyparse::Stmt* const*, pyparse::Stmt* const*>;
    std::vector<Cursor> stack{{statements.begin(), statements.end()}};
    while (!stack.empty()) {
      Cursor& top = stack.back();
      if (top.first == top.second) {
        stack.pop_back();
        continue;
      }
      pyparse::Stmt* statement = *top.first++;
      if (is_run(statement)) {
        const pyparse::Seq<pyparse::Stmt*>& inner = runs_[statement->range.end].statements;
        stack.emplace_back(inner.begin(), inner.end());
      } else {
        visit(statement);
      }
    }
  }

  // Replaces every placeholder in `statements` (runs inside runs included)
  // and, when `deep`, in every statement list below them by its statements, in
  // place; new lists are made in `arena`. Walks with a work list of its own,
  // so deep trees cost no native stack.
  void expand(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena, bool deep = true) const;

 private:
  static constexpr std::uint32_t kRunMark = UINT32_MAX;  // no parsed text reaches this offset
  struct Run {
    const pyparse::Stmt* placeholder;
    pyparse::Seq<pyparse::Stmt*> statements;
  };

  bool registered(const pyparse::Stmt* statement) const {
    return statement->range.end < runs_.size() && runs_[statement->range.end].placeholder == statement;
  }
  bool holds_run(const pyparse::Seq<pyparse::Stmt*>& statements) const;
  pyparse::Seq<pyparse::Stmt*> flattened(const pyparse::Seq<pyparse::Stmt*>& statements,
                                         pyparse::Arena& arena) const;

  std::vector<Run> runs_;
  pyparse::InterruptPoll poll_{16};
};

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
