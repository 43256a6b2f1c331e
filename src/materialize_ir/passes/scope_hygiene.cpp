#include "materialize_ir/passes/scope_hygiene.h"

#include "materialize_ir/edits/new_nodes.h"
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

// One walk over the scope, entering nested scopes as Python's compiler does
// and in the order Python runs the code (what is evaluated where: a def's
// decorators, defaults and, unless it is generic, annotations in the
// enclosing scope; a comprehension's first iterable there too). It records
// what each scope binds and declares, and every slot of a name of interest
// with the scope it stands in; which of them move is decided once the scopes
// are resolved.
//
// In a class body it also follows what each name of interest may be bound
// to in the class's namespace at each point (its sources): a branch taken or
// not, a loop run any number of times, a block left early by an exception.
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
    scopes_.scopes_.push_back(
        Scope{root_kind_, kOutside, false, mangling_name(root_class_), klass ? root_class_ : std::string_view()});
    scopes_.flags_.assign(count(), 0);
    if (klass) begin_flow();
    if (scopes_.parameters_) parameter_names(*scopes_.parameters_, Role::kParameter);
    walk_statements(scopes_.body_);
    if (klass) end_flow();
  }

 private:
  friend class ChildVisitor<Walk>;
  using State = std::vector<std::uint8_t>;  // per name: the sources a class body's read may find

  std::size_t count() const { return scopes_.names_.size(); }
  std::ptrdiff_t name_of(std::string_view text) const {
    return scopes_.name_of(text, scopes_.scopes_[std::size_t(current_)].mangling);
  }
  std::uint8_t& flags(std::size_t name) { return scopes_.flags(current_, name); }

  // ---------------------------------------------------------------- slots

  std::size_t record(Text& text, std::size_t name, Role role, std::uint8_t sources = 0) {
    scopes_.slots_.push_back(Slot{&text, current_, std::uint32_t(name), role, sources});
    return scopes_.slots_.size() - 1;
  }

  // A slot that binds its name in the current scope; its slot index, or
  // kNoSlot when it names nothing of interest.
  std::size_t bind(Text& slot, Role role = Role::kName) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return kNoSlot;
    flags(std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
    flow_set(std::size_t(name), kFromClass);
    return record(slot, std::size_t(name), role);
  }
  void bind(OptText& slot) {
    if (slot) bind(*slot);
  }

  // A slot that reads its name in the current scope.
  void use(Text& slot) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return;
    if (flowing()) {
      record_read(slot, std::size_t(name), Role::kClassRead);
    } else {
      record(slot, std::size_t(name), Role::kName);
    }
  }

  // A slot that declares its name `how` in the current scope: `global`,
  // `nonlocal`, or as the scope's own (kBinds) without binding it; which
  // name, or -1.
  std::ptrdiff_t declare(Text& slot, std::uint8_t how) {
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0) return name;
    flags(std::size_t(name)) |= how;
    record(slot, std::size_t(name), Role::kName);
    return name;
  }

  // A bare annotation, or `del`: the name is the scope's, but nothing is
  // bound (`del` unbinds: a class body's later reads find the module's).
  void declare_local(Text& slot, bool deletes) {
    const std::ptrdiff_t name = declare(slot, kBinds);
    if (name >= 0 && deletes) flow_set(std::size_t(name), kFromGlobals);
  }

  // ---------------------------------------------------------------- scopes

  // Enters a new scope below the current one; returns the one to go back to.
  // Its private names mangle as the current scope's, unless it is a class.
  std::int32_t open(ScopeKind kind, bool sees_class = false, std::string_view class_name = {}) {
    const std::int32_t outer = current_;
    const std::string_view mangling =
        kind == ScopeKind::kClass ? mangling_name(class_name) : scopes_.scopes_[std::size_t(outer)].mangling;
    scopes_.scopes_.push_back(Scope{kind, outer, sees_class, mangling, class_name});
    scopes_.flags_.resize(scopes_.flags_.size() + count(), 0);
    current_ = std::int32_t(scopes_.scopes_.size() - 1);
    return outer;
  }
  void close(std::int32_t outer) { current_ = outer; }

  ScopeKind current_kind() const { return scopes_.scopes_[std::size_t(current_)].kind; }

  // A generic def's, class's or alias's type parameters get a scope of their
  // own (which binds them); kNotOpened when not generic. Each bound is a
  // scope below it. A generic class's mangle by the class's own name.
  std::int32_t open_type_params(Seq<TypeParam*>& params, std::string_view class_name = {}) {
    if (params.empty()) return kNotOpened;
    const bool in_class = current_kind() == ScopeKind::kClass;
    const std::int32_t outer = open(ScopeKind::kAnnotation, in_class);
    if (!class_name.empty()) scopes_.scopes_[std::size_t(current_)].mangling = mangling_name(class_name);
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

  // ---------------------------------------------------------------- a class body's flow

  // What the class bodies being walked may have bound so far, innermost
  // last, with the regions (loops and blocks an exception may leave) open
  // in each and what each region's code binds (passed on to the region
  // around it when it closes). A read inside loops may follow any number of
  // their runs: it may also find what any loop around it binds, added once
  // the class body is walked (each loop with the loop around it).
  struct Loop {
    State produced;
    std::int32_t outer;  // kNoLoop: none
  };
  struct Flow {
    std::int32_t scope;
    State state;
    std::vector<State> regions;
    std::vector<Loop> loops;
    std::int32_t loop = kNoLoop;                                  // the innermost open one
    std::vector<std::pair<std::size_t, std::int32_t>> loop_reads;  // a read's slot and its innermost loop
  };

  void begin_flow() { flows_.push_back(Flow{current_, State(count(), kFromGlobals), {}, {}, kNoLoop, {}}); }
  void end_flow() {
    Flow& flow = flows_.back();
    // Loops were opened in order: each loop's outer loop comes before it.
    for (Loop& loop : flow.loops) {
      if (loop.outer != kNoLoop) merge(loop.produced, flow.loops[std::size_t(loop.outer)].produced);
    }
    for (const auto& [slot, loop] : flow.loop_reads) {
      Slot& read = scopes_.slots_[slot];
      read.sources |= flow.loops[std::size_t(loop)].produced[read.name];
    }
    flows_.pop_back();
  }
  bool flowing() const { return !flows_.empty() && flows_.back().scope == current_; }
  State& state() { return flows_.back().state; }

  void flow_set(std::size_t name, std::uint8_t source) {
    if (!flowing()) return;
    state()[name] = source;
    if (!flows_.back().regions.empty()) flows_.back().regions.back()[name] |= source;
  }

  // A class body's read, of the sources it finds.
  std::size_t record_read(Text& text, std::size_t name, Role role) {
    const std::size_t slot = record(text, name, role, state()[name]);
    if (flows_.back().loop != kNoLoop) flows_.back().loop_reads.emplace_back(slot, flows_.back().loop);
    return slot;
  }

  // The state now (empty outside a class body's own code).
  State snapshot() { return flowing() ? state() : State(); }
  void restore(const State& saved) {
    if (flowing()) state() = saved;
  }
  static void merge(State& into, const State& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (std::size_t i = 0; i < from.size(); ++i) into[i] |= from[i];
  }
  void merge(const State& from) {
    if (flowing()) merge(state(), from);
  }

  void open_region() {
    if (flowing()) flows_.back().regions.emplace_back(count(), 0);
  }
  const State& region_produced() { return flows_.back().regions.back(); }
  // What the region bound.
  State close_region() {
    if (!flowing()) return State();
    Flow& flow = flows_.back();
    State produced = std::move(flow.regions.back());
    flow.regions.pop_back();
    if (!flow.regions.empty()) merge(flow.regions.back(), produced);
    return produced;
  }

  void open_loop() {
    if (!flowing()) return;
    Flow& flow = flows_.back();
    flow.loops.push_back(Loop{State(), flow.loop});
    flow.loop = std::int32_t(flow.loops.size() - 1);
    open_region();
  }
  State close_loop() {
    if (!flowing()) return State();
    State produced = close_region();
    Flow& flow = flows_.back();
    flow.loops[std::size_t(flow.loop)].produced = produced;
    flow.loop = flow.loops[std::size_t(flow.loop)].outer;
    return produced;
  }

  // ---------------------------------------------------------------- statements

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    Seq<Stmt*>* const outer = list_;
    list_ = &list;
    for (Stmt* statement : list) walk(statement);
    list_ = outer;
  }

  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def(as<FunctionDefStmt>(node));
      case StmtKind::ClassDef: return class_def(as<ClassDefStmt>(node));
      case StmtKind::TypeAlias: {
        auto* alias = as<TypeAliasStmt>(node);
        const bool in_class = current_kind() == ScopeKind::kClass;
        const std::int32_t outer = open_type_params(alias->type_params);
        const std::int32_t value_outer = open(ScopeKind::kAnnotation, in_class);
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
        return loop([&] { target(statement->target); }, statement->body, statement->orelse);
      }
      case StmtKind::While: {
        auto* statement = as<WhileStmt>(node);
        return loop([&] { walk(statement->test); }, statement->body, statement->orelse);
      }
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
      case StmtKind::TryStar: return try_block(as<TryStmt>(node));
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
  // of times; `break` may leave it before or after its `else`.
  template <class Head>
  void loop(Head head, Seq<Stmt*>& body, Seq<Stmt*>& orelse) {
    const State entry = snapshot();
    open_loop();
    head();
    suite(body, true);
    const State produced = close_loop();
    merge(entry);
    merge(produced);
    suite(orelse, false);
    merge(entry);
    merge(produced);
  }

  void try_block(TryStmt* block) {
    const State entry = snapshot();
    open_region();  // everything the statement binds, for its finally block
    open_region();
    suite(block->body, true);
    State raised = close_region();  // where a handler may start
    merge(raised, entry);
    const State completed = snapshot();
    State handled;
    for (ExceptHandler* handler : block->handlers) {
      restore(raised);
      walk_optional(handler->type);
      bind(handler->name);
      suite(handler->body, true);
      if (handler->name) {
        // The name is deleted on the way out of the handler.
        const std::ptrdiff_t name = name_of(*handler->name);
        if (name >= 0) flow_set(std::size_t(name), kFromGlobals);
      }
      merge(handled, snapshot());
    }
    restore(completed);
    suite(block->orelse, false);
    merge(handled);
    const State all = close_region();
    if (block->finalbody.empty()) return;
    merge(entry);
    merge(all);
    suite(block->finalbody, false);
  }

  void match(MatchStmt* statement) {
    walk(statement->subject);
    const State entry = snapshot();
    open_region();  // a pattern that fails may have bound some of its names
    State out;
    for (MatchCase& match_case : statement->cases) {
      if (flowing()) {
        State start = entry;
        merge(start, region_produced());
        restore(start);
      }
      walk(match_case.pattern);
      walk_optional(match_case.guard);
      suite(match_case.body, true);
      merge(out, snapshot());
    }
    const State produced = close_region();
    restore(out);
    merge(entry);
    merge(produced);
  }

  void function_def(FunctionDefStmt* function) {
    walk_each(function->decorator_list);
    defaults(*function->args);
    const std::int32_t outer = open_type_params(function->type_params);
    annotations(*function->args);
    walk_optional(function->returns);
    const std::int32_t body_outer = open(ScopeKind::kFunction);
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
    const std::int32_t body_outer = open(ScopeKind::kClass, false, klass->name);
    begin_flow();
    suite(klass->body, true);
    end_flow();
    close(body_outer);
    close_type_params(outer);
    const std::size_t slot = bind(klass->name);
    if (slot != kNoSlot) scopes_.classes_.push_back(ClassSite{klass, slot});
  }

  // `x += v` reads x, then binds it: in a class body the read may find the
  // module's binding and the binding is the class's own.
  void augmented_assignment(AugAssignStmt* assign) {
    if (assign->target->kind != ExprKind::Name) {
      walk(assign->target);
      return walk(assign->value);
    }
    Text& slot = as<NameExpr>(assign->target)->id;
    const std::ptrdiff_t name = name_of(slot);
    if (name < 0 || !flowing()) {
      walk(assign->value);
      return target(assign->target);
    }
    const std::size_t index = record_read(slot, std::size_t(name), Role::kClassUpdate);
    scopes_.updates_.push_back(UpdateSite{list_, assign, index});
    walk(assign->value);
    flags(std::size_t(name)) |= std::uint8_t(kBinds | kOwn);
    flow_set(std::size_t(name), kFromClass);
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
  // binds is no collision.
  void import(Stmt* node) {
    bindings_.clear();
    add_import_bindings(node, bindings_);
    for (const ImportBinding& binding : bindings_) {
      const std::ptrdiff_t name = name_of(binding.name);
      if (name < 0) continue;
      const bool shared = scopes_.managed_targets_.count(binding.target) != 0;
      flags(std::size_t(name)) |= std::uint8_t(kBinds | (shared ? 0 : kOwn));
      flow_set(std::size_t(name), shared && current_ == 0 ? kFromManaged : kFromClass);
      std::vector<ImportSite>& imports = scopes_.imports_;
      if (imports.empty() || imports.back().statement != node || imports.back().name != std::uint32_t(name)) {
        imports.push_back(ImportSite{node, current_, std::uint32_t(name)});
      }
    }
  }

  // The root's own markers are the managed imports; a nested scope's bind
  // there what they import. Their keywords are module paths, not uses.
  void pyimport_marker(const CallExpr* call) {
    marker_names_.clear();
    add_valid_pyimport_bound_names(call, marker_names_);
    for (std::string_view text : marker_names_) {
      const std::ptrdiff_t name = name_of(text);
      if (name < 0) continue;
      flags(std::size_t(name)) |= std::uint8_t(current_ == 0 ? kBinds : kBinds | kOwn);
      flow_set(std::size_t(name), current_ == 0 ? kFromManaged : kFromClass);
    }
  }

  // ---------------------------------------------------------------- parameters

  void parameter_names(Arguments& parameters, Role role) {
    for (auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
      for (ParameterEntry& entry : *list) bind(entry.parameter->arg, role);
    }
    for (Arg* single : {parameters.vararg, parameters.kwarg}) {
      if (single) bind(single->arg, role);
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
    flow_set(std::size_t(name), kFromClass);
    record(slot, std::size_t(name), Role::kName);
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
  static constexpr std::int32_t kNoLoop = -1;
  static constexpr std::size_t kNoSlot = std::size_t(-1);

  ScopeHygiene& scopes_;
  ScopeKind root_kind_;
  std::string_view root_class_;
  std::int32_t current_ = 0;
  Seq<Stmt*>* list_ = nullptr;  // the list of the statement being walked
  std::vector<Flow> flows_;
  std::vector<ImportBinding> bindings_;
  std::set<std::string_view> marker_names_;
};

ScopeHygiene::ScopeHygiene(ScopeKind kind, Seq<Stmt*>& body, Arguments* parameters, std::string_view class_name,
                           std::span<const std::string_view> names, const std::set<std::string>& managed_targets)
    : body_(body), parameters_(parameters), names_(names), managed_targets_(managed_targets) {
  const std::string_view mangling = mangling_name(class_name);
  spelled_.reserve(names.size());
  for (std::string_view name : names) {
    spelled_.push_back(!mangling.empty() && is_private_name(name) ? fmt::format("_{}{}", mangling, name)
                                                                   : std::string(name));
  }
  Walk(*this, kind, class_name).run();
  resolve();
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

int ScopeHygiene::read_moves(const Slot& slot, std::span<const Text> aliases) const {
  if (aliases[slot.name].empty()) return 0;
  const std::uint8_t f = flags(slot.scope, slot.name);
  if ((f & (kGlobal | kNonlocal)) || !(f & kBinds)) return owner(slot.scope, slot.name) == 0;
  // A name the class binds: looked up in its namespace, then in the module's.
  const bool globals_move = scopes_[0].kind == ScopeKind::kModule;
  const bool class_moves = slot.scope == 0;
  bool moves = false, stays = false;
  if (slot.sources & kFromGlobals) (globals_move ? moves : stays) = true;
  if (slot.sources & kFromClass) (class_moves ? moves : stays) = true;
  if (slot.sources & kFromManaged) stays = true;
  if (moves && stays) return -1;
  return moves;
}

void ScopeHygiene::refuse(const Slot& slot) const {
  const Scope& klass = scopes_[std::size_t(slot.scope)];
  if (slot.role == Role::kClassUpdate) {
    schema_fail(
        "class `{}` updates `{}` from a binding that a managed import of that name moves into one it does not move, "
        "or back",
        klass.name, names_[slot.name]);
  }
  schema_fail(
      "class `{}` reads `{}` where what has run decides whether that is the class's own binding or the module's, "
      "and a managed import of that name moves only one of them",
      klass.name, names_[slot.name]);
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
  // What each slot does, decided before anything changes.
  enum : std::uint8_t { kStays, kMoves, kReadMoves };
  std::vector<std::uint8_t> moves(slots_.size(), kStays);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (aliases[slot.name].empty()) continue;
    const bool owned = owner(slot.scope, slot.name) == 0;
    switch (slot.role) {
      case Role::kName:
      case Role::kParameter: moves[i] = owned ? kMoves : kStays; break;
      case Role::kClassRead: {
        const int read = read_moves(slot, aliases);
        if (read < 0) refuse(slot);
        moves[i] = read ? kMoves : kStays;
        break;
      }
      case Role::kClassUpdate: {
        const int read = read_moves(slot, aliases);
        if (read < 0 || (!read && owned)) refuse(slot);
        moves[i] = owned ? kMoves : read ? kReadMoves : kStays;
        break;
      }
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
