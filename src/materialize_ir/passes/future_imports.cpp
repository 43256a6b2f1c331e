#include "materialize_ir/passes/future_imports.h"

#include <cstdint>
#include <vector>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

bool lowers_to_nothing(Stmt* statement) {
  const CallExpr* call = statement_call(statement);
  return call && callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport});
}

// What moves after the future imports: a managed import, as its marker or
// lowered (from this template or a spliced source), and the marker
// statements that lowering keeps (a bound external's statement is gone by
// then).
bool moves_after_future_imports(Stmt* statement) {
  if (pyimport_call(statement) || is_managed_import(statement)) return true;
  const CallExpr* call = statement_call(statement);
  return call && callee_is_one_of(call, {marker::kComment, marker::kKeep, marker::kBindExternal});
}

bool is_future_import(const Stmt* statement) {
  if (statement->kind != StmtKind::ImportFrom) return false;
  const auto* import = as<ImportFromStmt>(statement);
  return import->level.value_or(0) == 0 && import->module && *import->module == "__future__";
}

}  // namespace

ModuleStart::Role ModuleStart::next(Stmt* statement) {
  if (moves_after_future_imports(statement)) return Role::kMoves;
  if (lowers_to_nothing(statement)) return Role::kGone;
  if (docstring_may_stand && is_docstring(statement)) {
    docstring_may_stand = false;
    return Role::kDocstring;
  }
  if (!is_future_import(statement)) return Role::kEnd;
  docstring_may_stand = false;
  return Role::kFutureImport;
}

bool imports_annotations(const Stmt* future_import) {
  for (const Alias* alias : as<ImportFromStmt>(future_import)->names) {
    if (alias->name == "annotations") return true;
  }
  return false;
}

bool is_docstring(const Stmt* statement) {
  if (statement->kind != StmtKind::Expr) return false;
  const Expr* value = as<ExprStmt>(statement)->value;
  return value->kind == ExprKind::Constant && as<ConstantExpr>(value)->value.kind == ConstantKind::Str;
}

bool defers_annotations(const Seq<Stmt*>& module_body, LoweredRuns* runs) {
  // What reading a run from a state came to (a run's note): not read yet,
  // the module's start ended, a future import of annotations found, or read
  // to its end, leaving either state.
  enum Note : std::uint8_t { kUnread, kEnded, kDefers, kReadThroughDocstringOpen, kReadThroughDocstringClosed };
  // Default blocks and runs stand for statements of this list: their lists
  // are read in place, with a stack rather than recursion, as deep as they
  // nest.
  struct Cursor {
    Stmt* const* next;
    Stmt* const* end;
    const Stmt* run;  // the placeholder whose statements these are, or null
    bool entered_with_docstring_open;
    bool default_body;  // where a suite's filler is dropped with the block
  };
  std::vector<Cursor> stack{{module_body.begin(), module_body.end(), nullptr, true, false}};
  ModuleStart start;
  // Every run still open ends as the reading does.
  auto conclude = [&](bool defers) {
    const Note note = defers ? kDefers : kEnded;
    for (const Cursor& cursor : stack) {
      if (cursor.run) runs->module_start_note(cursor.run, cursor.entered_with_docstring_open) = note;
    }
    return defers;
  };
  // Managed imports before the future imports are read past: a module may
  // start with hundreds of thousands of them.
  InterruptPoll poll(kRowsPerInterruptCheck);
  while (!stack.empty()) {
    poll.step();
    Cursor& top = stack.back();
    if (top.next == top.end) {
      if (top.run) {
        runs->module_start_note(top.run, top.entered_with_docstring_open) =
            start.docstring_may_stand ? kReadThroughDocstringOpen : kReadThroughDocstringClosed;
      }
      stack.pop_back();
      continue;
    }
    Stmt* statement = *top.next++;
    const bool default_body = top.default_body;
    if (runs && runs->is_run(statement)) {
      switch (runs->module_start_note(statement, start.docstring_may_stand)) {
        case kUnread: {
          const Seq<Stmt*>& inner = runs->run_statements(statement);
          stack.push_back(Cursor{inner.begin(), inner.end(), statement, start.docstring_may_stand, false});
          continue;
        }
        case kEnded:
          return conclude(false);
        case kDefers:
          return conclude(true);
        case kReadThroughDocstringOpen:
          start.docstring_may_stand = true;
          continue;
        default:
          start.docstring_may_stand = false;
          continue;
      }
    }
    if (is_fallback_block(statement)) {
      const Seq<Stmt*>& inner = as<WithStmt>(statement)->body;
      stack.push_back(Cursor{inner.begin(), inner.end(), nullptr, false, true});
      continue;
    }
    if (default_body && is_suite_filler(statement)) continue;
    switch (start.next(statement)) {
      case ModuleStart::Role::kFutureImport:
        if (imports_annotations(statement)) return conclude(true);
        break;
      case ModuleStart::Role::kEnd:
        return conclude(false);
      default:
        break;
    }
  }
  return false;
}

void move_after_future_imports(Seq<Stmt*>& module_body, Arena& arena) {
  std::size_t end = 0;  // just past the last leading future import
  bool moves = false;
  bool seen_moving = false;
  ModuleStart start;
  for (std::size_t i = 0; i < module_body.size(); ++i) {
    const ModuleStart::Role role = start.next(module_body[i]);
    if (role == ModuleStart::Role::kEnd) break;
    if (role == ModuleStart::Role::kMoves) seen_moving = true;
    if (role == ModuleStart::Role::kFutureImport) {
      end = i + 1;
      moves = seen_moving;
    }
  }
  if (!moves) return;
  // A new list: the old one's storage may be another list's too.
  Seq<Stmt*> moved;
  moved.reserve(arena, module_body.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (!moves_after_future_imports(module_body[i])) moved.push_back(arena, module_body[i]);
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (moves_after_future_imports(module_body[i])) moved.push_back(arena, module_body[i]);
  }
  for (std::size_t i = end; i < module_body.size(); ++i) moved.push_back(arena, module_body[i]);
  module_body = moved;
}

}  // namespace velmora
