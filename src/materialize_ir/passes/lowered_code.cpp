/*
 * LoweredRuns keeps spliced statement lists as runs. make_run registers a list and returns a Pass
 * placeholder whose byte range holds kRunMark and the run's index, and is_run checks both values,
 * so a copied placeholder can be told apart from the original. Readers such as first_statement,
 * walk and first_managed_import look through runs without inlining them. expand then replaces the
 * placeholders by their statements in place, noting each inlined statement's origin. copy expands
 * before it clones, then carries statement and expression origins over to the clone. Runs are only
 * ever appended, so stored indices stay valid.
 */
#include "materialize_ir/passes/lowered_code.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "binding/errors.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

Stmt* LoweredRuns::make_run(Arena& arena, const Seq<Stmt*>& statements, const SourceLineIndex* origin) {
  // The index lives in range.end, and kRunMark marks placeholders, so every index must stay below
  // UINT32_MAX.
  if (runs_.size() >= kRunMark) throw std::bad_alloc();
  poll_.step();
  auto* placeholder = arena.make<SimpleStmt>();
  placeholder->kind = StmtKind::Pass;
  placeholder->range = ByteRange{kRunMark, static_cast<std::uint32_t>(runs_.size())};
  Stmt* first = statements.empty() ? nullptr : statements[0];
  const SourceLineIndex* first_origin = origin;
  // A run at the front of the list passes on its own cached first statement, which is never a run.
  // A chain of runs at the front therefore costs one lookup, both here and later in
  // first_statement.
  if (first && is_run(first)) {
    const Run& inner = runs_[first->range.end];
    first = inner.first;
    first_origin = inner.first_origin;
  }
  runs_.push_back(Run{placeholder, statements, origin, first, first_origin});
  return placeholder;
}

Seq<Stmt*> LoweredRuns::copy(Seq<Stmt*>& statements, Arena& statements_arena, Arena& arena) {
  // Expansion comes first, because a cloned placeholder would carry the mark without being
  // registered, and holds_run refuses such a statement.
  expand(statements, statements_arena);
  Seq<Stmt*> copied = clone_stmt_list(statements, arena);
  copy_origins(statements, copied);
  return copied;
}

Stmt* LoweredRuns::first_statement(const Seq<Stmt*>& statements, const SourceLineIndex** run_origin) const {
  if (statements.empty()) return nullptr;
  Stmt* first = statements[0];
  if (!is_run(first)) return first;
  const Run& run = runs_[first->range.end];
  // For a statement of the list itself, run_origin is left untouched, so the caller's default
  // stands.
  if (run_origin) *run_origin = run.first_origin;
  return run.first;
}

bool LoweredRuns::holds_run(const Seq<Stmt*>& statements) const {
  for (const Stmt* statement : statements) {
    if (statement->range.start == kRunMark) {
      // A copy of a placeholder would have lost its run.
      if (!registered(statement)) throw InternalFault("a spliced statement run was copied before expansion");
      return true;
    }
  }
  return false;
}

Seq<Stmt*> LoweredRuns::flattened(const Seq<Stmt*>& statements, Arena& arena, Origins origins) {
  std::size_t count = 0;
  // A first pass counts the statements, so the result is reserved once and filled by index with no
  // growth.
  for_each_statement(statements, [&](Stmt*) { ++count; });
  Seq<Stmt*> result;
  result.reserve(arena, count);
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);  // a run may stand for a million statements
  walk(statements, [&](Stmt* statement, const Run* run) {
    poll.step();
    result.items[result.count++] = statement;
    // Only statements that came out of a run get a note; those of the list itself fall back to the
    // caller's origin in origin_of.
    if (run && origins == Origins::kNote) origins_.note(statement, run->origin);
  });
  return result;
}

void LoweredRuns::expand(Seq<Stmt*>& statements, Arena& arena, bool deep, Origins origins) {
  if (runs_.empty()) return;
  if (!deep) {
    // In shallow mode, only this list is flattened, and the lists in its statements' suites keep
    // their placeholders.
    if (holds_run(statements)) statements = flattened(statements, arena, origins);
    return;
  }
  // Every statement of the tree is looked at: a large tree asks as it goes.
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  std::vector<Seq<Stmt*>*> pending{&statements};
  while (!pending.empty()) {
    Seq<Stmt*>& list = *pending.back();
    pending.pop_back();
    // Flattening before reading the suites means the suites of inlined statements are queued too,
    // so a run inside a spliced def is also expanded.
    if (holds_run(list)) list = flattened(list, arena, origins);
    for (Stmt* statement : list) {
      poll.step();
      for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.push_back(&suite); });
    }
  }
}

bool is_elif_production(const Stmt* statement) {
  return statement->kind == StmtKind::FunctionDef && as<FunctionDefStmt>(statement)->name == marker::kElif;
}

const Stmt* LoweredRuns::first_managed_import(const Seq<Stmt*>& statements, bool into_clauses) {
  // A work list of the lists still to read, each with the run it belongs to
  // (none for a block's suite), so that a run is known once its list is.
  struct Cursor {
    const Seq<Stmt*>* list;
    std::size_t next;
    Run* run;
  };
  std::vector<Cursor> stack{{&statements, 0, nullptr}};
  // Every run on the stack whose answer is still open holds this marker at its level, so each one
  // records it before the search returns.
  auto found = [&](const Stmt* marker) {
    for (const Cursor& cursor : stack) {
      if (cursor.run && !cursor.run->managed_import_known) {
        cursor.run->managed_import_known = true;
        cursor.run->managed_import = marker;
      }
    }
    return marker;
  };
  pyparse::InterruptPoll poll(pyparse::kRowsPerInterruptCheck);
  std::vector<Seq<Stmt*>*> suites;
  while (!stack.empty()) {
    Cursor& top = stack.back();
    if (top.next == top.list->size()) {
      // A run read to its end without finding a marker is known to hold none, and its
      // managed_import stays null.
      if (top.run) top.run->managed_import_known = true;  // none
      stack.pop_back();
      continue;
    }
    poll.step();
    Stmt* statement = (*top.list)[top.next++];
    if (is_run(statement)) {
      Run& inner = runs_[statement->range.end];
      if (!into_clauses) {
        // A run's answer counts clauses: read its statements apart.
        stack.push_back(Cursor{&inner.statements, 0, nullptr});
        continue;
      }
      // A cached answer is reused. An unknown one is read with its run on the cursor, so the
      // result is recorded on the way.
      if (!inner.managed_import_known) {
        stack.push_back(Cursor{&inner.statements, 0, &inner});
      } else if (inner.managed_import) {
        return found(inner.managed_import);
      }
      continue;
    }
    if (pyimport_call(statement)) return found(statement);
    const bool clause = into_clauses && is_elif_production(statement);
    // Defs and classes open scopes of their own, so their markers do not belong to this level. An
    // elif-clause def is entered only when into_clauses is set.
    if ((statement->kind == StmtKind::FunctionDef || statement->kind == StmtKind::AsyncFunctionDef ||
         statement->kind == StmtKind::ClassDef) &&
        !clause) {
      continue;
    }
    // A block's suites, first to last: pushed last to first.
    suites.clear();
    for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { suites.push_back(&suite); });
    for (auto suite = suites.rbegin(); suite != suites.rend(); ++suite) stack.push_back(Cursor{*suite, 0, nullptr});
  }
  return nullptr;
}

const SourceLineIndex* LoweredRuns::origin_of(const Stmt* statement, const SourceLineIndex* otherwise) const {
  const std::optional<const void*> noted = origins_.find(statement);
  return noted ? static_cast<const SourceLineIndex*>(*noted) : otherwise;
}

void LoweredRuns::copy_origins(const Seq<Stmt*>& original, const Seq<Stmt*>& copy) {
  // Expression origins are carried over whenever any are listed, even when no statement origin was
  // noted.
  const bool copies = !expressions_.empty();
  if (origins_.empty() && !copies) return;
  using Lists = std::pair<const Seq<Stmt*>*, const Seq<Stmt*>*>;
  std::vector<Lists> pending{{&original, &copy}};
  std::vector<Seq<Stmt*>*> original_suites;
  // Noted once the walk is done: they are of new statements, which it does not look up.
  std::vector<std::pair<const Stmt*, const void*>> notes;
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Indexes pair each original with its copy; this holds because copy() builds the copy by
    // cloning the original.
    for (std::size_t i = 0; i < from->size(); ++i) {
      Stmt* source = (*from)[i];
      Stmt* copied = (*to)[i];
      if (const std::optional<const void*> noted = origins_.find(source)) notes.emplace_back(copied, *noted);
      if (copies) expressions_.note_copy(*source, *copied);
      original_suites.clear();
      for_each_suite(source, [&](Seq<Stmt*>& suite, bool) { original_suites.push_back(&suite); });
      if (original_suites.empty()) continue;
      std::size_t k = 0;  // the copy has the same suites
      // Suites are paired in the order for_each_suite yields them, the k-th original suite with
      // the k-th suite of the copy.
      for_each_suite(copied, [&](Seq<Stmt*>& suite, bool) { pending.emplace_back(original_suites[k++], &suite); });
    }
  }
  for (const auto& [statement, origin] : notes) origins_.note(statement, origin);
}

}  // namespace velmora
