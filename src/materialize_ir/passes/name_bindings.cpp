#include "materialize_ir/passes/name_bindings.h"

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

namespace {

class NameBindings : public ChildVisitor<NameBindings> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  NameBindings(const LoweredRuns* runs, std::string_view name) : runs_(runs), name_(name) {}

  bool found() const { return found_; }

 private:
  friend class ChildVisitor<NameBindings>;

  void binds(std::string_view name) { found_ = found_ || name == name_; }
  void binds(const OptText& name) {
    if (name) binds(*name);
  }
  void binds(const Seq<TypeParam*>& params) {
    for (const TypeParam* param : params) binds(param->name);
  }

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    if (found_) return;
    if (!runs_) {
      for (Stmt* statement : list) walk(statement);
      return;
    }
    runs_->for_each_statement(list, [this](Stmt* statement) { walk(statement); });
  }

  void statement(Stmt* node) {
    if (found_) return;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        binds(as<FunctionDefStmt>(node)->name);
        binds(as<FunctionDefStmt>(node)->type_params);
        break;
      case StmtKind::ClassDef:
        binds(as<ClassDefStmt>(node)->name);
        binds(as<ClassDefStmt>(node)->type_params);
        break;
      case StmtKind::TypeAlias: binds(as<TypeAliasStmt>(node)->type_params); break;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (const ExceptHandler* handler : as<TryStmt>(node)->handlers) binds(handler->name);
        break;
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          binds(alias->asname ? *alias->asname : alias->name.substr(0, alias->name.find('.')));
        }
        break;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) binds(alias->asname ? *alias->asname : alias->name);
        break;
      default: break;
    }
    statement_children(node);
  }

  void expression(Expr*& slot) {
    if (found_) return;
    if (slot->kind == ExprKind::Name && as<NameExpr>(slot)->ctx != ExprContext::Load) binds(as<NameExpr>(slot)->id);
    expression_children(slot);
  }

  void parameter(Arg& parameter) {
    binds(parameter.arg);
    walk_optional(parameter.annotation);
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) { binds(name); });
  }

  const LoweredRuns* runs_;
  std::string_view name_;
  bool found_ = false;
};

}  // namespace

bool binds_anywhere(Seq<Stmt*>& statements, const LoweredRuns* runs, std::string_view name) {
  NameBindings search(runs, name);
  search.walk_statements(statements);
  return search.found();
}

}  // namespace velmora
