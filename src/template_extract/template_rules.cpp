#include "template_extract/template_rules.h"

#include <charconv>
#include <string>

#include "binding/errors.h"
#include "template_extract/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::StmtKind;

std::string line_message(std::string_view head, std::uint64_t line, std::string_view tail) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, line);
  std::string text(head);
  text.append(digits, static_cast<std::size_t>(end - digits)).append(tail);
  return text;
}

bool is_docstring(const pyparse::Expr* value) {
  return value && value->kind == pyparse::ExprKind::Constant &&
         as<pyparse::ConstantExpr>(value)->value.kind == pyparse::ConstantKind::Str;
}

// Statements that leave the pyimport prefix open.
bool keeps_prefix(const pyparse::Stmt& s) {
  if (is_metadata_marker_statement(s)) return true;
  if (const pyparse::Expr* value = expression_statement_value(&s)) {
    std::string_view callee = bare_callee_name(value);
    return callee == marker::kComment || callee == marker::kBindExternal || is_docstring(value);
  }
  if (s.kind == StmtKind::ImportFrom) {
    const auto& from = *as<pyparse::ImportFromStmt>(&s);
    return from.module && *from.module == "__future__";
  }
  return false;
}

void elif_check_list(const pyparse::Seq<pyparse::Stmt*>& statements,
                     const SourceLineIndex& line_index) {
  for (const pyparse::Stmt* s : statements) elif_marker_check(*s, false, line_index);
}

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
    switch (s->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        pyimport_prefix_check(as<pyparse::FunctionDefStmt>(s)->body, line_index);
        break;
      case StmtKind::ClassDef:
        pyimport_prefix_check(as<pyparse::ClassDefStmt>(s)->body, line_index);
        break;
      case StmtKind::With:
        pyimport_prefix_check(as<pyparse::WithStmt>(s)->body, line_index);
        break;
      case StmtKind::If: {
        const auto& stmt = *as<pyparse::IfStmt>(s);
        pyimport_prefix_check(stmt.body, line_index);
        pyimport_prefix_check(stmt.orelse, line_index);
        break;
      }
      case StmtKind::Try: {
        const auto& stmt = *as<pyparse::TryStmt>(s);
        pyimport_prefix_check(stmt.body, line_index);
        pyimport_prefix_check(stmt.orelse, line_index);
        pyimport_prefix_check(stmt.finalbody, line_index);
        for (const pyparse::ExceptHandler* handler : stmt.handlers) {
          pyimport_prefix_check(handler->body, line_index);
        }
        break;
      }
      default:
        // Loops, async with, match and try* bodies are left to the author.
        break;
    }
  }
}

void elif_marker_check(const pyparse::Stmt& statement, bool in_elif_position,
                       const SourceLineIndex& line_index) {
  switch (statement.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      elif_check_list(as<pyparse::FunctionDefStmt>(&statement)->body, line_index);
      return;
    case StmtKind::ClassDef:
      elif_check_list(as<pyparse::ClassDefStmt>(&statement)->body, line_index);
      return;
    case StmtKind::With:
      elif_check_list(as<pyparse::WithStmt>(&statement)->body, line_index);
      return;
    case StmtKind::Try: {
      const auto& stmt = *as<pyparse::TryStmt>(&statement);
      elif_check_list(stmt.body, line_index);
      elif_check_list(stmt.orelse, line_index);
      elif_check_list(stmt.finalbody, line_index);
      for (const pyparse::ExceptHandler* handler : stmt.handlers) {
        elif_check_list(handler->body, line_index);
      }
      return;
    }
    case StmtKind::If: {
      const auto& stmt = *as<pyparse::IfStmt>(&statement);
      if (is_call_of(stmt.test, marker::kElif)) {
        if (!in_elif_position) {
          throw SchemaError(line_message("velmora_elif(...) at line ",
                                         source_line_index_line_of(line_index, statement.range.start),
                                         " is valid only in real elif position"));
        }
        for (const pyparse::Stmt* s : stmt.body) {
          if (!is_empty_equivalent(*s)) {
            throw SchemaError(line_message("velmora_elif marker body at line ",
                                           statement_start_line(*s, line_index),
                                           " must be empty-equivalent"));
          }
        }
      }
      elif_check_list(stmt.body, line_index);
      for (std::size_t i = 0; i < stmt.orelse.size(); ++i) {
        elif_marker_check(*stmt.orelse[i], i == 0, line_index);
      }
      return;
    }
    default:
      return;
  }
}

void template_rules_check(const pyparse::Module& module, std::string_view source) {
  const ExtractionContext context = source_line_index_build(source);
  pyimport_prefix_check(module.body, context.line_index);
  for (const pyparse::Stmt* s : module.body) elif_marker_check(*s, false, context.line_index);
}

}  // namespace velmora
