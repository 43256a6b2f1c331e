// A child visitor (child_visitor.h) that walks the constructs which open a
// scope through code_parts.h, part by part in the order Python evaluates
// them: what a pass that follows scopes needs, the hooks that only walk
// what they are given, and the dispatch of a def, class, `type` alias,
// lambda and comprehension. A pass defines code_parts.h's open() and
// close(), may define any other hook again, and calls scope_statement() and
// scope_expression() from its statement() and expression() hooks.
#pragma once

#include <cstddef>

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"

namespace velmora {

template <class Pass>
class CodePartsWalk : public ChildVisitor<Pass> {
 public:
  // code_parts.h's visitor, but open() and close().
  void evaluate(pyparse::Expr*& slot) { this->walk(slot); }
  void annotation(pyparse::Expr*& slot, Runs) { this->walk(slot); }
  void type_param(pyparse::TypeParam&) {}
  void parameter(pyparse::Arg&) {}
  void body(pyparse::Seq<pyparse::Stmt*>& statements) { pass().suite(statements, true); }
  void named(pyparse::Text&) {}
  void iteration(pyparse::Comprehension& loop, bool first) {
    if (!first) this->walk(loop.iter);
    this->walk(loop.target);
  }
  void condition(pyparse::Expr*& slot) { this->walk(slot); }
  void iterations_end(std::size_t) {}

 protected:
  // A def, class or `type` alias, walked by its parts; false for another statement.
  bool scope_statement(pyparse::Stmt* node, bool deferred_annotations = false) {
    using namespace pyparse;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        function_def_parts(*as<FunctionDefStmt>(node), deferred_annotations, pass());
        return true;
      case StmtKind::ClassDef: class_def_parts(*as<ClassDefStmt>(node), pass()); return true;
      case StmtKind::TypeAlias: type_alias_parts(*as<TypeAliasStmt>(node), pass()); return true;
      default: return false;
    }
  }

  // A lambda or comprehension, walked by its parts; false for another expression.
  bool scope_expression(pyparse::Expr*& slot) {
    using namespace pyparse;
    switch (slot->kind) {
      case ExprKind::Lambda: lambda_parts(*as<LambdaExpr>(slot), pass()); return true;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        comprehension_parts(comprehension->generators, slot->kind == ExprKind::GeneratorExp, pass(),
                            [&] { this->walk(comprehension->elt); });
        return true;
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        comprehension_parts(comprehension->generators, false, pass(), [&] {
          this->walk(comprehension->key);
          this->walk(comprehension->value);
        });
        return true;
      }
      default: return false;
    }
  }

 private:
  Pass& pass() { return static_cast<Pass&>(*this); }
};

}  // namespace velmora
