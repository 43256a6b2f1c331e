#include "materialize_ir/passes/template_names.h"


#include "materialize_ir/passes/child_visitor.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

class TemplateNames : public ChildVisitor<TemplateNames> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  TemplateNames(const LoweredRuns* runs, std::unordered_set<std::string_view>& names) : runs_(runs), names_(names) {}

 private:
  friend class ChildVisitor<TemplateNames>;

  void add(std::string_view name) {
    if (could_be_alias(name)) names_.insert(name);
    std::string_view stem;
    if (strip_suffix(name, marker::kArgSuffix, stem) && could_be_alias(stem)) names_.insert(stem);
  }
  void add(const OptText& name) {
    if (name) add(*name);
  }
  void add(const Seq<TypeParam*>& params) {
    for (const TypeParam* param : params) add(param->name);
  }

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    if (!runs_) {
      for (Stmt* statement : list) walk(statement);
      return;
    }
    runs_->for_each_statement(list, [this](Stmt* statement) { walk(statement); });
  }

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        add(as<FunctionDefStmt>(node)->name);
        add(as<FunctionDefStmt>(node)->type_params);
        break;
      case StmtKind::ClassDef:
        add(as<ClassDefStmt>(node)->name);
        add(as<ClassDefStmt>(node)->type_params);
        break;
      case StmtKind::TypeAlias: add(as<TypeAliasStmt>(node)->type_params); break;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (const ExceptHandler* handler : as<TryStmt>(node)->handlers) add(handler->name);
        break;
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          add(alias->asname ? *alias->asname : alias->name.substr(0, alias->name.find('.')));
        }
        break;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) add(alias->asname ? *alias->asname : alias->name);
        break;
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        for (Text name : as<GlobalStmt>(node)->names) add(name);
        break;
      default:
        break;
    }
    statement_children(node);
  }

  void expression(Expr*& node) {
    if (node->kind == ExprKind::Name) return add(as<NameExpr>(node)->id);
    expression_children(node);
  }

  void parameter(Arg& parameter) {
    add(parameter.arg);
    walk_optional(parameter.annotation);
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](const OptText& name) { add(name); });
  }

  const LoweredRuns* runs_;
  std::unordered_set<std::string_view>& names_;
};

}  // namespace

bool could_be_alias(std::string_view name) {
  return name.find("_velmora_scoped_") != std::string_view::npos ||
         name.find_first_not_of('_') == std::string_view::npos;
}

void collect_template_names(Seq<Stmt*>& statements, const LoweredRuns* runs,
                            std::unordered_set<std::string_view>& names) {
  TemplateNames(runs, names).walk_statements(statements);
}

}  // namespace velmora
