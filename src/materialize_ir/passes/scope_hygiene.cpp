#include "materialize_ir/passes/scope_hygiene.h"

#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/import_bindings.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

// One walk over the scope, entering nested scopes as Python's compiler does
// (what is evaluated where: a def's decorators, defaults and, unless it is
// generic, annotations in the enclosing scope; a comprehension's first
// iterable there too). It runs twice, in the same order, so that the n-th
// scope entered is the same scope both times: the first time it records what
// each scope binds and declares, the second it renames the slots whose name
// resolves to the root scope.
class ScopeHygiene::Walk : public ChildVisitor<ScopeHygiene::Walk> {
 public:
  static constexpr bool kSignatures = false;       // parameters are walked here
  static constexpr bool kTypeParamBounds = false;  // so are type parameters
  static constexpr bool kTypeAliases = false;      // and `type` statements
  static constexpr bool kPatterns = true;

  // Records (no aliases) or renames.
  Walk(ScopeHygiene& scopes, std::span<const Text> aliases = {}, Arena* arena = nullptr)
      : scopes_(scopes), aliases_(aliases), arena_(arena) {}

  void run() {
    if (recording()) {
      scopes_.scopes_.push_back(Scope{root_kind(), kOutside, false});
      scopes_.flags_.assign(scopes_.names_.size(), 0);
    }
    next_ = 1;
    if (scopes_.parameters_) parameter_names(*scopes_.parameters_);
    walk_statements(scopes_.body_);
  }

 private:
  friend class ChildVisitor<Walk>;

  bool recording() const { return arena_ == nullptr; }

  ScopeKind root_kind() const {
    switch (scopes_.kind_) {
      case Kind::kModule: return ScopeKind::kModule;
      case Kind::kFunction: return ScopeKind::kFunction;
      case Kind::kClass: return ScopeKind::kClass;
    }
    return ScopeKind::kModule;
  }

  // ---------------------------------------------------------------- slots

  // A slot that binds its name in the current scope.
  void bind(Text& slot) {
    const std::ptrdiff_t name = scopes_.name_of(slot);
    if (name < 0) return;
    if (recording()) {
      scopes_.flags(current_, std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
    } else {
      rename(slot, std::size_t(name));
    }
  }
  void bind(OptText& slot) {
    if (slot) bind(*slot);
  }

  // A slot that reads its name in the current scope.
  void use(Text& slot) {
    if (recording()) return;
    const std::ptrdiff_t name = scopes_.name_of(slot);
    if (name >= 0) rename(slot, std::size_t(name));
  }

  void declare(Text& slot, std::uint8_t how) {
    const std::ptrdiff_t name = scopes_.name_of(slot);
    if (name < 0) return;
    if (recording()) {
      scopes_.flags(current_, std::size_t(name)) |= how;
    } else {
      rename(slot, std::size_t(name));
    }
  }

  bool moves(std::size_t name) const {
    return !aliases_[name].empty() && scopes_.owners_[std::size_t(current_) * scopes_.names_.size() + name] == 0;
  }

  void rename(Text& slot, std::size_t name) {
    if (moves(name)) slot = aliases_[name];
  }

  // ---------------------------------------------------------------- scopes

  // Enters a new scope below the current one; returns the one to go back to.
  std::int32_t open(ScopeKind kind, bool sees_class = false) {
    const std::int32_t outer = current_;
    if (recording()) {
      scopes_.scopes_.push_back(Scope{kind, outer, sees_class});
      scopes_.flags_.resize(scopes_.flags_.size() + scopes_.names_.size(), 0);
    }
    current_ = next_++;
    return outer;
  }
  void close(std::int32_t outer) { current_ = outer; }

  ScopeKind current_kind() const { return scopes_.scopes_[std::size_t(current_)].kind; }

  // A generic def's, class's or alias's type parameters get a scope of their
  // own (which binds them); null when not generic. Each bound is a scope below it.
  std::int32_t open_type_params(Seq<TypeParam*>& params) {
    if (params.empty()) return kNotOpened;
    const bool in_class = current_kind() == ScopeKind::kClass;
    const std::int32_t outer = open(ScopeKind::kAnnotation, in_class);
    for (TypeParam* param : params) {
      bind(param->name);
      if (param->kind == TypeParamKind::TypeVar && param->bound) {
        const std::int32_t bound_outer = open(ScopeKind::kAnnotation, in_class);
        walk(param->bound);
        close(bound_outer);
      }
    }
    return outer;
  }
  void close_type_params(std::int32_t outer) {
    if (outer != kNotOpened) close(outer);
  }

  // ---------------------------------------------------------------- statements

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def(as<FunctionDefStmt>(node));
      case StmtKind::ClassDef: return class_def(as<ClassDefStmt>(node));
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        target(alias->name);
        const bool in_class = current_kind() == ScopeKind::kClass;
        const std::int32_t outer = open_type_params(alias->type_params);
        const std::int32_t value_outer = open(ScopeKind::kAnnotation, in_class);
        walk(alias->value);
        close(value_outer);
        return close_type_params(outer);
      }
      case StmtKind::Assign:
        for (Expr*& element : as<AssignStmt>(node)->targets) target(element);
        return walk(as<AssignStmt>(node)->value);
      case StmtKind::AugAssign:
        target(as<AugAssignStmt>(node)->target);
        return walk(as<AugAssignStmt>(node)->value);
      case StmtKind::AnnAssign: {
        auto* assign = as<AnnAssignStmt>(node);
        target(assign->target);
        walk(assign->annotation);
        return walk_optional(assign->value);
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        target(loop->target);
        walk(loop->iter);
        suite(loop->body, true);
        return suite(loop->orelse, false);
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        for (WithItem& item : with->items) {
          walk(item.context_expr);
          if (item.optional_vars) target(item.optional_vars);
        }
        return suite(with->body, true);
      }
      case StmtKind::Delete:
        for (Expr*& element : as<DeleteStmt>(node)->targets) target(element);
        return;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        suite(block->body, true);
        for (ExceptHandler* handler : block->handlers) {
          walk_optional(handler->type);
          bind(handler->name);
          suite(handler->body, true);
        }
        suite(block->orelse, false);
        return suite(block->finalbody, false);
      }
      case StmtKind::Import:
      case StmtKind::ImportFrom: return import(node);
      case StmtKind::Global:
        for (Text& name : as<GlobalStmt>(node)->names) declare(name, kGlobal);
        return;
      case StmtKind::Nonlocal:
        for (Text& name : as<GlobalStmt>(node)->names) declare(name, kNonlocal);
        return;
      case StmtKind::Expr:
        if (const CallExpr* call = pyimport_call(node)) return pyimport_marker(call);
        return walk(as<ExprStmt>(node)->value);
      default:
        return statement_children(node);
    }
  }

  void function_def(FunctionDefStmt* function) {
    bind(function->name);
    walk_each(function->decorator_list);
    defaults(*function->args);
    const std::int32_t outer = open_type_params(function->type_params);
    annotations(*function->args);
    walk_optional(function->returns);
    const std::int32_t body_outer = open(ScopeKind::kFunction);
    parameter_names(*function->args);
    suite(function->body, true);
    close(body_outer);
    close_type_params(outer);
  }

  void class_def(ClassDefStmt* klass) {
    bind(klass->name);
    walk_each(klass->decorator_list);
    const std::int32_t outer = open_type_params(klass->type_params);
    walk_each(klass->bases);
    for (Keyword* keyword : klass->keywords) walk(keyword->value);
    const std::int32_t body_outer = open(ScopeKind::kClass);
    suite(klass->body, true);
    close(body_outer);
    close_type_params(outer);
  }

  // An import binds its aliases' names; one that binds what a managed import
  // binds is no collision.
  void import(Stmt* node) {
    bindings_.clear();
    add_import_bindings(node, bindings_);
    if (recording()) {
      for (ImportBinding& binding : bindings_) {
        const std::ptrdiff_t name = scopes_.name_of(binding.name);
        if (name < 0) continue;
        const bool shared = scopes_.managed_targets_.count(binding.target) != 0;
        scopes_.flags(current_, std::size_t(name)) |= std::uint8_t(kBinds | (shared ? 0 : kOwn));
      }
      return;
    }
    for (std::size_t name = 0; name < scopes_.names_.size(); ++name) {
      if (!moves(name)) continue;
      for (const ImportBinding& binding : bindings_) {
        if (scopes_.name_of(binding.name) == std::ptrdiff_t(name)) {
          move_binding_in_statement(node, *arena_, scopes_.names_[name], aliases_[name]);
          break;
        }
      }
    }
  }

  // The root's own markers are the managed imports; a nested scope's bind
  // there what they import. Their keywords are module paths, not uses.
  void pyimport_marker(const CallExpr* call) {
    if (!recording()) return;
    marker_names_.clear();
    add_valid_pyimport_bound_names(call, marker_names_);
    for (std::string_view text : marker_names_) {
      const std::ptrdiff_t name = scopes_.name_of(text);
      if (name < 0) continue;
      scopes_.flags(current_, std::size_t(name)) |= std::uint8_t(current_ == 0 ? kBinds : kBinds | kOwn);
    }
  }

  // ---------------------------------------------------------------- parameters

  void parameter_names(Arguments& parameters) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (ParameterEntry& entry : *list) bind(entry.parameter->arg);
    }
    for (Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) bind(single->arg);
    }
  }

  void defaults(Arguments& parameters) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (ParameterEntry& entry : *list) walk_optional(entry.default_value);
    }
  }

  void annotations(Arguments& parameters) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (ParameterEntry& entry : *list) walk_optional(entry.parameter->annotation);
    }
    for (Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) walk_optional(single->annotation);
    }
  }

  // ---------------------------------------------------------------- expressions

  // A binding position: names bind, through tuples, lists and stars;
  // attributes and subscripts read what they are taken from.
  void target(Expr*& node) {
    stack_guard_check();
    switch (node->kind) {
      case ExprKind::Name: return bind(as<NameExpr>(node)->id);
      case ExprKind::Tuple:
      case ExprKind::List:
        for (Expr*& element : as<SequenceExpr>(node)->elts) target(element);
        return;
      case ExprKind::Starred: return target(as<StarredExpr>(node)->value);
      default: return walk(node);
    }
  }

  void expression(Expr*& node) {
    switch (node->kind) {
      case ExprKind::Name: return use(as<NameExpr>(node)->id);
      case ExprKind::NamedExpr: {
        auto* named = as<NamedExprExpr>(node);
        walk(named->value);
        return assignment_expression_target(named->target);
      }
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(node);
        defaults(*lambda->args);
        const std::int32_t outer = open(ScopeKind::kFunction);
        parameter_names(*lambda->args);
        walk(lambda->body);
        return close(outer);
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(node);
        const std::int32_t outer = open_comprehension(comprehension->generators);
        walk(comprehension->elt);
        return close(outer);
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(node);
        const std::int32_t outer = open_comprehension(comprehension->generators);
        walk(comprehension->key);
        walk(comprehension->value);
        return close(outer);
      }
      case ExprKind::Call: return call(as<CallExpr>(node));
      default: return expression_children(node);
    }
  }

  // The first iterable is evaluated outside; the rest inside the new scope.
  std::int32_t open_comprehension(Seq<Comprehension>& generators) {
    if (!generators.empty()) walk(generators[0].iter);
    const std::int32_t outer = open(ScopeKind::kComprehension);
    bool first = true;
    for (Comprehension& generator : generators) {
      target(generator.target);
      if (!first) walk(generator.iter);
      walk_each(generator.ifs);
      first = false;
    }
    return outer;
  }

  // `:=` binds in the nearest scope that is no comprehension; the
  // comprehensions on the way reach it as global (a module) or nonlocal.
  void assignment_expression_target(Expr*& node) {
    if (node->kind != ExprKind::Name) return walk(node);
    Text& slot = as<NameExpr>(node)->id;
    const std::ptrdiff_t name = scopes_.name_of(slot);
    if (name < 0) return;
    if (!recording()) return rename(slot, std::size_t(name));
    std::int32_t scope = current_;
    while (scopes_.scopes_[std::size_t(scope)].kind == ScopeKind::kComprehension) {
      scope = scopes_.scopes_[std::size_t(scope)].parent;
    }
    const std::uint8_t how = scopes_.scopes_[std::size_t(scope)].kind == ScopeKind::kModule ? kGlobal : kNonlocal;
    for (std::int32_t on_the_way = current_; on_the_way != scope;
         on_the_way = scopes_.scopes_[std::size_t(on_the_way)].parent) {
      scopes_.flags(on_the_way, std::size_t(name)) |= how;
    }
    scopes_.flags(scope, std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
  }

  // Keyword names are the callee's parameters, not names of this scope.
  void call(CallExpr* node) {
    bool rebind = false;
    if (!recording() && callee_is_one_of(node, {marker::kImport, marker::kPass}) && !node->args.empty() &&
        node->args[0]->kind == ExprKind::Name) {
      const std::ptrdiff_t name = scopes_.name_of(as<NameExpr>(node->args[0])->id);
      rebind = name >= 0 && moves(std::size_t(name));
    }
    expression_children(node);
    if (rebind) rebind_marker_call_keywords(node->keywords, *arena_);
  }

  // Capture names bind; values and classes are read (from their first name).
  void pattern(Pattern* node) {
    switch (node->kind) {
      case PatternKind::MatchValue: return walk(as<MatchValuePattern>(node)->value);
      case PatternKind::MatchClass: walk(as<MatchClassPattern>(node)->cls); break;
      case PatternKind::MatchMapping: {
        auto* mapping = as<MatchMappingPattern>(node);
        walk_each(mapping->keys);
        bind(mapping->rest);
        break;
      }
      case PatternKind::MatchStar: return bind(as<MatchStarPattern>(node)->name);
      case PatternKind::MatchAs:
        pattern_children(node);
        return bind(as<MatchAsPattern>(node)->name);
      default:
        break;
    }
    pattern_children(node);
  }

  static constexpr std::int32_t kNotOpened = -2;

  ScopeHygiene& scopes_;
  std::span<const Text> aliases_;
  Arena* arena_;
  std::int32_t current_ = 0;
  std::int32_t next_ = 1;
  std::vector<ImportBinding> bindings_;
  std::set<std::string_view> marker_names_;
};

ScopeHygiene::ScopeHygiene(Kind kind, Seq<Stmt*>& body, Arguments* parameters, std::span<const std::string_view> names,
                           const std::set<std::string>& managed_targets)
    : kind_(kind), body_(body), parameters_(parameters), names_(names), managed_targets_(managed_targets) {
  Walk(*this).run();
  resolve();
}

std::ptrdiff_t ScopeHygiene::name_of(std::string_view text) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_identifier(text, names_[i])) return std::ptrdiff_t(i);
  }
  return -1;
}

void ScopeHygiene::resolve() {
  const std::size_t count = names_.size();
  const std::int32_t module = scopes_[0].kind == ScopeKind::kModule ? 0 : kOutside;
  // free_[scope, name]: where a name that a scope nested in `scope` does not
  // bind is found, looking from `scope` outwards; classes are passed over.
  std::vector<std::int32_t> free(scopes_.size() * count, kOutside);
  owners_.assign(scopes_.size() * count, kOutside);
  collides_.assign(count, false);
  auto outer_free = [&](const Scope& scope, std::size_t name) {
    return scope.parent == kOutside ? kOutside : free[std::size_t(scope.parent) * count + name];
  };
  // Scopes were entered in order: every scope's parent comes before it.
  for (std::size_t at = 0; at < scopes_.size(); ++at) {
    const Scope& scope = scopes_[at];
    for (std::size_t name = 0; name < count; ++name) {
      const std::uint8_t f = flags(std::int32_t(at), name);
      std::int32_t found;
      if (scope.kind == ScopeKind::kClass) {
        found = outer_free(scope, name);
      } else if (scope.kind == ScopeKind::kModule) {
        found = std::int32_t(at);
      } else if (f & kGlobal) {
        found = module;
      } else if ((f & kNonlocal) || !(f & kBinds)) {
        found = outer_free(scope, name);
      } else {
        found = std::int32_t(at);
      }
      free[at * count + name] = found;

      std::int32_t owner;
      if (f & kGlobal) {
        owner = module;
      } else if (f & kNonlocal) {
        owner = outer_free(scope, name);
      } else if ((f & kBinds) || scope.kind == ScopeKind::kModule) {
        owner = std::int32_t(at);
      } else {
        owner = outer_free(scope, name);
        if (scope.sees_class) {
          std::int32_t klass = scope.parent;
          while (klass != kOutside && scopes_[std::size_t(klass)].kind == ScopeKind::kAnnotation) {
            klass = scopes_[std::size_t(klass)].parent;
          }
          if (klass != kOutside && scopes_[std::size_t(klass)].kind == ScopeKind::kClass &&
              (flags(klass, name) & kBinds)) {
            owner = klass;
          }
        }
      }
      owners_[at * count + name] = owner;
      if ((f & kOwn) && owner == 0) collides_[name] = true;
    }
  }
}

void ScopeHygiene::move(std::span<const Text> aliases, Arena& arena) { Walk(*this, aliases, &arena).run(); }

}  // namespace velmora
