#include "materialize_ir/passes/private_names.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"
#include "template_syntax/stack_guard.h"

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

// Whether `value` is a literal of strings: the slot names it spells are all
// its str constants.
bool literal_of_strings(const Expr* value) {
  auto is_str = [](const Expr* element) {
    return element && element->kind == ExprKind::Constant && as<ConstantExpr>(element)->value.kind == ConstantKind::Str;
  };
  auto all_str = [&](const Seq<Expr*>& elements) {
    for (const Expr* element : elements) {
      if (!is_str(element)) return false;
    }
    return true;
  };
  switch (value->kind) {
    case ExprKind::Constant: return is_str(value);
    case ExprKind::Tuple:
    case ExprKind::List: return all_str(as<SequenceExpr>(value)->elts);
    case ExprKind::Set: return all_str(as<SetExpr>(value)->elts);
    case ExprKind::Dict: return all_str(as<DictExpr>(value)->keys);  // a `**` entry's key is null
    default: return false;
  }
}

// The str constants that a literal of strings spells slot names with.
template <class Visit>
void for_each_slot_name(Expr* value, Visit visit) {
  auto each = [&](Seq<Expr*>& elements) {
    for (Expr* element : elements) visit(as<ConstantExpr>(element)->value.text);
  };
  switch (value->kind) {
    case ExprKind::Constant: return visit(as<ConstantExpr>(value)->value.text);
    case ExprKind::Tuple:
    case ExprKind::List: return each(as<SequenceExpr>(value)->elts);
    case ExprKind::Set: return each(as<SetExpr>(value)->elts);
    case ExprKind::Dict: return each(as<DictExpr>(value)->keys);
    default: return;
  }
}

bool names_slots(const Expr* target) {
  return target->kind == ExprKind::Name && as<NameExpr>(target)->id == "__slots__";
}

// Each name `__slots__` in an assignment's target, with the part of `value`
// it is bound to where the source spells that part: `visit(name, part)`. A
// tuple or list target takes a tuple or list value element by element (a
// starred element the rest, which no part spells); a name the value's shape
// does not tell is not visited.
template <class Visit>
void match_slots_targets(Expr* target, Expr* value, Visit& visit) {
  stack_guard_check();
  if (names_slots(target)) return visit(*as<NameExpr>(target), value);
  if (target->kind != ExprKind::Tuple && target->kind != ExprKind::List) return;
  if (value->kind != ExprKind::Tuple && value->kind != ExprKind::List) return;
  Seq<Expr*>& targets = as<SequenceExpr>(target)->elts;
  Seq<Expr*>& values = as<SequenceExpr>(value)->elts;
  for (const Expr* element : values) {
    if (element->kind == ExprKind::Starred) return;
  }
  std::size_t star = targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i]->kind == ExprKind::Starred) star = i;
  }
  const bool starred = star < targets.size();
  if (starred ? values.size() + 1 < targets.size() : values.size() != targets.size()) return;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i == star) continue;
    match_slots_targets(targets[i], values[i < star ? i : values.size() - (targets.size() - i)], visit);
  }
}

// Each name `__slots__` that a statement of a class body (at any depth of
// its blocks) binds to a literal of strings, by assigning, annotating or
// adding to it, with that literal: `visit(name, literal)`; and each bare
// annotation of `__slots__`, which binds nothing: `visit(name, nullptr)`.
template <class Visit>
void for_each_slots_literal(Seq<Stmt*>& body, Visit visit) {
  auto literal = [&](NameExpr& name, Expr* value) {
    if (literal_of_strings(value)) visit(name, value);
  };
  // Blocks nest as deep as a template does: a stack stands in for recursion.
  std::vector<std::pair<Seq<Stmt*>*, std::size_t>> pending{{&body, 0}};
  std::vector<Seq<Stmt*>*> suites;
  while (!pending.empty()) {
    auto& [list, next] = pending.back();
    if (next == list->size()) {
      pending.pop_back();
      continue;
    }
    Stmt* statement = (*list)[next++];
    switch (statement->kind) {
      case StmtKind::Assign: {
        auto* assign = as<AssignStmt>(statement);
        for (Expr* target : assign->targets) match_slots_targets(target, assign->value, literal);
        break;
      }
      case StmtKind::AnnAssign:
        if (auto* assign = as<AnnAssignStmt>(statement); names_slots(assign->target)) {
          auto& name = *as<NameExpr>(assign->target);
          if (!assign->value) {
            visit(name, nullptr);
          } else {
            literal(name, assign->value);
          }
        }
        break;
      case StmtKind::AugAssign:
        if (auto* assign = as<AugAssignStmt>(statement); names_slots(assign->target)) {
          literal(*as<NameExpr>(assign->target), assign->value);
        }
        break;
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef:
      case StmtKind::ClassDef: break;  // a scope of its own
      default:
        suites.clear();
        for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { suites.push_back(&suite); });
        for (auto suite = suites.rbegin(); suite != suites.rend(); ++suite) pending.emplace_back(*suite, 0);
    }
  }
}

// One class's code, read for the private names that keeping its old
// mangling writes out. Each is recorded with the scope it stands in; which
// of them stay is decided once the whole code is read (rewrites()), since a
// type parameter's spelling stays only where nothing else spelled alike
// needs the old mangling.
class PrivateNames : public ChildVisitor<PrivateNames> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  explicit PrivateNames(std::string_view mangling) : mangling_(mangling) {}

  // The class read is walked as a class statement: its decorators and name
  // belong to the code around it, its header and body to it.
  enum class Stage : std::uint8_t { kOutsideRoot, kRootHeader, kInside };

  // Reads the class: its header (type parameters, bounds, bases, keywords;
  // not its decorators, which are the enclosing code's) and its body.
  void read_class(ClassDefStmt& klass) {
    stage_ = Stage::kOutsideRoot;
    class_def_parts(klass, *this);
  }

  // ---------------------------------------------------------------- code_parts.h's visitor

  void evaluate(Expr*& slot) {
    // The class's decorators are the code around it's.
    if (!skipping() && stage_ != Stage::kOutsideRoot) walk(slot);
  }
  void annotation(Expr*& slot, Runs) { evaluate(slot); }

  struct Token {
    std::int32_t outer = -1;
    bool skipped = false;
    Stage stage = Stage::kInside;
  };
  Token open(PartScope part, std::string_view name) {
    Token token{current_, false, stage_};
    const bool root = stage_ != Stage::kInside;
    if (skipping() || (!root && (part == PartScope::kClassBody || (part == PartScope::kTypeParams && !name.empty())))) {
      // A nested class's body, and a nested generic class's header, mangle
      // by that class's own name.
      ++skip_depth_;
      token.skipped = true;
      return token;
    }
    switch (part) {
      case PartScope::kTypeParams:
        current_ = new_scope(ScopeKind::kTypeParams);
        if (root) {
          header_ = true;
          stage_ = Stage::kRootHeader;
        }
        break;
      case PartScope::kLazyAnnotation: current_ = new_scope(ScopeKind::kTypeParams); break;
      case PartScope::kFunctionBody:
      case PartScope::kLambdaBody: current_ = new_scope(ScopeKind::kFunction); break;
      case PartScope::kComprehension:
      case PartScope::kGenerator: current_ = new_scope(ScopeKind::kComprehension); break;
      case PartScope::kClassBody:
        header_ = false;
        stage_ = Stage::kInside;
        current_ = class_scope_ = new_scope(ScopeKind::kClass);
        root_body_ = true;
        break;
    }
    return token;
  }
  void close(Token token) {
    if (token.skipped) {
      --skip_depth_;
      return;
    }
    current_ = token.outer;
    stage_ = token.stage;
    if (stage_ == Stage::kOutsideRoot) header_ = false;
  }

  void type_param(TypeParam& param) {
    if (skipping()) return;
    declare(param);
    if (stage_ == Stage::kRootHeader && is_private_name(param.name)) header_names_.insert(param.name);
  }
  void parameter(Arg& parameter) { keep_binding(parameter.arg); }
  void body(Seq<Stmt*>& statements) {
    if (skipping()) return;
    if (root_body_) {
      root_body_ = false;
      for_each_slots_literal(statements, [this](const NameExpr& name, Expr* literal) {
        literal_slots_.insert(&name);
        if (literal) for_each_slot_name(literal, [this](Text& slot) { keep(slot); });
      });
    }
    suite(statements, true);
  }
  void named(Text& name) {
    if (stage_ != Stage::kOutsideRoot) keep_binding(name);  // the class's own name is the enclosing code's
  }
  void iteration(Comprehension& loop, bool first) {
    if (!first) walk(loop.iter);
    walk(loop.target);
  }
  void condition(Expr*& slot) { walk(slot); }
  void iterations_end(std::size_t) {}

  // The first statement of the class body (at any depth of its blocks, in
  // the order of the source) that binds `__slots__` other than to a literal
  // of strings, or that may: by any other assignment, by a loop's, a `with`
  // statement's or a handler's target, `:=`, an import, a def, a class, a
  // pattern. Null where there is none.
  const Stmt* unknown_slots() const { return unknown_slots_; }

  // The identifiers to write out, of those read.
  std::vector<Text*> rewrites() const {
    std::vector<Text*> texts;
    std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> owners;  // per name that stays
    for (std::string_view name : type_param_names_) {
      if (!class_binds_.count(name) && !declared_.count(name) && !spelled_mangled_.count(name)) {
        owners.emplace_back(name, owners_of(name));
      }
    }
    auto stays = [&](const Slot& slot) -> bool {
      for (const auto& [name, owner] : owners) {
        if (name != *slot.text) continue;
        return slot.kind != SlotKind::kName || owner[std::size_t(slot.scope)] == kTypeParamBinding;
      }
      return false;
    };
    for (const Slot& slot : slots_) {
      if (slot.kind == SlotKind::kOther || !stays(slot)) texts.push_back(slot.text);
    }
    return texts;
  }

  // The nested classes whose private names are written out, with those names.
  const std::vector<std::pair<ClassDefStmt*, std::string_view>>& renamed_classes() const { return renamed_classes_; }

 private:
  friend class ChildVisitor<PrivateNames>;

  enum class ScopeKind : std::uint8_t { kTypeParams, kClass, kFunction, kComprehension };
  struct Scope {
    std::int32_t parent;
    ScopeKind kind;
  };
  enum class SlotKind : std::uint8_t {
    kName,       // a Name: stays where it means a type parameter that stays
    kTypeParam,  // a type parameter's name, or its use in its generic class's header: stays with it
    kOther,      // written out
  };
  struct Slot {
    Text* text;
    std::int32_t scope;
    SlotKind kind;
  };
  struct Binding {
    std::int32_t scope;
    std::string_view name;  // private
    bool type_param;
  };
  enum : std::uint8_t { kUnbound, kTypeParamBinding, kOtherBinding };

  std::int32_t new_scope(ScopeKind kind) {
    scopes_.push_back({current_, kind});
    return std::int32_t(scopes_.size() - 1);
  }

  // The private name `text` stands for in the class: itself, or the one it
  // spells mangled; empty for any other.
  std::string_view as_private(std::string_view text) const {
    if (is_private_name(text)) return text;
    if (text.size() > 1 + mangling_.size() && text.front() == '_' && text.substr(1, mangling_.size()) == mangling_) {
      const std::string_view rest = text.substr(1 + mangling_.size());
      if (is_private_name(rest)) return rest;
    }
    return {};
  }

  void keep(Text& text, SlotKind kind = SlotKind::kOther) {
    if (header_) {
      // A generic class's header mangles its type parameters' names alone.
      if (header_names_.count(text)) slots_.push_back({&text, current_, SlotKind::kTypeParam});
      return;
    }
    if (is_private_name(text)) slots_.push_back({&text, current_, kind});
  }
  void keep(OptText& text) {
    if (text) keep(*text);
  }

  // `text` binds a name in the current scope.
  void bind(std::string_view text) {
    if (text == "__slots__") slots_bound_unseen();
    const std::string_view name = as_private(text);
    if (name.empty() || header_) return;
    bindings_.push_back({current_, name, false});
    if (current_ == class_scope_) class_binds_.insert(name);
  }
  void keep_binding(Text& text) {
    keep(text);
    bind(text);
  }
  void keep_binding(OptText& text) {
    if (text) keep_binding(*text);
  }

  void declare(TypeParam& param) {
    const std::string_view name = as_private(param.name);
    if (name.empty()) return;
    if (name == param.name) {
      slots_.push_back({&param.name, current_, SlotKind::kTypeParam});
      type_param_names_.insert(name);
    } else {
      spelled_mangled_.insert(name);
    }
    bindings_.push_back({current_, name, true});
  }

  // Per scope, what `name` means there: a type parameter, another binding,
  // or none in the class's code. A class body that binds the name is no
  // case: its spelling does not stay.
  std::vector<std::uint8_t> owners_of(std::string_view name) const {
    std::vector<std::uint8_t> owner(scopes_.size(), kUnbound);
    for (const Binding& binding : bindings_) {
      if (binding.name != name) continue;
      std::uint8_t& here = owner[std::size_t(binding.scope)];
      here = binding.type_param && here != kOtherBinding ? kTypeParamBinding : kOtherBinding;
    }
    for (std::size_t scope = 0; scope < scopes_.size(); ++scope) {  // a parent precedes its children
      const std::int32_t parent = scopes_[scope].parent;
      if (owner[scope] == kUnbound && parent >= 0) owner[scope] = owner[std::size_t(parent)];
    }
    return owner;
  }

  void statement(Stmt* node) {
    Stmt* const outer = statement_;
    statement_ = node;
    statement_parts(node);
    statement_ = outer;
  }

  // The class binds `__slots__` here, to what it cannot see.
  void slots_bound_unseen() {
    if (current_ == class_scope_ && !unknown_slots_) unknown_slots_ = statement_;
  }

  void statement_parts(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def_parts(*as<FunctionDefStmt>(node), false, *this);
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        if (is_private_name(klass->name)) renamed_classes_.emplace_back(klass, klass->name);
        return class_def_parts(*klass, *this);
      }
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        type_alias_parts(*alias, *this);
        return walk(alias->name);
      }
      case StmtKind::Import:
        // A dotted path is imported as written and binds its first piece
        // mangled, which no spelling keeps: left as it is (a name it binds
        // `as` is kept).
        for (Alias* alias : as<ImportStmt>(node)->names) {
          const std::size_t dot = alias->name.find('.');
          if (dot == Text::npos) keep(alias->name);
          keep(alias->asname);
          bind(alias->asname.value_or(alias->name.substr(0, dot)));
        }
        return;
      case StmtKind::ImportFrom: {
        auto* import = as<ImportFromStmt>(node);
        keep(import->module);
        for (Alias* alias : import->names) {
          keep(alias->name);
          keep(alias->asname);
          bind(alias->asname.value_or(alias->name));
        }
        return;
      }
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        for (Text& name : as<GlobalStmt>(node)->names) {
          keep(name);
          if (const std::string_view declared = as_private(name); !declared.empty()) declared_.insert(declared);
        }
        return;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (ExceptHandler* handler : as<TryStmt>(node)->handlers) keep_binding(handler->name);
        return statement_children(node);
      default:
        return statement_children(node);
    }
  }

  void expression(Expr*& node) {
    switch (node->kind) {
      case ExprKind::Name: return name_expression(*as<NameExpr>(node));
      case ExprKind::Attribute:
        keep(as<AttributeExpr>(node)->attr);
        return expression_children(node);
      case ExprKind::NamedExpr: {
        // `:=` binds in the nearest scope that is no comprehension.
        auto* named = as<NamedExprExpr>(node);
        const std::int32_t inner = current_;
        while (scopes_[std::size_t(current_)].kind == ScopeKind::kComprehension) {
          current_ = scopes_[std::size_t(current_)].parent;
        }
        walk(named->target);
        current_ = inner;
        return walk(named->value);
      }
      case ExprKind::Lambda: return lambda_parts(*as<LambdaExpr>(node), *this);
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(node);
        return comprehension_parts(comprehension->generators, node->kind == ExprKind::GeneratorExp, *this,
                                   [&] { walk(comprehension->elt); });
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(node);
        return comprehension_parts(comprehension->generators, false, *this, [&] {
          walk(comprehension->key);
          walk(comprehension->value);
        });
      }
      default: return expression_children(node);
    }
  }

  void name_expression(NameExpr& node) {
    if (node.ctx == ExprContext::Store && node.id == "__slots__" && !literal_slots_.count(&node)) {
      slots_bound_unseen();
    }
    const std::string_view name = as_private(node.id);
    if (name.empty()) return;
    if (name != node.id) spelled_mangled_.insert(name);
    keep(node.id, SlotKind::kName);
    if (node.ctx != ExprContext::Load) bind(node.id);
  }

  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) { keep_binding(name); });
  }

  bool skipping() const { return skip_depth_ != 0; }

  std::string_view mangling_;
  Stage stage_ = Stage::kInside;  // where the walk stands towards the class it reads
  int skip_depth_ = 0;            // inside code that mangles by another class's name
  bool root_body_ = false;        // the next body is the class's own
  std::vector<Scope> scopes_;
  std::int32_t current_ = -1;
  std::int32_t class_scope_ = -1;
  bool header_ = false;
  std::vector<Slot> slots_;
  std::vector<Binding> bindings_;
  std::set<std::string_view> type_param_names_;  // private, as declared in the code
  std::set<std::string_view> header_names_;      // the class's own
  std::set<std::string_view> class_binds_;       // by the class body
  std::set<std::string_view> declared_;          // by `global` or `nonlocal`
  std::set<std::string_view> spelled_mangled_;   // spelled as the class mangles them
  std::vector<std::pair<ClassDefStmt*, std::string_view>> renamed_classes_;
  std::set<const NameExpr*> literal_slots_;  // bound to a literal of strings, or annotated bare
  Stmt* statement_ = nullptr;                // the innermost statement being read
  const Stmt* unknown_slots_ = nullptr;
};

// Reads `klass`, whose name was `old_name`, and in turn each nested class
// whose private name keeping writes out, by the name it had (they nest as
// deep as a template does: a list stands in for recursion). `visit(names,
// klass, mangling)` for each that mangles; one that returns false ends it.
template <class Visit>
void read_keeping(ClassDefStmt& klass, std::string_view old_name, Visit visit) {
  std::vector<std::pair<ClassDefStmt*, std::string_view>> pending{{&klass, old_name}};
  while (!pending.empty()) {
    const auto [current, name] = pending.back();
    pending.pop_back();
    const std::string_view mangling = mangling_name(name);
    if (mangling.empty()) continue;
    PrivateNames names(mangling);
    names.read_class(*current);
    if (!visit(std::as_const(names), *current, mangling)) return;
    pending.insert(pending.end(), names.renamed_classes().begin(), names.renamed_classes().end());
  }
}

}  // namespace

void keep_private_names(ClassDefStmt& klass, std::string_view old_name, Arena& arena) {
  read_keeping(klass, old_name, [&](const PrivateNames& names, ClassDefStmt&, std::string_view mangling) {
    for (Text* text : names.rewrites()) {
      if (!is_private_name(*text)) continue;  // a node that two places share is written out once
      std::string spelled;
      spelled.reserve(1 + mangling.size() + text->size());
      spelled.append("_").append(mangling).append(*text);
      *text = arena.copy_text(spelled);
    }
    return true;
  });
}

const Stmt* unkeepable_slots(const ClassDefStmt& klass, std::string_view old_name) {
  const Stmt* found = nullptr;
  // Reading records slots of the tree, which it does not change.
  read_keeping(const_cast<ClassDefStmt&>(klass), old_name, [&](const PrivateNames& names, ClassDefStmt&,
                                                               std::string_view) {
    found = names.unknown_slots();
    return !found;
  });
  return found;
}

}  // namespace velmora
