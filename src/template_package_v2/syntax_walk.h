// The path bookkeeping of the package scans over a syntax tree, and the
// descent into the expression kinds they treat alike.
//
// A walk derives from SyntaxWalk<Walk> and provides statement(s),
// expression(e) and parameter(arg), each called with `path_` holding the
// node's path. Every helper appends one path segment for the lifetime of the
// visit, so a visit formats its path without allocating. The statement walks
// and the Call, Name and Attribute steps stay with each scan: they differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_walk_state.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

template <class Walk>
class SyntaxWalk {
 protected:
  // Statement j of a list at "{path}{field}[j]", in order.
  void block(const pyparse::Seq<pyparse::Stmt*>& statements, std::string_view field) {
    for (std::size_t j = 0; j < statements.size(); ++j) {
      PathSegment segment(path_, field, j);
      self().statement(*statements[j]);
    }
  }

  // `expression`, when present, at "{path}{field}".
  void expression_at(const pyparse::Expr* expression, std::string_view field) {
    if (!expression) return;
    PathSegment segment(path_, field);
    self().expression(*expression);
  }

  // Element i at "{path}{field}[i]", in order.
  void expression_list_at(const pyparse::Seq<pyparse::Expr*>& expressions, std::string_view field) {
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      PathSegment segment(path_, field, i);
      self().expression(*expressions[i]);
    }
  }

  // The signature of a def or lambda whose path is `path_` + "/args". Defaults
  // of positional parameters are numbered across positional-only and ordinary
  // parameters, as in Python's single `defaults` list; keyword-only defaults
  // share their parameter's index.
  void arguments_at(const pyparse::Arguments* arguments) {
    if (!arguments) return;
    PathSegment segment(path_, "/args");
    std::size_t defaults = 0;
    auto positional = [&](const pyparse::Seq<pyparse::ParameterEntry>& entries, std::string_view field) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        parameter_at(entries[i].parameter, field, i);
        if (entries[i].default_value) {
          PathSegment at(path_, "/defaults", defaults++);
          self().expression(*entries[i].default_value);
        }
      }
    };
    positional(arguments->posonlyargs, "/posonlyargs");
    positional(arguments->args, "/args");
    if (arguments->vararg) {
      PathSegment at(path_, "/vararg");
      self().parameter(*arguments->vararg);
    }
    const auto& keyword_only = arguments->kwonlyargs;
    for (std::size_t i = 0; i < keyword_only.size(); ++i) {
      parameter_at(keyword_only[i].parameter, "/kwonlyargs", i);
      if (keyword_only[i].default_value) {
        PathSegment at(path_, "/kw_defaults", i);
        self().expression(*keyword_only[i].default_value);
      }
    }
    if (arguments->kwarg) {
      PathSegment at(path_, "/kwarg");
      self().parameter(*arguments->kwarg);
    }
  }

  // Comprehension clause i: target, iterable, then its conditions.
  void generators(const pyparse::Seq<pyparse::Comprehension>& clauses) {
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      PathSegment segment(path_, "/generators", i);
      expression_at(clauses[i].target, "/target");
      expression_at(clauses[i].iter, "/iter");
      expression_list_at(clauses[i].ifs, "/ifs");
    }
  }

  // Visits the children of the statement kinds both scans walk alike, in
  // field order: return, delete, the assignments, while, if, raise, try (its
  // handlers' names aside) and assert. Does nothing for any other kind: defs,
  // classes, for, with, imports and expression statements are each scan's
  // own, and the rest (async statements, match, except*, type aliases, global,
  // nonlocal, pass, break, continue) are not entered.
  void statement_children(const pyparse::Stmt& s) {
    using pyparse::as;
    using pyparse::StmtKind;
    switch (s.kind) {
      case StmtKind::Return:
        expression_at(as<pyparse::ReturnStmt>(&s)->value, "/value");
        return;
      case StmtKind::Delete:
        expression_list_at(as<pyparse::DeleteStmt>(&s)->targets, "/targets");
        return;
      case StmtKind::Assign: {
        const auto& assign = *as<pyparse::AssignStmt>(&s);
        expression_list_at(assign.targets, "/targets");
        expression_at(assign.value, "/value");
        return;
      }
      case StmtKind::AugAssign: {
        const auto& assign = *as<pyparse::AugAssignStmt>(&s);
        expression_at(assign.target, "/target");
        expression_at(assign.value, "/value");
        return;
      }
      case StmtKind::AnnAssign: {
        const auto& assign = *as<pyparse::AnnAssignStmt>(&s);
        expression_at(assign.target, "/target");
        expression_at(assign.annotation, "/annotation");
        expression_at(assign.value, "/value");
        return;
      }
      case StmtKind::While: {
        const auto& loop = *as<pyparse::WhileStmt>(&s);
        expression_at(loop.test, "/test");
        block(loop.body, "/body");
        block(loop.orelse, "/orelse");
        return;
      }
      case StmtKind::If: {
        const auto& branch = *as<pyparse::IfStmt>(&s);
        expression_at(branch.test, "/test");
        block(branch.body, "/body");
        block(branch.orelse, "/orelse");
        return;
      }
      case StmtKind::Raise: {
        const auto& raise = *as<pyparse::RaiseStmt>(&s);
        expression_at(raise.exc, "/exc");
        expression_at(raise.cause, "/cause");
        return;
      }
      case StmtKind::Try: {
        const auto& t = *as<pyparse::TryStmt>(&s);
        block(t.body, "/body");
        for (std::size_t i = 0; i < t.handlers.size(); ++i) {
          PathSegment segment(path_, "/handlers", i);
          expression_at(t.handlers[i]->type, "/type");
          block(t.handlers[i]->body, "/body");
        }
        block(t.orelse, "/orelse");
        block(t.finalbody, "/finalbody");
        return;
      }
      case StmtKind::Assert: {
        const auto& assertion = *as<pyparse::AssertStmt>(&s);
        expression_at(assertion.test, "/test");
        expression_at(assertion.msg, "/msg");
        return;
      }
      default:
        return;
    }
  }

  // A for statement's target, iterable, body and else block.
  void for_children(const pyparse::ForStmt& loop) {
    expression_at(loop.target, "/target");
    expression_at(loop.iter, "/iter");
    block(loop.body, "/body");
    block(loop.orelse, "/orelse");
  }

  // A with statement's items (context expression, then as-target) and body.
  void with_children(const pyparse::WithStmt& with) {
    for (std::size_t i = 0; i < with.items.size(); ++i) {
      PathSegment segment(path_, "/items", i);
      expression_at(with.items[i].context_expr, "/context_expr");
      expression_at(with.items[i].optional_vars, "/optional_vars");
    }
    block(with.body, "/body");
  }

  // Visits the children of every expression kind except Call, Name and
  // Attribute, in field order; false for those three, which the walk handles.
  bool expression_children(const pyparse::Expr& e) {
    using pyparse::as;
    using pyparse::ExprKind;
    switch (e.kind) {
      case ExprKind::BoolOp:
        expression_list_at(as<pyparse::BoolOpExpr>(&e)->values, "/values");
        return true;
      case ExprKind::NamedExpr: {
        const auto& named = *as<pyparse::NamedExprExpr>(&e);
        expression_at(named.target, "/target");
        expression_at(named.value, "/value");
        return true;
      }
      case ExprKind::BinOp: {
        const auto& op = *as<pyparse::BinOpExpr>(&e);
        expression_at(op.left, "/left");
        expression_at(op.right, "/right");
        return true;
      }
      case ExprKind::UnaryOp:
        expression_at(as<pyparse::UnaryOpExpr>(&e)->operand, "/operand");
        return true;
      case ExprKind::Lambda: {
        const auto& lambda = *as<pyparse::LambdaExpr>(&e);
        arguments_at(lambda.args);
        expression_at(lambda.body, "/body");
        return true;
      }
      case ExprKind::IfExp: {
        const auto& choice = *as<pyparse::IfExpExpr>(&e);
        expression_at(choice.test, "/test");
        expression_at(choice.body, "/body");
        expression_at(choice.orelse, "/orelse");
        return true;
      }
      case ExprKind::Dict: {
        // A ** entry has no key but keeps its slot number.
        const auto& dict = *as<pyparse::DictExpr>(&e);
        for (std::size_t i = 0; i < dict.keys.size(); ++i) {
          if (!dict.keys[i]) continue;
          PathSegment segment(path_, "/keys", i);
          self().expression(*dict.keys[i]);
        }
        expression_list_at(dict.values, "/values");
        return true;
      }
      case ExprKind::Set:
        expression_list_at(as<pyparse::SetExpr>(&e)->elts, "/elts");
        return true;
      case ExprKind::List:
      case ExprKind::Tuple:
        expression_list_at(as<pyparse::SequenceExpr>(&e)->elts, "/elts");
        return true;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        const auto& comp = *as<pyparse::ComprehensionExpr>(&e);
        expression_at(comp.elt, "/elt");
        generators(comp.generators);
        return true;
      }
      case ExprKind::DictComp: {
        const auto& comp = *as<pyparse::DictCompExpr>(&e);
        expression_at(comp.key, "/key");
        expression_at(comp.value, "/value");
        generators(comp.generators);
        return true;
      }
      case ExprKind::Await:
      case ExprKind::YieldFrom:
        expression_at(as<pyparse::AwaitExpr>(&e)->value, "/value");
        return true;
      case ExprKind::Yield:
        expression_at(as<pyparse::YieldExpr>(&e)->value, "/value");
        return true;
      case ExprKind::Compare: {
        const auto& compare = *as<pyparse::CompareExpr>(&e);
        expression_at(compare.left, "/left");
        expression_list_at(compare.comparators, "/comparators");
        return true;
      }
      case ExprKind::FormattedValue: {
        const auto& value = *as<pyparse::FormattedValueExpr>(&e);
        expression_at(value.value, "/value");
        expression_at(value.format_spec, "/format_spec");
        return true;
      }
      case ExprKind::JoinedStr:
        expression_list_at(as<pyparse::JoinedStrExpr>(&e)->values, "/values");
        return true;
      case ExprKind::Subscript: {
        const auto& subscript = *as<pyparse::SubscriptExpr>(&e);
        expression_at(subscript.value, "/value");
        expression_at(subscript.slice, "/slice");
        return true;
      }
      case ExprKind::Starred:
        expression_at(as<pyparse::StarredExpr>(&e)->value, "/value");
        return true;
      case ExprKind::Slice: {
        const auto& slice = *as<pyparse::SliceExpr>(&e);
        expression_at(slice.lower, "/lower");
        expression_at(slice.upper, "/upper");
        expression_at(slice.step, "/step");
        return true;
      }
      case ExprKind::Constant:
        return true;
      case ExprKind::Call:
      case ExprKind::Attribute:
      case ExprKind::Name:
        return false;
    }
    return true;
  }

  std::string path_;

 private:
  void parameter_at(const pyparse::Arg* parameter, std::string_view field, std::size_t index) {
    PathSegment segment(path_, field, index);
    self().parameter(*parameter);
  }
  Walk& self() { return static_cast<Walk&>(*this); }
};

}  // namespace velmora
