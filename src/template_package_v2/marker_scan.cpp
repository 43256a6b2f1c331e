#include "template_package_v2/marker_scan.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "template_package_v2/identifier_markers.h"
#include "template_package_v2/marker_calls.h"
#include "template_package_v2/syntax_walk.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::StmtKind;

class MarkerWalk : public SyntaxWalk<MarkerWalk> {
  friend class SyntaxWalk<MarkerWalk>;

 public:
  MarkerWalk(const std::vector<ScopeInfo>& scopes, TemplatePackage& package, MarkerCollector& collector)
      : scopes_(scopes), package_(package), collector_(collector), scope_(&scopes.at(0)) {
    scope_by_path_.reserve(scopes.size());
    for (const ScopeInfo& scope : scopes) scope_by_path_.emplace(scope.ast_path, &scope);
  }

  void module(const pyparse::Seq<pyparse::Stmt*>& statements) { block(statements, "body"); }

 private:
  void statement(const pyparse::Stmt& s) {
    walk_step();
    const std::size_t outer_statement_end = statement_end_;
    statement_end_ = path_.size();
    switch (s.kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        function_definition(*as<pyparse::FunctionDefStmt>(&s));
        break;
      case StmtKind::ClassDef:
        class_definition(*as<pyparse::ClassDefStmt>(&s));
        break;
      case StmtKind::For:
        for_children(*as<pyparse::ForStmt>(&s));
        break;
      case StmtKind::With:
        with_statement(*as<pyparse::WithStmt>(&s));
        break;
      case StmtKind::Import:
        import_aliases(as<pyparse::ImportStmt>(&s)->names);
        break;
      case StmtKind::ImportFrom: {
        const auto& import = *as<pyparse::ImportFromStmt>(&s);
        if (import.module) module_pieces(*import.module);
        import_aliases(import.names);
        break;
      }
      case StmtKind::Expr:
        expression_at(as<pyparse::ExprStmt>(&s)->value, "/value");
        break;
      default:
        statement_children(s);
        break;
    }
    statement_end_ = outer_statement_end;
  }

  void function_definition(const pyparse::FunctionDefStmt& def) {
    const ScopeInfo* outer_scope = enter_definition_scope();
    record_definition_marker(def.name, site());
    record_identifier_marker(def.name, site(), IdentifierContext::definitional, false);
    insert_decorators(def.decorator_list);
    arguments_at(def.args);
    block(def.body, "/body");
    expression_at(def.returns, "/returns");
    expression_list_at(def.decorator_list, "/decorator_list");
    scope_ = outer_scope;
  }

  void class_definition(const pyparse::ClassDefStmt& cls) {
    const ScopeInfo* outer_scope = enter_definition_scope();
    record_identifier_marker(cls.name, site(), IdentifierContext::definitional, false);
    insert_decorators(cls.decorator_list);
    expression_list_at(cls.bases, "/bases");
    for (std::size_t i = 0; i < cls.keywords.size(); ++i) {
      PathSegment segment(path_, "/keywords", i);
      const pyparse::Keyword& keyword = *cls.keywords[i];
      if (keyword.arg) record_identifier_marker(*keyword.arg, site(), IdentifierContext::identifier, false);
      expression_at(keyword.value, "/value");
    }
    block(cls.body, "/body");
    expression_list_at(cls.decorator_list, "/decorator_list");
    scope_ = outer_scope;
  }

  void insert_decorators(const pyparse::Seq<pyparse::Expr*>& decorators) {
    for (std::size_t i = 0; i < decorators.size(); ++i) {
      PathSegment segment(path_, "/decorator_list", i);
      record_insert_decorator_marker(*decorators[i], site());
    }
  }

  // with velmora_hole(name) ...: one hole marker at the statement itself, and
  // nothing below it is scanned.
  void with_statement(const pyparse::WithStmt& with) {
    if (!with.items.empty() && is_call_of(with.items[0].context_expr, marker::kHole)) {
      record_call_marker(marker::kHole, *as<pyparse::CallExpr>(with.items[0].context_expr), site());
      return;
    }
    with_children(with);
  }

  void import_aliases(const pyparse::Seq<pyparse::Alias*>& aliases) {
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      PathSegment segment(path_, "/names", i);
      record_identifier_marker(aliases[i]->name, site(), IdentifierContext::identifier, false);
      if (aliases[i]->asname) {
        record_identifier_marker(*aliases[i]->asname, site(), IdentifierContext::identifier, false);
      }
    }
  }

  // The dotted module of a from-import, piece by piece, up to the first marker.
  void module_pieces(std::string_view module) {
    for (std::string_view piece : split_at_dots(module)) {
      if (record_identifier_marker(piece, site(), IdentifierContext::identifier, false)) return;
    }
  }

  void expression(const pyparse::Expr& e) {
    walk_step();
    if (expression_children(e)) return;
    switch (e.kind) {
      case ExprKind::Call:
        call(*as<pyparse::CallExpr>(&e));
        return;
      case ExprKind::Attribute:
        expression_at(as<pyparse::AttributeExpr>(&e)->value, "/value");
        return;
      case ExprKind::Name:
        record_identifier_marker(as<pyparse::NameExpr>(&e)->id, site(), IdentifierContext::identifier, false);
        return;
      default:
        return;
    }
  }

  void call(const pyparse::CallExpr& call) {
    std::string_view callee = bare_name(call.func);
    if (!callee.empty()) record_call_marker(callee, call, site());
    expression_at(call.func, "/func");
    expression_list_at(call.args, "/args");
    const bool is_ref =
        callee == marker::kRef || (call.func->kind == ExprKind::Attribute &&
                                   as<pyparse::AttributeExpr>(call.func)->attr == marker::kRef);
    const std::size_t call_end = path_.size();
    for (std::size_t i = 0; i < call.keywords.size(); ++i) {
      PathSegment segment(path_, "/keywords", i);
      const pyparse::Keyword& keyword = *call.keywords[i];
      if (keyword.arg) record_identifier_marker(*keyword.arg, site(), IdentifierContext::identifier, false);
      expression_at(keyword.value, "/value");
      if (is_ref && keyword.arg && *keyword.arg == "external") {
        // Recorded at the first argument's path, whatever the arguments are.
        std::string first_argument = path_.substr(0, call_end);
        first_argument.append("/args[0]");
        record_bind_external_marker(keyword, site_at(first_argument));
      }
    }
  }

  void parameter(const pyparse::Arg& parameter) {
    record_identifier_marker(parameter.arg, site(), IdentifierContext::identifier, true);
    expression_at(parameter.annotation, "/annotation");
  }

  static std::string_view bare_name(const pyparse::Expr* expr) {
    if (expr->kind != ExprKind::Name) return {};
    return as<pyparse::NameExpr>(expr)->id;
  }

  // Makes the scope opened by the def or class at `path_` current; returns
  // the scope to restore afterwards.
  const ScopeInfo* enter_definition_scope() {
    const ScopeInfo* outer = scope_;
    auto found = scope_by_path_.find(std::string_view(path_));
    scope_ = found != scope_by_path_.end() ? found->second : &find_innermost_scope(scopes_, path_);
    return outer;
  }

  MarkerSite site() { return site_at(path_); }
  MarkerSite site_at(std::string_view path) {
    return MarkerSite{path, std::string_view(path_).substr(0, statement_end_), *scope_, package_, collector_};
  }

  const std::vector<ScopeInfo>& scopes_;
  TemplatePackage& package_;
  MarkerCollector& collector_;
  // The scope of the innermost def or class being walked: the walk enters the
  // same statements as the scope walk, so it is the innermost scope of every
  // site below that statement.
  const ScopeInfo* scope_;
  std::unordered_map<std::string_view, const ScopeInfo*> scope_by_path_;
  std::size_t statement_end_ = 0;  // the statement path is path_[0, statement_end_)
};

}  // namespace

void scan_module_markers(const pyparse::Seq<pyparse::Stmt*>& statements, const std::vector<ScopeInfo>& scopes,
                         TemplatePackage& package, MarkerCollector& collector) {
  MarkerWalk(scopes, package, collector).module(statements);
}

}  // namespace velmora
