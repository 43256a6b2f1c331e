/*
 * Walks statements and reports, through a callback, every identifier by which the code may bind or
 * declare a name, nested scopes included. Definitions, imports, handlers, global and nonlocal
 * declarations, parameters, patterns and non-loaded names are noted as met, so the same identifier
 * may be reported many times. Spliced runs are read in place, not expanded. binds_anywhere rides
 * on that walk to test for a single name.
 */
#include "materialize_ir/passes/name_bindings.h"

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/pyimport_markers.h"

namespace velmora {

using namespace pyparse;

namespace {

// The identifiers by which code may bind or declare a name: all but loaded
// names (and keyword, attribute and module names), those in a managed
// import marker included.
class BindingSpellings : public ChildVisitor<BindingSpellings> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  BindingSpellings(const LoweredRuns* runs, const std::function<void(std::string_view)>& note)
      : runs_(runs), note_(note) {}

 private:
  friend class ChildVisitor<BindingSpellings>;

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    // Spliced code in runs_ is visited through for_each_statement, so it is read as if inlined
    // without the list being changed.
    for_each_statement(runs_, list, [this](Stmt* statement) { walk(statement); });
  }

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        note_(as<FunctionDefStmt>(node)->name);
        type_params(as<FunctionDefStmt>(node)->type_params);
        break;
      case StmtKind::ClassDef:
        note_(as<ClassDefStmt>(node)->name);
        type_params(as<ClassDefStmt>(node)->type_params);
        break;
      case StmtKind::TypeAlias:
        type_params(as<TypeAliasStmt>(node)->type_params);
        break;
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        // Nonlocal shares the Global node shape; the names are its only content, so no children
        // are walked.
        for (Text name : as<GlobalStmt>(node)->names) note_(name);
        return;
      case StmtKind::Import:
      case StmtKind::ImportFrom: {
        const auto& aliases = node->kind == StmtKind::Import ? as<ImportStmt>(node)->names
                                                             : as<ImportFromStmt>(node)->names;
        for (const Alias* alias : aliases) {
          if (alias->asname) note_(*alias->asname);
          // For `import os.path as p` this notes "p", "os" and "os.path": more than Python binds,
          // since callers want over-counting rather than a missed name.
          note_(alias->name.substr(0, alias->name.find('.')));
          note_(alias->name);
        }
        return;
      }
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (const ExceptHandler* handler : as<TryStmt>(node)->handlers) {
          if (handler->name) note_(*handler->name);
        }
        break;
      case StmtKind::Expr:
        // Inside a managed import marker every name counts, loaded ones too; the flag is cleared
        // right after so ordinary code keeps the Load rule.
        if (pyimport_call(node)) {
          in_marker_ = true;
          walk(as<ExprStmt>(node)->value);
          in_marker_ = false;
          return;
        }
        break;
      default: break;
    }
    // Defs, classes, aliases and handlers fall through, so their bodies, bases and nested scopes
    // are walked as well.
    statement_children(node);
  }

  void type_params(const Seq<TypeParam*>& params) {
    for (const TypeParam* param : params) note_(param->name);
  }

  void expression(Expr*& slot) {
    if (slot->kind == ExprKind::Name) {
      // Store and Del targets bind; plain loads do not, except within a marker.
      if (in_marker_ || as<NameExpr>(slot)->ctx != ExprContext::Load) note_(as<NameExpr>(slot)->id);
      return;
    }
    expression_children(slot);
  }

  void parameter(Arg& parameter) {
    note_(parameter.arg);
    walk_optional(parameter.annotation);
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) {
      if (name) note_(*name);
    });
  }

  const LoweredRuns* runs_;
  const std::function<void(std::string_view)>& note_;
  bool in_marker_ = false;
};

}  // namespace

void for_each_binding_spelling(Seq<Stmt*>& statements, const LoweredRuns* runs,
                               const std::function<void(std::string_view)>& note) {
  BindingSpellings(runs, note).walk_statements(statements);
}

bool binds_anywhere(Seq<Stmt*>& statements, const LoweredRuns* runs, std::string_view name) {
  bool found = false;
  // The walk does not stop at a match; the whole tree is visited and `found` only stays true.
  for_each_binding_spelling(statements, runs, [&](std::string_view identifier) { found = found || identifier == name; });
  return found;
}

}  // namespace velmora
