#include "materialize_ir/passes/lowered_code.h"

#include <utility>

#include "binding/errors.h"
#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

Stmt* LoweredRuns::make_run(Arena& arena, const Seq<Stmt*>& statements) {
  if (runs_.size() >= kRunMark) throw std::bad_alloc();
  poll_.step();
  auto* placeholder = arena.make<SimpleStmt>();
  placeholder->kind = StmtKind::Pass;
  placeholder->range = ByteRange{kRunMark, static_cast<std::uint32_t>(runs_.size())};
  runs_.push_back(Run{placeholder, statements});
  return placeholder;
}

Stmt* LoweredRuns::first_statement(const Seq<Stmt*>& statements) const {
  Stmt* first = statements.empty() ? nullptr : statements[0];
  while (first && is_run(first)) first = runs_[first->range.end].statements[0];  // runs are never empty
  return first;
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

Seq<Stmt*> LoweredRuns::flattened(const Seq<Stmt*>& statements, Arena& arena) const {
  std::size_t count = 0;
  for_each_statement(statements, [&](Stmt*) { ++count; });
  Seq<Stmt*> result;
  result.reserve(arena, count);
  for_each_statement(statements, [&](Stmt* statement) { result.items[result.count++] = statement; });
  return result;
}

void LoweredRuns::expand(Seq<Stmt*>& statements, Arena& arena, bool deep) const {
  if (runs_.empty()) return;
  if (!deep) {
    if (holds_run(statements)) statements = flattened(statements, arena);
    return;
  }
  std::vector<Seq<Stmt*>*> pending{&statements};
  while (!pending.empty()) {
    Seq<Stmt*>& list = *pending.back();
    pending.pop_back();
    if (holds_run(list)) list = flattened(list, arena);
    for (Stmt* statement : list) for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.push_back(&suite); });
  }
}

}  // namespace velmora
