#include "materialize_ir/passes/template_names.h"

#include <string>

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/private_names.h"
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

  TemplateNames(const LoweredRuns* runs, std::unordered_set<std::string_view>& names, Arena& arena)
      : runs_(runs), names_(names), arena_(arena) {}

 private:
  friend class ChildVisitor<TemplateNames>;

  // A class whose name mangles the code being walked.
  struct Mangling {
    std::string_view name;  // mangling_name(): empty for none
    // Whether "_{name}" then the private name may spell an alias whatever
    // the private name is: the mangled form holds no two underscores in a
    // row but where the private name starts, so "_velmora_scoped_" can only
    // run across the class's part up to the first of them.
    bool spells_alias;
  };
  static Mangling mangling_of(std::string_view class_name) {
    const std::string_view name = mangling_name(class_name);
    if (name.empty()) return {};
    const std::string framed = "_" + std::string(name) + "_";
    return {name, could_be_alias(framed)};
  }

  // A name as the code spells it, and as Python does where it mangles it.
  void add(std::string_view name) {
    add_spelled(name);
    std::string_view stem;
    if (strip_suffix(name, marker::kArgSuffix, stem)) add_spelled(stem);
  }
  void add_spelled(std::string_view name) {
    const bool alias_like = could_be_alias(name);
    if (alias_like) names_.insert(name);
    if (!is_private_name(name)) return;
    for (const Mangling& mangling : {mangling_, header_}) {
      if (mangling.name.empty() || !(alias_like || mangling.spells_alias)) continue;
      const std::string spelled = "_" + std::string(mangling.name) + std::string(name);
      if (could_be_alias(spelled) && !names_.count(spelled)) names_.insert(arena_.copy_text(spelled));
    }
  }
  void add(const OptText& name) {
    if (name) add(*name);
  }
  void add(const Seq<TypeParam*>& params) {
    for (const TypeParam* param : params) add(param->name);
  }

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    for_each_statement(runs_, list, [this](Stmt* statement) { walk(statement); });
  }

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
        add(as<FunctionDefStmt>(node)->name);
        add(as<FunctionDefStmt>(node)->type_params);
        break;
      case StmtKind::ClassDef: return class_def(as<ClassDefStmt>(node));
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

  // Its body mangles by its name. Its header (bases, keywords, type
  // parameters and their bounds) mangles by its name where it is generic
  // (only the type parameters' from CPython 3.12.4 on), else by the class
  // around it: both are taken.
  void class_def(ClassDefStmt* klass) {
    add(klass->name);
    walk_each(klass->decorator_list);
    const Mangling outer_header = header_;
    header_ = mangling_of(klass->name);
    add(klass->type_params);
    walk_each(klass->bases);
    for (Keyword* keyword : klass->keywords) walk(keyword->value);
    type_param_bounds(klass->type_params);
    const Mangling outer = mangling_;
    mangling_ = header_;
    header_ = {};
    suite(klass->body, true);
    mangling_ = outer;
    header_ = outer_header;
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
  Arena& arena_;  // holds the mangled spellings the set names
  Mangling mangling_;  // the class whose name mangles the code being walked
  Mangling header_;    // the generic class whose header is being walked, if any
};

}  // namespace

bool could_be_alias(std::string_view name) {
  // Asked of every name of a template: most are shorter than the infix, and
  // then only underscores alone can be one.
  constexpr std::string_view kInfix = "_velmora_scoped_";
  const bool underscores = name.find_first_not_of('_') == std::string_view::npos;
  return underscores || (name.size() >= kInfix.size() && name.find(kInfix) != std::string_view::npos);
}

void collect_alias_like_words(std::string_view text, std::unordered_set<std::string>& names) {
  auto word_byte = [](char byte) {
    return byte == '_' || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           static_cast<unsigned char>(byte) >= 0x80;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (!word_byte(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && word_byte(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    if (could_be_alias(word)) names.emplace(word);
    at = end;
  }
}

void collect_template_names(Seq<Stmt*>& statements, const LoweredRuns* runs,
                            std::unordered_set<std::string_view>& names, Arena& arena) {
  TemplateNames(runs, names, arena).walk_statements(statements);
}

}  // namespace velmora
