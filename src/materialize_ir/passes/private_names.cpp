#include "materialize_ir/passes/private_names.h"

#include <string>
#include <utility>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

std::string_view mangling_name(std::string_view class_name) {
  const std::size_t first = class_name.find_first_not_of('_');
  return first == std::string_view::npos ? std::string_view() : class_name.substr(first);
}

bool is_private_name(std::string_view identifier) {
  return identifier.starts_with("__") && !identifier.ends_with("__") && identifier.find('.') == std::string_view::npos;
}

bool is_mangled_form(std::string_view spelled, std::string_view mangling, std::string_view identifier) {
  return spelled.size() == 1 + mangling.size() + identifier.size() && spelled.front() == '_' &&
         spelled.substr(1, mangling.size()) == mangling && spelled.substr(1 + mangling.size()) == identifier;
}

namespace {

class PrivateNames : public ChildVisitor<PrivateNames> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  PrivateNames(std::string_view mangling, Arena& arena) : mangling_(mangling), arena_(arena) {}

  // The nested classes whose private names were written out, with those names.
  const std::vector<std::pair<ClassDefStmt*, std::string_view>>& renamed_classes() const { return renamed_classes_; }

  void keep(Text& text) {
    if (!is_private_name(text)) return;
    std::string spelled;
    spelled.reserve(1 + mangling_.size() + text.size());
    spelled.append("_").append(mangling_).append(text);
    text = arena_.copy_text(spelled);
  }
  void keep(OptText& text) {
    if (text) keep(*text);
  }

 private:
  friend class ChildVisitor<PrivateNames>;

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        keep(as<FunctionDefStmt>(node)->name);
        for (TypeParam* param : as<FunctionDefStmt>(node)->type_params) keep(param->name);
        return statement_children(node);
      case StmtKind::ClassDef: return nested_class(as<ClassDefStmt>(node));
      case StmtKind::TypeAlias:
        for (TypeParam* param : as<TypeAliasStmt>(node)->type_params) keep(param->name);
        return statement_children(node);
      case StmtKind::Import:
        // A dotted path is imported as written and binds its first piece
        // mangled, which no spelling keeps: left as it is.
        for (Alias* alias : as<ImportStmt>(node)->names) {
          if (alias->name.find('.') != Text::npos) continue;
          keep(alias->name);
          keep(alias->asname);
        }
        return;
      case StmtKind::ImportFrom: {
        auto* import = as<ImportFromStmt>(node);
        keep(import->module);
        for (Alias* alias : import->names) {
          keep(alias->name);
          keep(alias->asname);
        }
        return;
      }
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        for (Text& name : as<GlobalStmt>(node)->names) keep(name);
        return;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (ExceptHandler* handler : as<TryStmt>(node)->handlers) keep(handler->name);
        return statement_children(node);
      default:
        return statement_children(node);
    }
  }

  // Its name, decorators and (unless it is generic) bases and keywords are
  // code of the enclosing class; its body mangles by its own name.
  void nested_class(ClassDefStmt* klass) {
    if (is_private_name(klass->name)) renamed_classes_.emplace_back(klass, klass->name);
    keep(klass->name);
    walk_each(klass->decorator_list);
    if (!klass->type_params.empty()) return;
    walk_each(klass->bases);
    for (Keyword* keyword : klass->keywords) walk(keyword->value);
  }

  void expression(Expr*& node) {
    if (node->kind == ExprKind::Name) return keep(as<NameExpr>(node)->id);
    if (node->kind == ExprKind::Attribute) keep(as<AttributeExpr>(node)->attr);
    expression_children(node);
  }

  void parameter(Arg& parameter) {
    keep(parameter.arg);
    walk_optional(parameter.annotation);
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) { keep(name); });
  }

  std::string_view mangling_;
  Arena& arena_;
  std::vector<std::pair<ClassDefStmt*, std::string_view>> renamed_classes_;
};

// The slot names a `__slots__` value spells as string constants.
void keep_slot_names(Expr* value, PrivateNames& names) {
  auto keep_constant = [&](Expr* element) {
    if (element && element->kind == ExprKind::Constant &&
        as<ConstantExpr>(element)->value.kind == ConstantKind::Str) {
      names.keep(as<ConstantExpr>(element)->value.text);
    }
  };
  switch (value->kind) {
    case ExprKind::Constant: return keep_constant(value);
    case ExprKind::Tuple:
    case ExprKind::List:
      for (Expr* element : as<SequenceExpr>(value)->elts) keep_constant(element);
      return;
    case ExprKind::Set:
      for (Expr* element : as<SetExpr>(value)->elts) keep_constant(element);
      return;
    case ExprKind::Dict:
      for (Expr* key : as<DictExpr>(value)->keys) keep_constant(key);
      return;
    default:
      return;
  }
}

bool names_slots(const Expr* target) {
  return target->kind == ExprKind::Name && as<NameExpr>(target)->id == "__slots__";
}

}  // namespace

void keep_private_names(ClassDefStmt& klass, std::string_view old_name, Arena& arena) {
  // A nested class whose private name is written out keeps its own names by
  // the name it had, in turn; they nest as deep as a template does, so a
  // list stands in for recursion.
  std::vector<std::pair<ClassDefStmt*, std::string_view>> pending{{&klass, old_name}};
  while (!pending.empty()) {
    const auto [current, name] = pending.back();
    pending.pop_back();
    const std::string_view mangling = mangling_name(name);
    if (mangling.empty()) continue;
    PrivateNames names(mangling, arena);
    for (Stmt* statement : current->body) {
      if (statement->kind == StmtKind::Assign) {
        auto* assign = as<AssignStmt>(statement);
        for (const Expr* target : assign->targets) {
          if (names_slots(target)) keep_slot_names(assign->value, names);
        }
      } else if (statement->kind == StmtKind::AnnAssign) {
        auto* assign = as<AnnAssignStmt>(statement);
        if (assign->value && names_slots(assign->target)) keep_slot_names(assign->value, names);
      }
    }
    names.walk_statements(current->body);
    pending.insert(pending.end(), names.renamed_classes().begin(), names.renamed_classes().end());
  }
}

}  // namespace velmora
