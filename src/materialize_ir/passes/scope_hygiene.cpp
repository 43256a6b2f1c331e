#include "materialize_ir/passes/scope_hygiene.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/binding_flow.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/import_bindings.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// What a read in code that runs as it is reached may find, by what ran before
// it there (binding_flow.h): the scope has not bound the name (a class body
// then reads the module's globals, a module Python's builtins), the
// template's own binding, or the managed import (in a class holding one).
enum : BindingFlow::Sources { kUnbound = 1, kOwnBinding = 2, kManaged = 4 };

// A loop Python leaves only by `break`: `while True:` or `while 1:`.
bool is_endless(const Expr* test) {
  if (test->kind != ExprKind::Constant) return false;
  const ConstantValue& value = as<ConstantExpr>(test)->value;
  if (value.kind == ConstantKind::Bool) return value.bool_value;
  return value.kind == ConstantKind::Int && value.text.find_first_not_of('0') != Text::npos;
}

// A pattern that matches every subject.
bool is_irrefutable(const Pattern* pattern) {
  switch (pattern->kind) {
    case PatternKind::MatchAs: {
      const Pattern* inner = as<MatchAsPattern>(pattern)->pattern;
      return !inner || is_irrefutable(inner);
    }
    case PatternKind::MatchOr:
      for (const Pattern* alternative : as<MatchSequencePattern>(pattern)->patterns) {
        if (is_irrefutable(alternative)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Every subject reaches a case body: the last case matches anything, unguarded.
bool is_exhaustive(const MatchStmt* statement) {
  if (statement->cases.empty()) return false;
  const MatchCase& last = statement->cases.back();
  return !last.guard && is_irrefutable(last.pattern);
}

}  // namespace

// One walk over the scope, entering nested scopes as Python's compiler does
// and in the order Python runs the code (what is evaluated where: a def's
// decorators, defaults and, unless it is generic, annotations in the
// enclosing scope; a comprehension's first iterable there too). It records
// what each scope binds and declares, and every slot of a name of interest
// with the scope it stands in; which of them move is decided once the scopes
// are resolved. In code that runs as it is reached it also follows what each
// name of interest may be bound to at each point (a flow per class body, and
// one for the root module's top level).
class ScopeHygiene::Walk : public ChildVisitor<ScopeHygiene::Walk> {
 public:
  static constexpr bool kSignatures = false;       // parameters are walked here
  static constexpr bool kTypeParamBounds = false;  // so are type parameters
  static constexpr bool kTypeAliases = false;      // and `type` statements
  static constexpr bool kPatterns = true;

  Walk(ScopeHygiene& scopes, ScopeKind kind, std::string_view class_name)
      : scopes_(scopes), root_kind_(kind), root_class_(class_name) {}

  void run() {
    const bool klass = root_kind_ == ScopeKind::kClass;
    const bool module = root_kind_ == ScopeKind::kModule;
    scopes_.scopes_.push_back(Scope{root_kind_, kOutside, false, module || klass, module, mangling_name(root_class_),
                                    klass ? root_class_ : scopes_.scope_name_});
    scopes_.flags_.assign(count(), 0);
    if (module || klass) begin_flow();
    if (scopes_.parameters_) parameter_names(*scopes_.parameters_, Role::kParameter);
    walk_statements(scopes_.body_);
    if (module || klass) end_flow();
  }

 private:
  friend class ChildVisitor<Walk>;
  using State = BindingFlow::State;

  std::size_t count() const { return scopes_.names_.size(); }
  std::ptrdiff_t name_of(std::string_view text) const {
    return scopes_.name_of(text, scope().mangling);
  }
  const Scope& scope() const { return scopes_.scopes_[std::size_t(current_)]; }
  std::uint8_t& flags(std::size_t name) { return scopes_.flags(current_, name); }

  // ---------------------------------------------------------------- flows

  struct Flow {
    std::int32_t scope;
    BindingFlow flow;
  };

  void begin_flow() { flows_.push_back(Flow{current_, BindingFlow(count(), kUnbound)}); }
  void end_flow() {
    flows_.back().flow.finish([this](std::size_t id, BindingFlow::Sources more) {
      Slot& slot = scopes_.slots_[id / 2];
      (id % 2 ? slot.module_sources : slot.sources) |= more;
    });
    flows_.pop_back();
  }

  // The flow of the scope being walked; null where its code does not run as
  // it is reached.
  BindingFlow* flow() { return !flows_.empty() && flows_.back().scope == current_ ? &flows_.back().flow : nullptr; }
  bool class_flowing() const {
    return !flows_.empty() && flows_.back().scope == current_ && scope().kind == ScopeKind::kClass;
  }
  // The root module's flow, while code that runs as its top level runs is walked.
  BindingFlow* module_flow() { return scope().in_module_run ? &flows_.front().flow : nullptr; }
  BindingFlow::Sources module_sources(std::size_t name) {
    BindingFlow* module = module_flow();
    return module ? module->at(name) : 0;
  }

  // A binding of the current scope's code: in its flow, or in the module's
  // where the scope declares the name global.
  void flow_bind(std::size_t name, BindingFlow::Sources source) {
    const std::uint8_t declared = flags(name) & (kGlobal | kNonlocal);
    if (declared == kGlobal) {
      if (BindingFlow* module = module_flow()) module->bind(name, kOwnBinding);
    } else if (!declared) {
      if (BindingFlow* own = flow()) own->bind(name, source);
    }
  }

  // The state now (empty outside code that runs as it is reached).
  State snapshot() {
    BindingFlow* own = flow();
    return own ? own->state() : State();
  }
  void restore(const State& saved) {
    if (BindingFlow* own = flow()) own->restore(saved);
  }
  void merge(const State& from) {
    if (BindingFlow* own = flow()) own->merge(from);
  }
  void open_region() {
    if (BindingFlow* own = flow()) own->open_region();
  }
  State close_region() {
    BindingFlow* own = flow();
    return own ? own->close_region() : State();
  }

  // ---------------------------------------------------------------- slots

  std::size_t record(Text& text, std::size_t name, Role role, std::uint8_t sources = 0,
                     std::uint8_t in_module = 0, const Expr* node = nullptr) {
    const std::size_t slot = scopes_.slots_.size();
    scopes_.slots_.push_back(Slot{&text, statement_, node, current_, std::uint32_t(name), role, sources, in_module});
    if (in_module) module_flow()->note_read(slot * 2 + 1, name);
    return slot;
  }

  // A slot that binds its name in the current scope; its slot index, or
  // kNoSlot when it names nothing of interest. `read`: what a read of the
  // name in the same slot found first (`x += 1` at the module's top level),
  // by `node`.
  std::size_t bind(Text& slot, Role role = Role::kName, std::uint8_t read = 0, const Expr* node = nullptr) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return kNoSlot;
    flags(std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
    const std::size_t index = record(slot, std::size_t(name), role, 0, read, node);
    flow_bind(std::size_t(name), kOwnBinding);
    return index;
  }
  void bind(OptText& slot) {
    if (slot) bind(*slot);
  }

  // A slot that reads its name in the current scope, that of `node`.
  void use(Text& slot, const Expr* node) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return;
    if (class_flowing()) {
      record_class_read(slot, std::size_t(name), Role::kClassRead, current_, node);
    } else if (const std::int32_t klass = flowing_class_seen(std::size_t(name)); klass != kOutside) {
      record_class_read(slot, std::size_t(name), Role::kClassRead, klass, node);
    } else {
      record(slot, std::size_t(name), Role::kName, 0, module_sources(std::size_t(name)), node);
    }
  }

  // A class body's read by `node`, of the sources it finds in `klass` (whose
  // flow is the innermost), made in the scope being walked.
  std::size_t record_class_read(Text& text, std::size_t name, Role role, std::int32_t klass, const Expr* node) {
    const std::int32_t at = current_;
    current_ = klass;  // the read is decided as the class's
    BindingFlow& flow = flows_.back().flow;
    const std::size_t slot = record(text, name, role, flow.at(name), module_sources(name), node);
    current_ = at;
    flow.note_read(slot * 2, name);
    return slot;
  }

  // The class whose namespace a read in an annotation scope that runs at
  // once (a generic def's annotations, a generic class's bases) looks in
  // first, while that class's body runs: the annotation scope's parent,
  // where it does not bind the name itself (a type parameter); else kOutside.
  std::int32_t flowing_class_seen(std::size_t name) const {
    const Scope& here = scope();
    if (here.kind != ScopeKind::kAnnotation || !here.sees_class || !here.at_once) return kOutside;
    if (scopes_.flags(current_, name) & kBinds) return kOutside;
    if (flows_.empty() || flows_.back().scope != here.parent) return kOutside;
    return here.parent;
  }

  // A slot that declares its name `how` in the current scope: `global`,
  // `nonlocal`, or as the scope's own (kBinds) without binding it; which
  // name, or -1.
  std::ptrdiff_t declare(Text& slot, std::uint8_t how) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return name;
    flags(std::size_t(name)) |= how;
    record(slot, std::size_t(name), Role::kName);
    if (current_ == 0 && (how & (kGlobal | kNonlocal))) {
      scopes_.declarations_.push_back(Declaration{statement_, std::uint32_t(name)});
    }
    return name;
  }

  // A bare annotation, or `del`: the name is the scope's, but nothing is
  // bound (`del` unbinds: later reads find what lies behind the scope).
  void declare_local(Text& slot, bool deletes) {
    const std::ptrdiff_t name = declare(slot, kBinds);
    if (name >= 0 && deletes) flow_bind(std::size_t(name), kUnbound);
  }

  // ---------------------------------------------------------------- scopes

  // Enters a new scope below the current one; returns the one to go back to.
  // Its private names mangle as the current scope's, unless it is a class.
  // `at_once`: its code runs when the code around it reaches it.
  std::int32_t open(ScopeKind kind, bool at_once, bool sees_class = false, std::string_view name = {}) {
    const std::int32_t outer = current_;
    const Scope& around = scope();
    const std::string_view mangling = kind == ScopeKind::kClass ? mangling_name(name) : around.mangling;
    scopes_.scopes_.push_back(Scope{kind, outer, sees_class, at_once, around.in_module_run && at_once, mangling, name});
    scopes_.flags_.resize(scopes_.flags_.size() + count(), 0);
    current_ = std::int32_t(scopes_.scopes_.size() - 1);
    return outer;
  }
  void close(std::int32_t outer) { current_ = outer; }

  // A generic def's, class's or alias's type parameters get a scope of their
  // own (which binds them), whose code runs when the statement runs;
  // kNotOpened when not generic. Each bound is a scope below it, evaluated
  // later. A generic class's mangle by the class's own name.
  std::int32_t open_type_params(Seq<TypeParam*>& params, std::string_view class_name = {}) {
    if (params.empty()) return kNotOpened;
    const bool in_class = scope().kind == ScopeKind::kClass;
    const std::int32_t outer = open(ScopeKind::kAnnotation, true, in_class);
    if (!class_name.empty()) scopes_.scopes_[std::size_t(current_)].mangling = mangling_name(class_name);
    for (TypeParam* param : params) {
      bind(param->name);
      if (param->kind == TypeParamKind::TypeVar && param->bound) {
        const std::int32_t bound_outer = open(ScopeKind::kAnnotation, false, in_class);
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

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    Seq<Stmt*>* const outer = list_;
    list_ = &list;
    for (Stmt* statement : list) walk(statement);
    list_ = outer;
  }

  void statement(Stmt* node) {
    const Stmt* const outer = statement_;
    statement_ = node;
    statement_kinds(node);
    statement_ = outer;
  }

  void statement_kinds(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def(as<FunctionDefStmt>(node));
      case StmtKind::ClassDef: return class_def(as<ClassDefStmt>(node));
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        const bool in_class = scope().kind == ScopeKind::kClass;
        const std::int32_t outer = open_type_params(alias->type_params);
        const std::int32_t value_outer = open(ScopeKind::kAnnotation, false, in_class);
        walk(alias->value);
        close(value_outer);
        close_type_params(outer);
        return target(alias->name);
      }
      case StmtKind::Assign:
        walk(as<AssignStmt>(node)->value);
        for (Expr*& element : as<AssignStmt>(node)->targets) target(element);
        return;
      case StmtKind::AugAssign: return augmented_assignment(as<AugAssignStmt>(node));
      case StmtKind::AnnAssign: return annotated_assignment(as<AnnAssignStmt>(node));
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* statement = as<ForStmt>(node);
        walk(statement->iter);
        return loop([&] { target(statement->target); }, statement->body, statement->orelse, false);
      }
      case StmtKind::While: {
        auto* statement = as<WhileStmt>(node);
        return loop([&] { walk(statement->test); }, statement->body, statement->orelse, is_endless(statement->test));
      }
      case StmtKind::Break:
        if (BindingFlow* own = flow()) own->leave_loop();
        return;
      case StmtKind::If: {
        auto* branch = as<IfStmt>(node);
        walk(branch->test);
        const State entry = snapshot();
        suite(branch->body, true);
        const State taken = snapshot();
        restore(entry);
        suite(branch->orelse, false);
        return merge(taken);
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        // A context manager may swallow an exception raised anywhere in the block.
        auto* with = as<WithStmt>(node);
        const State entry = snapshot();
        open_region();
        for (WithItem& item : with->items) {
          walk(item.context_expr);
          if (item.optional_vars) target(item.optional_vars);
        }
        suite(with->body, true);
        merge(close_region());
        return merge(entry);
      }
      case StmtKind::Match: return match(as<MatchStmt>(node));
      case StmtKind::Try:
      case StmtKind::TryStar: return try_block(as<TryStmt>(node), node->kind == StmtKind::TryStar);
      case StmtKind::Delete:
        for (Expr*& element : as<DeleteStmt>(node)->targets) deletion(element);
        return;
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

  // A loop whose `head` (its target, or its test) and body run any number
  // of times; `break` may leave it before or after its `else`. An endless
  // loop is left only by `break`, with what was bound there.
  template <class Head>
  void loop(Head head, Seq<Stmt*>& body, Seq<Stmt*>& orelse, bool endless) {
    BindingFlow* own = flow();
    const State entry = snapshot();
    if (own) own->open_loop();
    head();
    suite(body, true);
    BindingFlow::LoopExit exit;
    if (own) exit = own->close_loop();
    if (endless && exit.broken) {
      suite(orelse, false);  // never runs
      return restore(*exit.broken);
    }
    merge(entry);
    merge(exit.bound);
    suite(orelse, false);
    merge(entry);
    merge(exit.bound);
  }

  // A handler may start anywhere in the body; `except*` handlers run one
  // after another for one exception group, so a later one may also start
  // anywhere in an earlier one. Only code that completes reaches the code
  // after the statement, through the finally block, which an exception may
  // reach from anywhere too.
  void try_block(TryStmt* block, bool star) {
    BindingFlow* own = flow();
    const State entry = snapshot();
    const std::optional<State> breaks = own ? own->breaks() : std::nullopt;
    open_region();  // everything the statement binds, for its finally block
    open_region();
    suite(block->body, true);
    State raised = close_region();  // where a handler may start
    BindingFlow::merge(raised, entry);
    const State completed = snapshot();
    State handled;
    for (ExceptHandler* handler : block->handlers) {
      restore(raised);
      if (star) open_region();
      walk_optional(handler->type);
      bind(handler->name);
      suite(handler->body, true);
      if (handler->name) {
        // The name is deleted on the way out of the handler.
        const std::ptrdiff_t name = name_of(*handler->name);
        if (name >= 0) flow_bind(std::size_t(name), kUnbound);
      }
      BindingFlow::merge(handled, snapshot());
      if (star) BindingFlow::merge(raised, close_region());
    }
    restore(completed);
    suite(block->orelse, false);
    merge(handled);
    const State all = close_region();
    if (block->finalbody.empty() || !own) {
      suite(block->finalbody, false);
      return;
    }
    const State completing = snapshot();
    merge(entry);
    merge(all);
    open_region();
    suite(block->finalbody, false);
    const State finally_bound = close_region();
    // After the statement: what the finally block binds, from wherever it
    // started; every other name as the completing code left it.
    State after = completing;
    for (std::size_t name = 0; name < after.size(); ++name) {
      if (finally_bound[name]) after[name] = own->at(name);
    }
    own->pass_breaks_through(breaks, finally_bound, own->state());
    restore(after);
  }

  void match(MatchStmt* statement) {
    walk(statement->subject);
    BindingFlow* own = flow();
    const State entry = snapshot();
    open_region();  // a pattern that fails may have bound some of its names
    State out;
    for (MatchCase& match_case : statement->cases) {
      if (own) {
        State start = entry;
        BindingFlow::merge(start, own->region_bound());
        own->restore(std::move(start));
      }
      walk(match_case.pattern);
      walk_optional(match_case.guard);
      suite(match_case.body, true);
      BindingFlow::merge(out, snapshot());
    }
    const State bound = close_region();
    restore(out);
    if (is_exhaustive(statement)) return;
    merge(entry);
    merge(bound);
  }

  void function_def(FunctionDefStmt* function) {
    walk_each(function->decorator_list);
    defaults(*function->args);
    const std::int32_t outer = open_type_params(function->type_params);
    annotations(*function->args);
    walk_optional(function->returns);
    const std::int32_t body_outer = open(ScopeKind::kFunction, false, false, function->name);
    parameter_names(*function->args, Role::kName);
    suite(function->body, true);
    close(body_outer);
    close_type_params(outer);
    bind(function->name);
  }

  void class_def(ClassDefStmt* klass) {
    walk_each(klass->decorator_list);
    const std::int32_t outer = open_type_params(klass->type_params, klass->name);
    walk_each(klass->bases);
    for (Keyword* keyword : klass->keywords) walk(keyword->value);
    const std::int32_t body_outer = open(ScopeKind::kClass, true, false, klass->name);
    begin_flow();
    suite(klass->body, true);
    end_flow();
    close(body_outer);
    close_type_params(outer);
    const std::size_t slot = bind(klass->name);
    if (slot != kNoSlot) scopes_.classes_.push_back(ClassSite{klass, slot});
  }

  // `x += v` reads x, then binds it: in a class body the read may find the
  // module's binding and the binding is the class's own; at the module's
  // top level the read may find the builtin.
  void augmented_assignment(AugAssignStmt* assign) {
    if (assign->target->kind != ExprKind::Name) {
      walk(assign->target);
      return walk(assign->value);
    }
    Text& slot = as<NameExpr>(assign->target)->id;
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0 || !class_flowing()) {
      const std::uint8_t read = name < 0 ? 0 : module_sources(std::size_t(name));
      walk(assign->value);
      if (name >= 0) bind(slot, Role::kName, read, assign->target);
      return;
    }
    const std::size_t index = record_class_read(slot, std::size_t(name), Role::kClassUpdate, current_, assign->target);
    scopes_.updates_.push_back(UpdateSite{list_, assign, index});
    walk(assign->value);
    flags(std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
    flow_bind(std::size_t(name), kOwnBinding);
  }

  // The value is evaluated, then bound, then the annotation. Without a value
  // a name is only declared.
  void annotated_assignment(AnnAssignStmt* assign) {
    walk_optional(assign->value);
    if (assign->target->kind == ExprKind::Name) {
      Text& slot = as<NameExpr>(assign->target)->id;
      if (assign->value) {
        bind(slot);
      } else {
        declare_local(slot, false);
      }
    } else if (assign->value) {
      target(assign->target);
    } else {
      walk(assign->target);
    }
    walk(assign->annotation);
  }

  void deletion(Expr*& node) {
    stack_guard_check();
    switch (node->kind) {
      case ExprKind::Name: return declare_local(as<NameExpr>(node)->id, true);
      case ExprKind::Tuple:
      case ExprKind::List:
        for (Expr*& element : as<SequenceExpr>(node)->elts) deletion(element);
        return;
      default: return walk(node);
    }
  }

  // An import binds its aliases' names; one that binds what a managed import
  // binds is no collision. A star import binds what only running it tells.
  void import(Stmt* node) {
    if (node->kind == StmtKind::ImportFrom && current_ == 0 && !scopes_.star_import_) {
      for (const Alias* alias : as<ImportFromStmt>(node)->names) {
        if (alias->name == "*") scopes_.star_import_ = node;
      }
    }
    bindings_.clear();
    add_import_bindings(node, bindings_);
    for (const ImportBinding& binding : bindings_) {
      const std::ptrdiff_t name = name_of(binding.name);
      if (name < 0) continue;
      const bool shared = scopes_.managed_targets_.count(binding.target) != 0;
      flags(std::size_t(name)) |= std::uint8_t(kBinds | (shared ? 0 : kOwn));
      // In a class that holds the managed import, an equal import binds what it binds.
      flow_bind(std::size_t(name), shared && current_ == 0 && root_kind_ == ScopeKind::kClass ? kManaged : kOwnBinding);
      std::vector<ImportSite>& imports = scopes_.imports_;
      if (imports.empty() || imports.back().statement != node || imports.back().name != std::uint32_t(name)) {
        imports.push_back(ImportSite{node, current_, std::uint32_t(name)});
      }
    }
  }

  // The root's own markers are the managed imports; a nested scope's bind
  // there what they import. Their keywords are module paths, not uses. At a
  // module's top level the template's code runs as if the managed import
  // were not there: what a read finds there is unchanged.
  void pyimport_marker(const CallExpr* call) {
    marker_names_.clear();
    add_valid_pyimport_bound_names(call, marker_names_);
    for (std::string_view text : marker_names_) {
      const std::ptrdiff_t name = name_of(text);
      if (name < 0) continue;
      flags(std::size_t(name)) |= std::uint8_t(current_ == 0 ? kBinds : kBinds | kOwn);
      if (current_ != 0) {
        flow_bind(std::size_t(name), kOwnBinding);
      } else if (root_kind_ == ScopeKind::kClass) {
        flow_bind(std::size_t(name), kManaged);
      }
    }
  }

  // ---------------------------------------------------------------- parameters

  void parameter_names(Arguments& parameters, Role role) {
    for_each_parameter(parameters, [&](Arg& parameter) { bind(parameter.arg, role); });
  }

  void annotations(Arguments& parameters) {
    for_each_parameter(parameters, [this](Arg& parameter) { walk_optional(parameter.annotation); });
  }

  // ---------------------------------------------------------------- expressions

  // A binding position: names bind, through tuples, lists and stars;
  // attributes and subscripts read what they are taken from.
  void target(Expr*& node) {
    stack_guard_check();
    switch (node->kind) {
      case ExprKind::Name: bind(as<NameExpr>(node)->id); return;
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
      case ExprKind::Name: return use(as<NameExpr>(node)->id, node);
      case ExprKind::NamedExpr: {
        auto* named = as<NamedExprExpr>(node);
        walk(named->value);
        return assignment_expression_target(named->target);
      }
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(node);
        defaults(*lambda->args);
        const std::int32_t outer = open(ScopeKind::kFunction, false);
        parameter_names(*lambda->args, Role::kName);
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
  // Its code runs where it stands (a generator's is taken as running there
  // too: where one runs later, its reads are taken as reads of that point).
  std::int32_t open_comprehension(Seq<Comprehension>& generators) {
    if (!generators.empty()) walk(generators[0].iter);
    const std::int32_t outer = open(ScopeKind::kComprehension, true);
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
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return;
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
    record(slot, std::size_t(name), Role::kName);
    if (!flows_.empty() && flows_.back().scope == scope) flows_.back().flow.bind(std::size_t(name), kOwnBinding);
  }

  // Keyword names are the callee's parameters, not names of this scope. A
  // `velmora_import`/`velmora_pass` call is rebound where its subject moves.
  void call(CallExpr* node) {
    const std::size_t first = scopes_.slots_.size();
    expression_children(node);
    if (!callee_is_one_of(node, {marker::kImport, marker::kPass}) || node->args.empty() ||
        node->args[0]->kind != ExprKind::Name) {
      return;
    }
    const Text* subject = &as<NameExpr>(node->args[0])->id;
    for (std::size_t i = first; i < scopes_.slots_.size(); ++i) {
      if (scopes_.slots_[i].text == subject) return scopes_.markers_.push_back(MarkerSite{node, i});
    }
  }

  // Capture names bind; values and classes are read (from their first name).
  void pattern(Pattern* node) {
    pattern_parts(node, [this](OptText& name) { bind(name); });
  }

  static constexpr std::int32_t kNotOpened = -2;
  static constexpr std::size_t kNoSlot = std::size_t(-1);

  ScopeHygiene& scopes_;
  ScopeKind root_kind_;
  std::string_view root_class_;
  std::int32_t current_ = 0;
  Seq<Stmt*>* list_ = nullptr;          // the list of the statement being walked
  const Stmt* statement_ = nullptr;     // the innermost statement being walked
  // Innermost last; the root module's first. A deque: a block holds on to its
  // scope's flow while class bodies inside it push theirs.
  std::deque<Flow> flows_;
  std::vector<ImportBinding> bindings_;
  std::set<std::string_view> marker_names_;
};

ScopeHygiene::ScopeHygiene(ScopeKind kind, std::string_view scope_name, Seq<Stmt*>& body, Arguments* parameters,
                           std::string_view class_name, std::span<const std::string_view> names,
                           const std::set<std::string>& managed_targets, const LoweringContext& context)
    : body_(body),
      parameters_(parameters),
      names_(names),
      scope_name_(scope_name),
      managed_targets_(managed_targets),
      context_(context) {
  const std::string_view mangling = mangling_name(class_name);
  spelled_.reserve(names.size());
  for (std::string_view name : names) {
    spelled_.push_back(!mangling.empty() && is_private_name(name) ? fmt::format("_{}{}", mangling, name)
                                                                   : std::string(name));
  }
  Walk(*this, kind, class_name).run();
  resolve();
  check_declarations();
}

std::ptrdiff_t ScopeHygiene::name_of(std::string_view text, std::string_view mangling) const {
  if (!mangling.empty() && is_private_name(text)) {
    for (std::size_t i = 0; i < spelled_.size(); ++i) {
      if (is_mangled_form(spelled_[i], mangling, text)) return std::ptrdiff_t(i);
    }
    return -1;
  }
  for (std::size_t i = 0; i < spelled_.size(); ++i) {
    if (names_identifier(text, spelled_[i])) return std::ptrdiff_t(i);
  }
  return -1;
}

void ScopeHygiene::resolve() {
  const std::size_t count = names_.size();
  const std::int32_t module = scopes_[0].kind == ScopeKind::kModule ? 0 : kOutside;
  // free[scope, name]: where a name that a scope nested in `scope` does not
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

std::string ScopeHygiene::place_of(const Stmt& statement) const { return context_.places.place_of(statement); }

std::string ScopeHygiene::place_of(const Slot& slot) const {
  return slot.node ? context_.places.place_of(*slot.statement, *slot.node) : place_of(*slot.statement);
}

void ScopeHygiene::check_declarations() const {
  if (scopes_[0].kind == ScopeKind::kModule || declarations_.empty()) return;
  const Declaration& first = declarations_.front();
  const bool global = flags(0, first.name) & kGlobal;
  schema_fail(
      "{} `{}` declares `{}` {} at {}, so a managed import of `{}` in it would bind the {} `{}`: give the "
      "managed import another name, or move it out of `{}`",
      scopes_[0].kind == ScopeKind::kClass ? "class" : "def", scopes_[0].name, names_[first.name],
      global ? "global" : "nonlocal", place_of(*first.statement), names_[first.name],
      global ? "module's" : "enclosing def's", names_[first.name], scopes_[0].name);
}

int ScopeHygiene::read_moves(const Slot& slot, std::span<const Text> aliases) const {
  if (aliases[slot.name].empty()) return 0;
  const std::uint8_t f = flags(slot.scope, slot.name);
  if ((f & (kGlobal | kNonlocal)) || !(f & kBinds)) return owner(slot.scope, slot.name) == 0;
  // A name the class binds: looked up in its namespace, then in the module's.
  const bool globals_move = scopes_[0].kind == ScopeKind::kModule;
  const bool class_moves = slot.scope == 0;
  bool moves = false, stays = false;
  if (slot.sources & kUnbound) (globals_move ? moves : stays) = true;
  if (slot.sources & kOwnBinding) (class_moves ? moves : stays) = true;
  if (slot.sources & kManaged) stays = true;
  if (moves && stays) return -1;
  return moves;
}

bool ScopeHygiene::may_find_builtin(const Slot& slot) const {
  return (slot.module_sources & kUnbound) && context_.builtins.contains(names_[slot.name]);
}

void ScopeHygiene::refuse_class_read(const Slot& slot) const {
  schema_fail(
      "class `{}` reads `{}` at {} where what has run decides whether that is the class's own binding or the "
      "module's, and a managed import of that name moves only one of them",
      scopes_[std::size_t(slot.scope)].name, names_[slot.name], place_of(slot));
}

void ScopeHygiene::refuse_builtin_read(const Slot& slot) const {
  schema_fail(
      "`{0}` at {1} is read where the module may not have bound it, so Python finds the builtin `{0}` there, "
      "which no alias of the template's own `{0}` can stand for: bind `{0}` before that read, or give the managed "
      "import of `{0}` another name",
      names_[slot.name], place_of(slot));
}

namespace {

const char* operator_symbol(BinaryOperator op) {
  static constexpr const char* kSymbols[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  return kSymbols[std::size_t(op)];
}

}  // namespace

void ScopeHygiene::check_star_import(std::span<const Text> aliases) const {
  if (!star_import_) return;
  const auto moved = std::find_if(aliases.begin(), aliases.end(), [](const Text& alias) { return !alias.empty(); });
  if (moved == aliases.end()) return;
  const auto* import = as<ImportFromStmt>(star_import_);
  const std::string module = std::string(import->level.value_or(0), '.') + std::string(import->module.value_or(""));
  schema_fail(
      "`from {0} import *` at {1} may bind `{2}`, the name of a managed import that the template's own `{2}` "
      "moves out of the way of, and only running it tells which of them it replaces: import what it needs by "
      "name, or give the managed import of `{2}` another name",
      module, place_of(*import), names_[std::size_t(moved - aliases.begin())]);
}

namespace {

// `target = value`, both names.
Stmt* make_name_assignment(Arena& arena, Text target, Text value) {
  auto* assign = make_node<AssignStmt>(arena, StmtKind::Assign);
  assign->targets.push_back(arena, make_name(arena, target, ExprContext::Store));
  assign->value = make_name(arena, value);
  return assign;
}

bool is_docstring(const Stmt* statement) {
  if (statement->kind != StmtKind::Expr) return false;
  const Expr* value = as<ExprStmt>(statement)->value;
  return value->kind == ExprKind::Constant && as<ConstantExpr>(value)->value.kind == ConstantKind::Str;
}

}  // namespace

void ScopeHygiene::move(std::span<const Text> aliases, Arena& arena) {
  check_star_import(aliases);
  // What each slot does, decided before anything changes.
  enum : std::uint8_t { kStays, kMoves, kReadMoves };
  std::vector<std::uint8_t> moves(slots_.size(), kStays);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (aliases[slot.name].empty()) continue;
    const bool owned = owner(slot.scope, slot.name) == 0;
    int read = owned;
    switch (slot.role) {
      case Role::kName:
      case Role::kParameter: moves[i] = owned ? kMoves : kStays; break;
      case Role::kClassRead:
        read = read_moves(slot, aliases);
        if (read < 0) refuse_class_read(slot);
        moves[i] = read ? kMoves : kStays;
        break;
      case Role::kClassUpdate:
        read = read_moves(slot, aliases);
        if (read < 0) refuse_class_read(slot);
        if (!read && owned) {
          const auto* update = as<AugAssignStmt>(slot.statement);
          schema_fail(
              "class `{0}` updates `{1}` at {2}, reading a binding that keeps its name and binding its own, "
              "which moves to an alias out of the way of the managed import of `{1}`: write the update as "
              "`{1} = {1} {3} ...`, which reads and binds apart",
              scopes_[std::size_t(slot.scope)].name, names_[slot.name], place_of(slot),
              operator_symbol(update->op));
        }
        moves[i] = owned ? kMoves : read ? kReadMoves : kStays;
        break;
    }
    if (read > 0 && may_find_builtin(slot)) refuse_builtin_read(slot);
  }
  for (const ClassSite& site : classes_) {
    if (moves[site.slot] != kMoves) continue;
    const Text old_name = *slots_[site.slot].text;
    if (const Stmt* slots = unkeepable_slots(*site.klass, old_name)) {
      schema_fail(
          "class `{0}` at {1} moves to an alias and has private names, but its `__slots__` at {2} is not a "
          "literal of strings, so its slot names cannot keep the mangling of its old name: write `__slots__` as a "
          "literal of strings, or give the managed import of `{0}` another name",
          old_name, place_of(*site.klass), place_of(*slots));
    }
  }

  // A parameter that moves keeps its name; the body reads it through the alias.
  std::size_t start = !body_.empty() && is_docstring(body_[0]) ? 1 : 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].role == Role::kParameter && moves[i] == kMoves) {
      body_.insert(arena, start++, make_name_assignment(arena, aliases[slots_[i].name], *slots_[i].text));
    }
  }
  // A class keeps the private names its old name mangled.
  for (const ClassSite& site : classes_) {
    if (moves[site.slot] == kMoves) keep_private_names(*site.klass, *slots_[site.slot].text, arena);
  }
  // `x += v` that reads the module's binding into the class's own: the class
  // binds it from the alias first.
  for (const UpdateSite& site : updates_) {
    if (moves[site.slot] != kReadMoves) continue;
    const Slot& slot = slots_[site.slot];
    Seq<Stmt*>& list = *site.list;
    for (std::size_t at = 0; at < list.size(); ++at) {
      if (list[at] != site.statement) continue;
      list.insert(arena, at, make_name_assignment(arena, *slot.text, aliases[slot.name]));
      break;
    }
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (moves[i] == kMoves && slots_[i].role != Role::kParameter) *slots_[i].text = aliases[slots_[i].name];
  }
  for (const ImportSite& site : imports_) {
    if (!aliases[site.name].empty() && owner(site.scope, site.name) == 0) {
      move_binding_in_statement(site.statement, arena, names_[site.name], aliases[site.name]);
    }
  }
  for (const MarkerSite& site : markers_) {
    if (moves[site.slot] == kMoves) rebind_marker_call_keywords(site.call->keywords, arena);
  }
}

}  // namespace velmora
