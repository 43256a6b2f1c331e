#include "materialize_ir/passes/future_imports.h"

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

bool is_future_import(const Stmt* statement) {
  if (statement->kind != StmtKind::ImportFrom) return false;
  const auto* import = as<ImportFromStmt>(statement);
  return import->level.value_or(0) == 0 && import->module && *import->module == "__future__";
}

}  // namespace

bool is_docstring(const Stmt* statement) {
  if (statement->kind != StmtKind::Expr) return false;
  const Expr* value = as<ExprStmt>(statement)->value;
  return value->kind == ExprKind::Constant && as<ConstantExpr>(value)->value.kind == ConstantKind::Str;
}

bool defers_annotations(const Seq<Stmt*>& module_body) {
  bool docstring_may_stand = true;
  for (Stmt* statement : module_body) {
    if (pyimport_call(statement) || lowers_to_nothing(statement)) continue;
    if (docstring_may_stand && is_docstring(statement)) {
      docstring_may_stand = false;
      continue;
    }
    if (!is_future_import(statement)) return false;
    docstring_may_stand = false;
    for (const Alias* alias : as<ImportFromStmt>(statement)->names) {
      if (alias->name == "annotations") return true;
    }
  }
  return false;
}

void move_markers_after_future_imports(Seq<Stmt*>& module_body, Arena& arena) {
  std::size_t end = 0;  // just past the last leading future import
  bool marker_seen = false;
  bool moves = false;
  bool docstring_may_stand = true;
  for (std::size_t i = 0; i < module_body.size(); ++i) {
    Stmt* statement = module_body[i];
    if (pyimport_call(statement)) {
      marker_seen = true;
    } else if (is_future_import(statement)) {
      end = i + 1;
      moves = marker_seen;
      docstring_may_stand = false;
    } else if (docstring_may_stand && is_docstring(statement)) {
      docstring_may_stand = false;
    } else if (!lowers_to_nothing(statement)) {
      break;
    }
  }
  if (!moves) return;
  // A new list: the old one's storage may be another list's too.
  Seq<Stmt*> moved;
  moved.reserve(arena, module_body.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (!pyimport_call(module_body[i])) moved.push_back(arena, module_body[i]);
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (pyimport_call(module_body[i])) moved.push_back(arena, module_body[i]);
  }
  for (std::size_t i = end; i < module_body.size(); ++i) moved.push_back(arena, module_body[i]);
  module_body = moved;
}

}  // namespace velmora
