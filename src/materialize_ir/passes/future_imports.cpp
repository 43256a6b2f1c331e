#include "materialize_ir/passes/future_imports.h"

#include <cstdint>

#include "materialize_ir/passes/pyimport_markers.h"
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

// Reads a module's statements from its start, as Python will compile them
// once what moves has moved and what lowering removes is gone. Its one state:
// whether a docstring may still stand.
struct ModuleStart {
  enum class Role : std::uint8_t { kMoves, kGone, kDocstring, kFutureImport, kEnd };

  // The role of the next statement; kEnd where the module's start ended
  // before it (and every statement after it).
  Role next(Stmt* statement) {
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

  bool docstring_may_stand = true;
};

bool imports_annotations(const Stmt* future_import) {
  for (const Alias* alias : as<ImportFromStmt>(future_import)->names) {
    if (alias->name == "annotations") return true;
  }
  return false;
}

}  // namespace

bool is_docstring(const Stmt* statement) {
  if (statement->kind != StmtKind::Expr) return false;
  const Expr* value = as<ExprStmt>(statement)->value;
  return value->kind == ExprKind::Constant && as<ConstantExpr>(value)->value.kind == ConstantKind::Str;
}

bool defers_annotations(const Seq<Stmt*>& module_body) {
  ModuleStart start;
  for (Stmt* statement : module_body) {
    switch (start.next(statement)) {
      case ModuleStart::Role::kFutureImport:
        if (imports_annotations(statement)) return true;
        break;
      case ModuleStart::Role::kEnd:
        return false;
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
