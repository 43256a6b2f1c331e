#include "materialize_ir/passes/hygiene/hygiene_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "materialize_ir/passes/hygiene/flow_walk.h"
#include "materialize_ir/passes/import_bindings.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora::hygiene {

using namespace pyparse;

NamesOfInterest::NamesOfInterest(std::span<const std::string_view> names, std::string_view class_name)
    : names_(names) {
  const std::string_view mangling = mangling_name(class_name);
  InterruptPoll poll(kRowsPerInterruptCheck);  // a module may hold hundreds of thousands of managed imports
  spelled_.reserve(names.size());
  for (std::string_view name : names) {
    poll.step();
    spelled_.push_back(!mangling.empty() && is_private_name(name) ? fmt::format("_{}{}", mangling, name)
                                                                   : std::string(name));
  }
  first_.reserve(spelled_.size());
  for (std::size_t i = 0; i < spelled_.size(); ++i) {
    poll.step();
    first_.emplace(spelled_[i], std::uint32_t(i));
    sizes_ |= std::uint64_t(1) << (spelled_[i].size() % 64);
  }
}

std::ptrdiff_t NamesOfInterest::first_spelled(std::string_view spelling) const {
  if (!may_spell(spelling.size())) return -1;
  const auto found = first_.find(spelling);
  return found == first_.end() ? -1 : std::ptrdiff_t(found->second);
}

std::ptrdiff_t NamesOfInterest::find(std::string_view text, std::string_view mangling) const {
  if (!mangling.empty() && is_private_name(text)) {
    if (!may_spell(1 + mangling.size() + text.size())) return -1;
    mangled_.clear();
    mangled_ += '_';
    mangled_ += mangling;
    mangled_ += text;
    return first_spelled(mangled_);
  }
  // The name itself, or the name followed by the marker suffix: the first of them.
  const std::ptrdiff_t whole = first_spelled(text);
  std::string_view stem;
  if (!strip_suffix(text, marker::kArgSuffix, stem)) return whole;
  const std::ptrdiff_t marked = first_spelled(stem);
  return whole < 0 ? marked : marked < 0 ? whole : std::min(whole, marked);
}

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
  static constexpr Sources kUnboundSource = kDeletedBinding;

  HygieneWalk(BindingFlow& flow, const ScopeCode& code, const NamesOfInterest& names,
              const std::set<std::string>& managed_targets, bool deferred_annotations, HygieneRecord& record)
      : FlowWalk(flow, code.kind == ScopeKind::kFunction, deferred_annotations),
        code_(code),
        names_(names),
        managed_targets_(managed_targets),
        record_(record),
        scopes_(record.scopes) {}

  void run() {
    const bool lanes = code_.kind != ScopeKind::kFunction;
    const bool klass = code_.kind == ScopeKind::kClass;
    scopes_.add(Scope{code_.kind, kOutside, klass ? 0 : kOutside, true, lanes ? 0 : kNoLanes,
                      mangling_name(code_.class_name), code_.name});
    if (code_.parameters) {
      for_each_parameter(*code_.parameters, [this](Arg& parameter) { binding(parameter.arg, Role::kParameter); });
    }
    walk_statements(code_.body);
    InterruptPoll poll(kRowsPerInterruptCheck);  // a read each
    flow().finish([this, &poll](BindingFlow::ReadId id, Sources sources, bool later) {
      poll.step();
      Slot& slot = record_.slots[id.slot];
      slot.later = slot.later || later;
      switch (SlotLookup(id.lookup)) {
        case SlotLookup::kClassNamespace: slot.in_class = sources; break;
        case SlotLookup::kModuleGlobals: slot.in_globals = sources; break;
        case SlotLookup::kManagedImport: slot.managed = sources; break;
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
    record_.slots.push_back(Slot{&text, statement_, node, current_, std::uint32_t(name), role});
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
  // body's, the root's), or (declared global) the root module's; none for a
  // def's or comprehension's own binding.
  std::size_t lane_of(std::int32_t at, std::size_t name) const {
    const Scope& where = scopes_[at];
    const std::uint8_t declared = scopes_.flags(at, name) & (ScopeTable::kGlobal | ScopeTable::kNonlocal);
    if (declared == ScopeTable::kGlobal) return scopes_[0].kind == ScopeKind::kModule ? name : BindingFlow::kNoLane;
    if (!declared && where.lanes != kNoLanes) return where.lanes + name;
    return BindingFlow::kNoLane;
  }

  void bind_in(std::int32_t at, std::size_t name, bool deletes) {
    const std::size_t lane = lane_of(at, name);
    if (lane == BindingFlow::kNoLane) return;
    deletes ? flow().unbind(lane, kDeletedBinding) : flow().bind(lane, kOwn);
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
  // looks in first, the module's globals, whether the managed import has
  // run. When it runs, and so what they may hold there, the flow tells.
  void look_up(std::size_t slot_index, std::size_t name) {
    Slot& slot = record_.slots[slot_index];
    const Scope& here = scope();
    const auto slot_id = std::uint32_t(slot_index);
    if (here.looks_in != kOutside) {
      slot.klass = here.looks_in;
      flow().read({slot_id, std::uint8_t(SlotLookup::kClassNamespace)}, scopes_[here.looks_in].lanes + name);
    }
    if (scopes_[0].kind == ScopeKind::kFunction) return;
    if (scopes_[0].kind == ScopeKind::kModule) flow().read({slot_id, std::uint8_t(SlotLookup::kModuleGlobals)}, name);
    flow().read({slot_id, std::uint8_t(SlotLookup::kManagedImport)}, count() + name);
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
  // is bound (`del` unbinds: later reads look further).
  void name_deleted(NameExpr& node) { declare_local(node, true); }
  void name_annotated(NameExpr& node) { declare_local(node, false); }
  void declare_local(NameExpr& node, bool deletes) {
    const std::ptrdiff_t name = name_of(node.id);
    if (name < 0) return;
    flags(std::size_t(name)) |= ScopeTable::kBinds;
    record(node.id, &node, std::size_t(name), Role::kBinding);
    if (deletes) bind_in(current_, std::size_t(name), true);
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

  // An import binds its aliases' names; one that binds what a managed import
  // binds is no collision. A star import binds what only running it tells.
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
      const bool shared = managed_targets_.count(binding.target) != 0;
      flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | (shared ? 0 : ScopeTable::kOwn));
      bind_in(current_, std::size_t(name), false);
      std::vector<ImportSite>& imports = record_.imports;
      if (imports.empty() || imports.back().statement != node || imports.back().name != std::uint32_t(name)) {
        imports.push_back(ImportSite{node, current_, std::uint32_t(name)});
      }
    }
  }

  void declared(Text& text, bool global) {
    const std::ptrdiff_t name = name_of(text);
    if (name < 0) return;
    flags(std::size_t(name)) |= global ? ScopeTable::kGlobal : ScopeTable::kNonlocal;
    record(text, nullptr, std::size_t(name), Role::kBinding);
    if (current_ == 0) record_.declarations.push_back(Declaration{statement_, std::uint32_t(name)});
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
      preset_.clear();
      for (std::size_t name_index = 0; name_index < count(); ++name_index) {
        preset_.push_back(class_preset(names_[name_index], classes_.back()->body, classes_.back()));
      }
      klass.lanes = flow().open_lanes(preset_);
    }
    return outer;
  }

  void close_scope(int outer) {
    if (scope().kind == ScopeKind::kClass) flow().close_lanes(scope().lanes);
    current_ = outer;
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

  // The root's own markers are the managed imports: where one has run, a
  // read that its scope's code left unbound finds it. A nested scope's
  // markers bind their names there, as its own code. Their keywords are
  // module paths, not uses.
  void pyimport_marker(const CallExpr* call) {
    marker_names_.clear();
    add_valid_pyimport_bound_names(call, marker_names_);
    for (std::string_view text : marker_names_) {
      const std::ptrdiff_t name = name_of(text);
      if (name < 0) continue;
      if (current_ != 0) {
        flags(std::size_t(name)) |= std::uint8_t(ScopeTable::kBinds | ScopeTable::kOwn);
        bind_in(current_, std::size_t(name), false);
      } else {
        flags(std::size_t(name)) |= ScopeTable::kBinds;
        if (scope().lanes != kNoLanes) flow().bind(count() + std::size_t(name), kRan);
        record_.managed_imports.push_back(ManagedImport{statement_, std::uint32_t(name)});
      }
    }
  }

  // Keyword names are the callee's parameters, not names of this scope. A
  // `velmora_import`/`velmora_pass` call is rebound where its subject moves.
  void expression(Expr*& node) {
    if (node->kind != ExprKind::Call) return FlowWalk::expression(node);
    auto* call = as<CallExpr>(node);
    const std::size_t first = record_.slots.size();
    FlowWalk::expression(node);
    if (!record_.bare_super && is_bare_super(call) && in_root_frame()) record_.bare_super = statement_;
    if (!callee_is_one_of(call, {marker::kImport, marker::kPass}) || call->args.empty() ||
        call->args[0]->kind != ExprKind::Name) {
      return;
    }
    const Text* subject = &as<NameExpr>(call->args[0])->id;
    for (std::size_t i = first; i < record_.slots.size(); ++i) {
      if (record_.slots[i].text == subject) return record_.markers.push_back(MarkerSite{call, i});
    }
  }

  // `super()`: it reads the first parameter of the def whose code calls it.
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

void read_scope_code(const ScopeCode& code, const NamesOfInterest& names, const std::set<std::string>& managed_targets,
                     bool deferred_annotations, HygieneRecord& record) {
  // The root's lanes: each name, then whether its managed import has run. A
  // class root's namespace holds what any class's holds before its body runs.
  std::basic_string<Sources> initial(names.size() * 2, kUnbound);
  for (std::size_t name = 0; name < names.size(); ++name) {
    initial[names.size() + name] = kNotYet;
    if (code.kind == ScopeKind::kClass) initial[name] = class_preset(names[name], code.body, nullptr);
  }
  if (code.kind == ScopeKind::kFunction) initial.clear();
  BindingFlow flow(initial);
  HygieneWalk(flow, code, names, managed_targets, deferred_annotations, record).run();
}

}  // namespace velmora::hygiene
