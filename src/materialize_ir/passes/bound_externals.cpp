#include "materialize_ir/passes/bound_externals.h"

#include <set>

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

const NameExpr* bound_external(const Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  const auto* call = as<CallExpr>(expression);
  if (!callee_is(call, marker::kBindExternal) || call->args.size() != 1 || !call->keywords.empty()) return nullptr;
  const Expr* argument = call->args[0];
  if (argument->kind != ExprKind::Name || as<NameExpr>(argument)->ctx != ExprContext::Load) return nullptr;
  return as<NameExpr>(argument);
}

// The walk: what binds in the module's or a class's own code, what declares
// a name `global`, the declarations, and the managed import markers with
// the scope each stands in.
class BindingSitesReading : public ChildVisitor<BindingSitesReading> {
 public:
  // Defs, classes, lambdas, comprehensions and `type` aliases go through
  // code_parts.h; the rest is the default walk.
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  BindingSitesReading(BoundExternals& out, Seq<Stmt*>& module,
                      const std::function<std::uint32_t(std::string_view)>& id_of)
      : out_(out), id_of_(id_of) {
    bodies_.push_back(&module);
  }

  void run(Seq<Stmt*>& module) { walk_statements(module); }

  // ------------------------------------------------ code_parts.h's visitor

  void evaluate(Expr*& slot) { walk(slot); }
  void annotation(Expr*& slot, Runs) { walk(slot); }
  PartScope open(PartScope scope, std::string_view) {
    scopes_.push_back(scope);
    return scope;
  }
  void close(PartScope) { scopes_.pop_back(); }
  void type_param(TypeParam&) {}
  void parameter(Arg&) {}
  void body(Seq<Stmt*>& statements) {
    bodies_.push_back(&statements);
    walk_statements(statements);
    bodies_.pop_back();
  }
  void named(Text& name) { binds(name); }
  void iteration(Comprehension& loop, bool first) {
    if (!first) walk(loop.iter);
    walk(loop.target);
  }
  void condition(Expr*& slot) { walk(slot); }
  void iterations_end(std::size_t) {}

 private:
  friend class ChildVisitor<BindingSitesReading>;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def_parts(*as<FunctionDefStmt>(node), false, *this);
      case StmtKind::ClassDef: return class_def_parts(*as<ClassDefStmt>(node), *this);
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        type_alias_parts(*alias, *this);
        if (alias->name->kind == ExprKind::Name) binds(as<NameExpr>(alias->name)->id);
        return;
      }
      case StmtKind::Global:
        // A def's or class's `global` binds the module's name by what it
        // does with it; the module's own declares nothing.
        if (!scopes_.empty()) {
          for (Text name : as<GlobalStmt>(node)->names) mark_bound(name);
        }
        return;
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          binds(alias->asname ? *alias->asname : alias->name.substr(0, alias->name.find('.')));
        }
        return;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) {
          if (alias->name == "*") {
            out_.star_import_ = true;
          } else {
            binds(alias->asname ? *alias->asname : alias->name);
          }
        }
        return;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (const ExceptHandler* handler : as<TryStmt>(node)->handlers) {
          if (handler->name) binds(*handler->name);
        }
        return statement_children(node);
      case StmtKind::Expr: return expression_statement(node);
      default: return statement_children(node);
    }
  }

  void expression_statement(Stmt* node) {
    if (const CallExpr* call = pyimport_call(node)) {
      std::set<std::string_view> names;
      add_valid_pyimport_bound_names(call, names);
      for (std::string_view name : names) {
        binds(name);
        const std::uint32_t id = id_of_(name);
        if (id != kNone) out_.managed_imports_.try_emplace({bodies_.back(), id}, node);
      }
      return;
    }
    if (const NameExpr* declared = bound_external(as<ExprStmt>(node)->value)) {
      const std::uint32_t id = id_of_(declared->id);
      if (id != kNone && out_.declarations_[id]++ == 0) {
        out_.first_declaration_[id] = as<CallExpr>(as<ExprStmt>(node)->value);
      }
      if (id != kNone && out_.declarations_[id] > 1) out_.bound_[id] = true;
      return;
    }
    statement_children(node);
  }

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::Name:
        if (as<NameExpr>(slot)->ctx != ExprContext::Load) binds(as<NameExpr>(slot)->id);
        return;
      case ExprKind::NamedExpr: {
        auto* walrus = as<NamedExprExpr>(slot);
        if (walrus->target->kind == ExprKind::Name) binds_past_comprehensions(as<NameExpr>(walrus->target)->id);
        return walk(walrus->value);
      }
      case ExprKind::Lambda: return lambda_parts(*as<LambdaExpr>(slot), *this);
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        return comprehension_parts(comprehension->generators, slot->kind == ExprKind::GeneratorExp, *this,
                                   [&] { walk(comprehension->elt); });
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        return comprehension_parts(comprehension->generators, false, *this, [&] {
          walk(comprehension->key);
          walk(comprehension->value);
        });
      }
      default: return expression_children(slot);
    }
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) {
      if (name) binds(*name);
    });
  }

  // A binding of the scope the walk stands in; the module's and a class's count.
  void binds(std::string_view name) {
    if (scopes_.empty() || scopes_.back() == PartScope::kClassBody) mark_bound(name);
  }
  // `:=` binds in the scope around the comprehensions it stands in.
  void binds_past_comprehensions(std::string_view name) {
    std::size_t at = scopes_.size();
    while (at > 0 && (scopes_[at - 1] == PartScope::kComprehension || scopes_[at - 1] == PartScope::kGenerator)) --at;
    if (at == 0 || scopes_[at - 1] == PartScope::kClassBody) mark_bound(name);
  }
  void mark_bound(std::string_view name) {
    const std::uint32_t id = id_of_(name);
    if (id != kNone) out_.bound_[id] = true;
  }

  BoundExternals& out_;
  const std::function<std::uint32_t(std::string_view)>& id_of_;
  std::vector<PartScope> scopes_;                // open around the walk; none: the module's own code
  std::vector<const Seq<Stmt*>*> bodies_;        // the statements of the module, def or class the walk is in
};

BoundExternals::BoundExternals(Seq<Stmt*>& module, std::size_t names,
                               const std::function<std::uint32_t(std::string_view)>& id_of)
    : bound_(names, false), declarations_(names, 0), first_declaration_(names, nullptr) {
  BindingSitesReading(*this, module, id_of).run(module);
}

}  // namespace velmora
