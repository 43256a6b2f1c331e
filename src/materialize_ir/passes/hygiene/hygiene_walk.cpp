#include "materialize_ir/passes/hygiene/hygiene_walk.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "materialize_ir/passes/hygiene/flow_walk.h"
#include "materialize_ir/passes/import_bindings.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_callees.h"

namespace velmora::hygiene {

using namespace pyparse;

namespace {

// What a class's namespace holds of a name before its body runs: `__module__`
// and `__qualname__`; `__firstlineno__` from 3.13 on; `__doc__` where the
// body starts with a docstring, `__type_params__` where the class is generic
// (`klass` null: the root's, which may be); `__annotations__` where the body
// annotates (so: maybe).
Sources class_preset(std::string_view name, const Seq<Stmt*>& body, const ClassDefStmt* klass) {
  if (name == "__module__" || name == "__qualname__") return kPreset;
  if (name == "__firstlineno__" || name == "__annotations__") return kPreset | kUnbound;
  if (name == "__type_params__") return !klass ? kPreset | kUnbound : klass->type_params.empty() ? kUnbound : kPreset;
  if (name == "__doc__" && !body.empty() && body[0]->kind == StmtKind::Expr) {
    const Expr* value = as<ExprStmt>(body[0])->value;
    if (value->kind == ExprKind::Constant && as<ConstantExpr>(value)->value.kind == ConstantKind::Str) return kPreset;
  }
  return kUnbound;
}

class HygieneWalk : public FlowWalk<HygieneWalk> {
 public:
  static constexpr Sources kUnboundSource = kDeletedBinding | kDeletedAfterManaged;

  HygieneWalk(BindingFlow& flow, const ScopeCode& code, const NamesOfInterest& names,
              const std::set<std::string>& managed_targets, const ModuleFacts& module, HygieneRecord& record)
      : FlowWalk(flow, code.kind == ScopeKind::kFunction, module),
        code_(code),
        names_(names),
        managed_targets_(managed_targets),
        record_(record),
        scopes_(record.scopes) {}

  void run() {
    const bool klass = code_.kind == ScopeKind::kClass;
    scopes_.add(Scope{code_.kind, kOutside, klass ? 0 : kOutside, true, code_.follows_flow ? 0 : kNoLanes,
                      mangling_name(code_.class_name), code_.name});
    // A def's namespace holds its parameters before its code runs.
    if (code_.parameters) {
      for_each_parameter(*code_.parameters, [this](Arg& parameter) {
        const std::ptrdiff_t name = name_of(parameter.arg);
        if (name < 0) return;
        flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
        record(parameter.arg, nullptr, std::size_t(name), Role::kParameter);
        if (code_.follows_flow) flow().bind(std::size_t(name), kPreset);
      });
    }
    walk_statements(code_.body);
    InterruptPoll poll(kRowsPerInterruptCheck);  // a read each
    flow().finish([this, &poll](BindingFlow::ReadId id, Sources sources, bool later) {
      poll.step();
      Slot& slot = record_.slots[id.slot];
      slot.later = slot.later || later;
      switch (SlotLookup(id.lookup)) {
        case SlotLookup::kClassNamespace: slot.in_class = sources; break;
        case SlotLookup::kRoot: slot.in_root = sources; break;
        case SlotLookup::kComposed: slot.composed = sources; break;
      }
    });
  }

 private:
  friend class ChildVisitor<HygieneWalk>;
  friend class FlowWalk<HygieneWalk>;

  std::size_t count() const { return names_.size(); }
  const Scope& scope() const { return scopes_[current_]; }
  std::ptrdiff_t name_of(std::string_view text) const { return names_.find(text, scope().mangling); }
  std::uint8_t& flags(std::size_t name) { return scopes_.flags(current_, name); }

  // ---------------------------------------------------------------- slots

  std::size_t record(Text& text, const Expr* node, std::size_t name, Role role) {
    if (record_.slots.size() == record_.slots.capacity()) grow_slots();
    record_.slots.push_back(Slot{&text, statement_, node, current_, std::uint32_t(name), role, flow().reaches()});
    return record_.slots.size() - 1;
  }

  // Doubles the slots' room a few thousand slots at a time, asking between
  // them: one reallocation of a million slots would copy them all at once.
  void grow_slots() {
    std::vector<Slot>& slots = record_.slots;
    if (slots.size() < kRowsPerInterruptCheck) return;
    std::vector<Slot> grown;
    grown.reserve(2 * slots.size());
    for (std::size_t at = 0; at < slots.size(); at += kRowsPerInterruptCheck) {
      check_interrupt();
      const std::size_t end = std::min(slots.size(), at + kRowsPerInterruptCheck);
      grown.insert(grown.end(), slots.begin() + at, slots.begin() + end);
    }
    slots.swap(grown);
  }

  // The lane a binding of scope `at` binds: its own namespace's (a class
  // body's, the root's), or (declared global) the root module's, or
  // (declared nonlocal) the root def's where no def between binds the name;
  // none for a nested def's or comprehension's own binding.
  std::size_t lane_of(std::int32_t at, std::size_t name) const {
    const Scope& where = scopes_[at];
    if (!code_.follows_flow) return BindingFlow::kNoLane;
    const std::uint8_t declared =
        std::as_const(scopes_).flags(at, name) & (ScopeTable::kGlobal | ScopeTable::kNonlocal);
    if (declared == ScopeTable::kGlobal) return scopes_[0].kind == ScopeKind::kModule ? name : BindingFlow::kNoLane;
    if (declared == ScopeTable::kNonlocal && scopes_[0].kind == ScopeKind::kFunction) {
      for (std::int32_t around = where.parent; around != kOutside; around = scopes_[around].parent) {
        if (around == 0) return name;
        const std::uint8_t f = std::as_const(scopes_).flags(around, name);
        if (scopes_[around].kind == ScopeKind::kFunction && (f & ScopeTable::kBinds) && !(f & ScopeTable::kNonlocal)) {
          break;
        }
      }
      return BindingFlow::kNoLane;
    }
    if (!declared && where.lanes != kNoLanes) return where.lanes + name;
    return BindingFlow::kNoLane;
  }

  void bind_in(std::int32_t at, std::size_t name, bool deletes) {
    const std::size_t lane = lane_of(at, name);
    if (lane == BindingFlow::kNoLane) return;
    if (!deletes) return flow().bind(lane, kOwn);
    // A `del` of the root's name where the composed name may hold a managed
    // import (or at any time, in code that runs later) leaves that behind.
    const bool root_lane = lane == name && scopes_[0].lanes == 0;
    const bool after_managed =
        root_lane && (!flow().follows() || (flow().holds(count() + name) & (kManaged | BindingFlow::kFromEntry)));
    flow().unbind(lane, kDeletedBinding | (after_managed ? kDeletedAfterManaged : 0));
  }

  std::size_t binding(Text& text, Role role = Role::kBinding, const Expr* node = nullptr) {
    const std::ptrdiff_t name = name_of(text);
    if (name < 0) return kNoSlot;
    flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
    const std::size_t slot = record(text, node, std::size_t(name), role);
    bind_in(current_, std::size_t(name), false);
    return slot;
  }

  // The lanes a read of the current scope looks in: the class namespace it
  // looks in first, the root's own (which it finds where its scope is the
  // root's), and what the managed name holds there in the composition. When
  // it runs, and so what they may hold there, the flow tells.
  void look_up(std::size_t slot_index, std::size_t name, bool deletes = false) {
    Slot& slot = record_.slots[slot_index];
    const Scope& here = scope();
    const auto slot_id = std::uint32_t(slot_index);
    if (here.looks_in != kOutside) slot.klass = here.looks_in;
    if (!code_.follows_flow) return;
    if (here.looks_in != kOutside) {
      flow().read({slot_id, std::uint8_t(SlotLookup::kClassNamespace)}, scopes_[here.looks_in].lanes + name, deletes);
    }
    flow().read({slot_id, std::uint8_t(SlotLookup::kRoot)}, name, deletes);
    flow().read({slot_id, std::uint8_t(SlotLookup::kComposed)}, count() + name, deletes);
  }

  // A managed import binds the root's name where it stands, in the template's
  // own code and in the composition alike.
  void bind_managed(std::size_t name) {
    if (!code_.follows_flow) return;
    flow().bind(name, kManaged);
    flow().bind(count() + name, kManaged);
  }

  // ---------------------------------------------------------------- FlowWalk's hooks

  void name_read(NameExpr& node) {
    const std::ptrdiff_t name = name_of(node.id);
    if (name < 0) return;
    if (!evaluated()) {
      record(node.id, &node, std::size_t(name), Role::kUnevaluated);
      return;
    }
    look_up(record(node.id, &node, std::size_t(name), Role::kRead), std::size_t(name));
  }

  void name_stored(Text& text) { binding(text); }

  // The name is deleted on the way out of the handler.
  std::size_t handler_named(Text& text) {
    const std::ptrdiff_t name = name_of(text);
    binding(text);
    return name < 0 ? BindingFlow::kNoLane : lane_of(current_, std::size_t(name));
  }

  // `del`, and a bare annotation: the name is the scope's, though nothing
  // is bound. `del` unbinds (later reads look further), and deletes what
  // its lane holds, which the flow tells as for a read.
  void name_deleted(NameExpr& node) {
    const std::ptrdiff_t name = name_of(node.id);
    if (name < 0) return;
    flags(std::size_t(name)) |= ScopeTable::kBinds;
    look_up(record(node.id, &node, std::size_t(name), Role::kDelete), std::size_t(name), true);
    bind_in(current_, std::size_t(name), true);
  }
  void name_annotated(NameExpr& node) {
    const std::ptrdiff_t name = name_of(node.id);
    if (name < 0) return;
    flags(std::size_t(name)) |= ScopeTable::kBinds;
    record(node.id, &node, std::size_t(name), Role::kBinding);
  }

  // `:=` binds in the nearest scope that is no comprehension; the
  // comprehensions on the way reach it as global (a module) or nonlocal.
  void walrus_stored(NameExpr& node) {
    const std::ptrdiff_t name = name_of(node.id);
    if (name < 0) return;
    std::int32_t target = current_;
    while (scopes_[target].kind == ScopeKind::kComprehension) target = scopes_[target].parent;
    const std::uint8_t how = scopes_[target].kind == ScopeKind::kModule ? ScopeTable::kGlobal : ScopeTable::kNonlocal;
    for (std::int32_t on_the_way = current_; on_the_way != target; on_the_way = scopes_[on_the_way].parent) {
      scopes_.flags(on_the_way, std::size_t(name)) |= how;
    }
    scopes_.flags(target, std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
    record(node.id, &node, std::size_t(name), Role::kBinding);
    bind_in(target, std::size_t(name), false);
  }

  // `x += v` reads x, then binds it, in one identifier.
  void augmented(AugAssignStmt* assign) {
    Text& text = as<NameExpr>(assign->target)->id;
    const std::ptrdiff_t name = name_of(text);
    if (name < 0) return walk(assign->value);
    const std::size_t slot = record(text, assign->target, std::size_t(name), Role::kUpdate);
    look_up(slot, std::size_t(name));
    if (scope().kind == ScopeKind::kClass) record_.updates.push_back(UpdateSite{list_, assign, slot, may_be_caught()});
    walk(assign->value);
    flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
    bind_in(current_, std::size_t(name), false);
  }

  // An import binds its aliases' names; one of the root's that binds what a
  // managed import binds is one (a spliced source's own managed import, where
  // it lands): no collision, and no binding of the template's own. A star
  // import binds what only running it tells.
  void imported(Stmt* node) {
    if (node->kind == StmtKind::ImportFrom && current_ == 0 && !record_.star_import) {
      for (const Alias* alias : as<ImportFromStmt>(node)->names) {
        if (alias->name == "*") record_.star_import = node;
      }
    }
    bindings_.clear();
    add_import_bindings(node, bindings_);
    for (const ImportBinding& binding : bindings_) {
      const std::ptrdiff_t name = name_of(binding.name);
      if (name < 0) continue;
      const bool managed = managed_targets_.count(binding.target) != 0;
      flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | (managed ? 0 : ScopeTable::kOwn));
      const bool root_managed = managed && current_ == 0;
      if (root_managed) {
        bind_managed(std::size_t(name));
      } else {
        bind_in(current_, std::size_t(name), false);
      }
      std::vector<ImportSite>& imports = record_.imports;
      if (imports.empty() || imports.back().statement != node || imports.back().name != std::uint32_t(name)) {
        imports.push_back(
            ImportSite{node, current_, std::uint32_t(name), root_managed, record_.slots.size(), flow().reaches()});
      } else {
        imports.back().managed = imports.back().managed && root_managed;
      }
    }
  }

  void declared(Text& text, bool global) {
    const std::ptrdiff_t name = name_of(text);
    if (name < 0) return;
    flags(std::size_t(name)) |= global ? ScopeTable::kGlobal : ScopeTable::kNonlocal;
    record(text, nullptr, std::size_t(name), Role::kBinding);
    (current_ == 0 ? record_.declarations : record_.nested_declarations)
        .push_back(Declaration{statement_, std::uint32_t(name), current_});
  }

  void type_param_stored(TypeParam& param) { binding(param.name); }
  void parameter_stored(Arg& parameter) { binding(parameter.arg); }

  int open_scope(PartScope part, std::string_view name) {
    const std::int32_t outer = current_;
    const Scope& around = scope();
    ScopeKind kind = ScopeKind::kAnnotation;
    switch (part) {
      case PartScope::kTypeParams:
      case PartScope::kLazyAnnotation: kind = ScopeKind::kAnnotation; break;
      case PartScope::kFunctionBody:
      case PartScope::kLambdaBody: kind = ScopeKind::kFunction; break;
      case PartScope::kClassBody: kind = ScopeKind::kClass; break;
      case PartScope::kComprehension:
      case PartScope::kGenerator: kind = ScopeKind::kComprehension; break;
    }
    const bool at_once = !runs_later(part);
    Scope opened{kind, outer, kOutside, at_once, kNoLanes, around.mangling, name};
    if (kind == ScopeKind::kClass) {
      opened.mangling = mangling_name(name);
    } else if (part == PartScope::kTypeParams && !name.empty()) {
      opened.mangling = mangling_name(name);  // a generic class's header mangles by the class's name
    }
    if (kind == ScopeKind::kAnnotation) {
      opened.looks_in = around.kind == ScopeKind::kClass ? outer
                        : around.kind == ScopeKind::kAnnotation ? around.looks_in
                                                                : kOutside;
    }
    current_ = scopes_.add(opened);
    if (kind == ScopeKind::kClass) {
      Scope& klass = scopes_[current_];
      klass.looks_in = current_;
      if (!code_.follows_flow) return outer;
      preset_.clear();
      for (std::size_t name_index = 0; name_index < count(); ++name_index) {
        preset_.push_back(class_preset(names_[name_index], classes_.back()->body, classes_.back()));
      }
      klass.lanes = flow().open_lanes(preset_);
    }
    return outer;
  }

  void close_scope(int outer) {
    if (scope().kind == ScopeKind::kClass && scope().lanes != kNoLanes) flow().close_lanes(scope().lanes);
    // Once code that runs later is walked, what its scopes bind is known:
    // its reads of names one of them binds find that binding.
    if (!scope().at_once) flow().withdraw_later_reads([this](BindingFlow::ReadId id) { return local(id); });
    current_ = outer;
  }

  // Whether a read finds a binding of a scope from its own up to the one
  // being closed, not one declared `global` or `nonlocal` there. A class
  // body's binding is no such one: a read below it skips it, and one in it
  // that finds nothing there looks in the module's globals.
  bool local(BindingFlow::ReadId id) const {
    if (SlotLookup(id.lookup) == SlotLookup::kClassNamespace) return false;
    const Slot& slot = record_.slots[id.slot];
    for (std::int32_t at = slot.scope;; at = scopes_[at].parent) {
      const std::uint8_t f = std::as_const(scopes_).flags(at, slot.name);
      if (f & ScopeTable::kGlobal) return false;
      if (scopes_[at].kind == ScopeKind::kClass) {
        if (f & ScopeTable::kBinds) return false;
      } else if ((f & ScopeTable::kBinds) && !(f & ScopeTable::kNonlocal)) {
        return true;
      }
      if (at == current_ || at == 0) return false;
    }
  }

  // ---------------------------------------------------------------- statements

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    Seq<Stmt*>* const outer = list_;
    list_ = &list;
    statements(list, [this](Stmt* statement) { walk(statement); });
    list_ = outer;
  }

  void statement(Stmt* node) {
    const Stmt* const outer = statement_;
    statement_ = node;
    switch (node->kind) {
      case StmtKind::Expr:
        if (const CallExpr* call = pyimport_call(node)) {
          pyimport_marker(call);
          break;
        }
        FlowWalk::statement(node);
        break;
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        classes_.push_back(klass);
        const std::size_t first = record_.slots.size();
        FlowWalk::statement(node);
        classes_.pop_back();
        // Its name is the last slot the statement recorded, where it is one of interest.
        if (record_.slots.size() > first && record_.slots.back().text == &klass->name) {
          record_.classes.push_back(ClassSite{klass, record_.slots.size() - 1});
        }
        break;
      }
      default: FlowWalk::statement(node);
    }
    statement_ = outer;
  }

  // The root's own markers are the managed imports, each a binding of the
  // root's name where it stands. A nested scope's markers bind their names
  // there, as its own code. Their keywords are module paths, not uses.
  void pyimport_marker(const CallExpr* call) {
    marker_names_.clear();
    add_valid_pyimport_bound_names(call, marker_names_);
    for (std::string_view text : marker_names_) {
      const std::ptrdiff_t name = name_of(text);
      if (name < 0) continue;
      if (current_ != 0) {
        flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
        bind_in(current_, std::size_t(name), false);
        record_.nested_managed_imports.push_back(NestedManagedImport{current_, std::uint32_t(name)});
      } else {
        flags(std::size_t(name)) |= ScopeTable::kBinds;
        bind_managed(std::size_t(name));
        record_.managed_imports.push_back(ManagedImport{statement_, std::uint32_t(name), record_.slots.size()});
      }
    }
  }

  // Keyword names are the callee's parameters, not names of this scope. A
  // `velmora_import`/`velmora_pass` call is rebound where its subject moves.
  void expression(Expr*& node) {
    if (node->kind == ExprKind::Yield || node->kind == ExprKind::YieldFrom || node->kind == ExprKind::Await) {
      FlowWalk::expression(node);
      // The def's caller runs meanwhile, and may call what the def made.
      flow().wait_here();
      return;
    }
    if (node->kind != ExprKind::Call) return FlowWalk::expression(node);
    auto* call = as<CallExpr>(node);
    const std::size_t first = record_.slots.size();
    FlowWalk::expression(node);
    if (is_bare_super(call) && in_root_frame()) bare_super();
    if (!callee_is_one_of(call, {marker::kImport, marker::kPass}) || call->args.empty() ||
        call->args[0]->kind != ExprKind::Name) {
      return;
    }
    const Text* subject = &as<NameExpr>(call->args[0])->id;
    for (std::size_t i = first; i < record_.slots.size(); ++i) {
      if (record_.slots[i].text == subject) return record_.markers.push_back(MarkerSite{call, i});
    }
  }

  // `super()` in the root def's own code reads the slot of the def's first
  // parameter, by its place rather than its name.
  void bare_super() {
    if (!code_.parameters) return;
    Arguments& parameters = *code_.parameters;
    Seq<ParameterEntry>& positional = parameters.posonlyargs.empty() ? parameters.args : parameters.posonlyargs;
    if (positional.empty()) return;
    Text& first = positional[0].parameter->arg;
    const std::ptrdiff_t name = name_of(first);
    if (name >= 0) look_up(record(first, nullptr, std::size_t(name), Role::kSuper), std::size_t(name));
  }
  static bool is_bare_super(const CallExpr* call) {
    return call->func->kind == ExprKind::Name && as<NameExpr>(call->func)->id == "super" && call->args.empty() &&
           call->keywords.empty();
  }
  // Whether the code being walked runs in the root's own frame: its own
  // code, or a comprehension of it (which runs inline; a generator does not).
  bool in_root_frame() const {
    std::int32_t at = current_;
    while (at != 0 && scopes_[at].kind == ScopeKind::kComprehension && scopes_[at].at_once) at = scopes_[at].parent;
    return at == 0;
  }

  static constexpr std::size_t kNoSlot = std::size_t(-1);

  const ScopeCode& code_;
  const NamesOfInterest& names_;
  const std::set<std::string>& managed_targets_;
  HygieneRecord& record_;
  ScopeTable& scopes_;
  std::int32_t current_ = 0;
  Seq<Stmt*>* list_ = nullptr;       // the list of the statement being walked
  const Stmt* statement_ = nullptr;  // the innermost statement being walked
  std::vector<const ClassDefStmt*> classes_;  // the class statements being walked
  std::basic_string<Sources> preset_;
  std::vector<ImportBinding> bindings_;
  std::set<std::string_view> marker_names_;
};

}  // namespace

namespace {

// One walk of the code, in a frame of its own so that a replay's walk never
// sits beside the first one's on the stack. Returns the trackers to follow
// the code again with, where code that runs later was made in a loop or a
// finally block.
[[gnu::noinline]] std::optional<std::vector<std::uint32_t>> follow_code(
    std::span<const Sources> initial, std::span<const std::uint32_t> trackers, const ScopeCode& code,
    const NamesOfInterest& names, const std::set<std::string>& managed_targets, const ModuleFacts& module,
    HygieneRecord& record) {
  BindingFlow flow(initial, trackers);
  HygieneWalk(flow, code, names, managed_targets, module, record).run();
  if (trackers.empty() && flow.needs_replay()) return flow.tracker_lanes();
  return std::nullopt;
}

}  // namespace

void read_scope_code(const ScopeCode& code, const NamesOfInterest& names, const std::set<std::string>& managed_targets,
                     const ModuleFacts& module, HygieneRecord& record) {
  // The root's lanes: each name, then what it holds in the composition. A
  // class root's namespace holds what any class's holds before its body runs.
  std::basic_string<Sources> initial(code.follows_flow ? names.size() * 2 : 0, kUnbound);
  if (code.kind == ScopeKind::kClass && code.follows_flow) {
    for (std::size_t name = 0; name < names.size(); ++name) initial[name] = class_preset(names[name], code.body, nullptr);
  }
  const std::optional<std::vector<std::uint32_t>> trackers =
      follow_code(initial, {}, code, names, managed_targets, module, record);
  if (!trackers) return;
  // Code that runs later was made in a loop or a finally block: the code is
  // followed again, each such code known to every state from the start.
  record = HygieneRecord(names.size());
  follow_code(initial, *trackers, code, names, managed_targets, module, record);
}

}  // namespace velmora::hygiene
