/*
 * Enforces the two template placement rules by walking parsed statement lists recursively and
 * throwing SchemaError at the first break, with the offending source line in the message. Both
 * rules descend through if branches and through the bodies that `for_each_checked_body` hands out,
 * so loops and other compound statements are not entered. `template_rules_check` builds one line
 * index from the source and runs the pyimport pass over the whole module before the elif pass
 * starts.
 */
#include "template_extract/template_rules.h"

#include <string>

#include "binding/errors.h"
#include "template_extract/decimal_text.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::StmtKind;

std::string line_message(std::string_view head, std::uint64_t line, std::string_view tail) {
  std::string text(head);
  append_decimal(text, line);
  text.append(tail);
  return text;
}

bool is_docstring(const pyparse::Expr* value) {
  return value && value->kind == pyparse::ExprKind::Constant &&
         as<pyparse::ConstantExpr>(value)->value.kind == pyparse::ConstantKind::Str;
}

// Statements that leave the pyimport prefix open.
bool keeps_prefix(const pyparse::Stmt& s) {
  // Metadata markers, comment and bind-external calls, docstrings and `from __future__` imports
  // leave the prefix open; every other statement closes it.
  if (is_metadata_marker_statement(s)) return true;
  if (const pyparse::Expr* value = expression_statement_value(&s)) {
    std::string_view callee = bare_callee_name(value);
    return callee == marker::kComment || callee == marker::kBindExternal || is_docstring(value);
  }
  if (s.kind == StmtKind::ImportFrom) {
    const auto& from = *as<pyparse::ImportFromStmt>(&s);
    // A relative import such as `from . import x` has no module, so it closes the prefix.
    return from.module && *from.module == "__future__";
  }
  return false;
}

void elif_check_list(const pyparse::Seq<pyparse::Stmt*>& statements,
                     const SourceLineIndex& line_index) {
  for (const pyparse::Stmt* s : statements) elif_marker_check(*s, false, line_index);
}

// Hands `visit` the bodies of a def, class, with or try statement, in the
// order both rules check them; any other statement has none that they check
// (loops, async with, match and try* bodies are left to the author).
template <typename Visit>
void for_each_checked_body(const pyparse::Stmt& s, Visit&& visit) {
  // If statements get no case here: each rule walks an if's branches itself, since the elif rule
  // must know which statement opens the else branch.
  switch (s.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      visit(as<pyparse::FunctionDefStmt>(&s)->body);
      return;
    case StmtKind::ClassDef:
      visit(as<pyparse::ClassDefStmt>(&s)->body);
      return;
    case StmtKind::With:
      visit(as<pyparse::WithStmt>(&s)->body);
      return;
    case StmtKind::Try: {
      const auto& stmt = *as<pyparse::TryStmt>(&s);
      visit(stmt.body);
      visit(stmt.orelse);
      visit(stmt.finalbody);
      for (const pyparse::ExceptHandler* handler : stmt.handlers) visit(handler->body);
      return;
    }
    default:
      return;
  }
}

// A body statement allowed under an elif marker: `pass` or a comment-marker call.
bool is_empty_equivalent(const pyparse::Stmt& s) {
  return s.kind == StmtKind::Pass || is_call_of(expression_statement_value(&s), marker::kComment);
}

}  // namespace

bool is_metadata_marker_statement(const pyparse::Stmt& statement) {
  std::string_view callee = bare_callee_name(expression_statement_value(&statement));
  return callee == marker::kPyimport || callee == marker::kExport || callee == marker::kImport ||
         callee == marker::kKeep;
}

void pyimport_prefix_check(const pyparse::Seq<pyparse::Stmt*>& statements,
                           const SourceLineIndex& line_index) {
  walk_step();
  // Each statement list starts with its own open prefix, so a pyimport first in a def body passes
  // even when code above the def has closed the outer prefix.
  bool in_prefix = true;
  for (const pyparse::Stmt* s : statements) {
    if (is_call_of(expression_statement_value(s), marker::kPyimport)) {
      if (!in_prefix) {
        throw SchemaError(line_message("velmora_pyimport(...) at line ",
                                       statement_start_line(*s, line_index),
                                       " must appear in the contiguous top-of-Velmora-scope prefix"));
      }
    } else if (!keeps_prefix(*s)) {
      in_prefix = false;
    }
    // An if statement does not end the prefix by itself being an if: `keeps_prefix` has already
    // judged it, and here only its two branches are checked, each as a fresh list.
    if (s->kind == StmtKind::If) {
      const auto& stmt = *as<pyparse::IfStmt>(s);
      pyimport_prefix_check(stmt.body, line_index);
      pyimport_prefix_check(stmt.orelse, line_index);
    } else {
      for_each_checked_body(*s, [&](const pyparse::Seq<pyparse::Stmt*>& nested) {
        pyimport_prefix_check(nested, line_index);
      });
    }
  }
}

void elif_marker_check(const pyparse::Stmt& statement, bool in_elif_position,
                       const SourceLineIndex& line_index) {
  walk_step();
  // A non-if statement cannot be a marker; only its nested lists are checked, and none of them is
  // in elif position.
  if (statement.kind != StmtKind::If) {
    for_each_checked_body(statement, [&](const pyparse::Seq<pyparse::Stmt*>& nested) {
      elif_check_list(nested, line_index);
    });
    return;
  }
  const auto& stmt = *as<pyparse::IfStmt>(&statement);
  // Only a test that is itself a call of the marker counts; a marker nested inside a larger test
  // expression is not matched here.
  if (is_call_of(stmt.test, marker::kElif)) {
    // `if velmora_elif(x):` at module level, or first inside a def body, throws because nothing
    // put it in an else branch.
    if (!in_elif_position) {
      throw SchemaError(line_message("velmora_elif(...) at line ",
                                     source_line_index_line_of(line_index, statement.range.start),
                                     " is valid only in real elif position"));
    }
    // For "elif velmora_elif(x):\n    y = 1\n", `y = 1` is neither pass nor a comment marker, so
    // it throws with its own line.
    for (const pyparse::Stmt* s : stmt.body) {
      if (!is_empty_equivalent(*s)) {
        throw SchemaError(line_message("velmora_elif marker body at line ",
                                       statement_start_line(*s, line_index),
                                       " must be empty-equivalent"));
      }
    }
  }
  elif_check_list(stmt.body, line_index);
  // Only `orelse[0]` is checked in elif position; any later statement of the else branch is
  // checked with false.
  for (std::size_t i = 0; i < stmt.orelse.size(); ++i) {
    elif_marker_check(*stmt.orelse[i], i == 0, line_index);
  }
}

void template_rules_check(const pyparse::Module& module, std::string_view source) {
  // The index is built once and shared by both passes, since either may need to turn an offset
  // into a line.
  const SourceLineIndex line_index = source_line_index_build(source);
  pyimport_prefix_check(module.body, line_index);
  // Reached only when the whole pyimport pass has finished without throwing, so a source breaking
  // both rules reports the pyimport error.
  for (const pyparse::Stmt* s : module.body) elif_marker_check(*s, false, line_index);
}

}  // namespace velmora
