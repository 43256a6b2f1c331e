#include "materialize_ir/passes/external_binding.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts.h"
#include "materialize_ir/passes/hygiene/module_reads.h"
#include "materialize_ir/passes/literal_scopes.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// The name `velmora_bind_external(name)` binds (one positional argument, the
// loaded name, no keywords); null for any other expression.
const NameExpr* bound_external(const Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  const auto* call = as<CallExpr>(expression);
  if (!callee_is(call, marker::kBindExternal) || call->args.size() != 1 || !call->keywords.empty()) return nullptr;
  const Expr* argument = call->args[0];
  if (argument->kind != ExprKind::Name || as<NameExpr>(argument)->ctx != ExprContext::Load) return nullptr;
  return as<NameExpr>(argument);
}

// ---------------------------------------------------------------- the walk

// Whether an external acts in one walk with the others of a run exactly as
// it would after them in a walk of its own, as far as it alone tells: it
// stands as no marker call (a statement of it would be a marker statement)
// and as no marker call's callee, and its name is no marker callee's. (What
// its literal binds by `:=` where it stands may end the run before a later
// external of that name: bind_externals_in_statements.)
bool acts_in_a_run(const ExternalValue& external) {
  const Expr* literal = external.literal;
  if (is_one_of(external.name, {marker::kBindExternal, marker::kRef})) return false;
  if (is_one_of(spelled_name(literal), {marker::kBindExternal, marker::kRef})) return false;
  return !(literal->kind == ExprKind::Call && callee_is(as<CallExpr>(literal), marker::kBindExternal));
}

// Calls `visit` with the identifier of each Name an expression holds.
template <class Visit>
class NamesIn : public ChildVisitor<NamesIn<Visit>> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  static void walk_over(const Expr* expression, Visit visit) {
    NamesIn names(visit);
    Expr* root = const_cast<Expr*>(expression);
    names.walk(root);
  }

 private:
  friend class ChildVisitor<NamesIn>;
  explicit NamesIn(Visit& visit) : visit_(visit) {}

  void expression(Expr*& slot) {
    if (slot->kind == ExprKind::Name) visit_(as<NameExpr>(slot)->id);
    this->expression_children(slot);
  }

  Visit& visit_;
};

template <class Visit>
void for_each_name(const Expr* expression, Visit visit) {
  NamesIn<Visit>::walk_over(expression, visit);
}

// The distinct names of some externals, in the order they first come.
struct ExternalNames {
  explicit ExternalNames(std::span<const ExternalValue> externals) {
    of_external.reserve(externals.size());
    for (const ExternalValue& external : externals) {
      const auto [entry, added] = ids.try_emplace(external.name, std::uint32_t(names.size()));
      if (added) {
        names.push_back(external.name);
        externals_of.emplace_back();
      }
      externals_of[entry->second].push_back(std::uint32_t(of_external.size()));
      of_external.push_back(entry->second);
    }
  }

  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::string_view> names;
  std::vector<std::vector<std::uint32_t>> externals_of;  // per name, ascending
  std::vector<std::uint32_t> of_external;
};

// The substitutions of a run of externals in one walk, each as it acts in
// turn on what the ones before it left. A name is substituted where Python
// resolves it to the module's binding: everywhere in the module's own code;
// elsewhere as hygiene's reading of the code tells (module_reads.h), which
// reads a statement of the module only once the walk meets a name of the
// run in a scope nested in it (a run whose names are read at module level
// alone costs no reading); the walk's changes before then do not disturb
// it: they are in the module's own code, where a scope a literal opens
// binds only its own names, and what a literal's `:=` binds there is the
// module's, which no read finds otherwise. A name a literal brings is read
// in the scope where the literal stands, but where a scope the literal opens
// binds it (literal_scopes.h): so that it is known, the name a literal
// replaces is read for wherever a later external's name that the literal
// brings is. At each place the walk knows which externals act there: only
// those after the one whose literal is being walked (a name that literal
// holds is the later externals'), and none that filled the `velmora_ref`
// call whose other parts are being walked.
class Substitution : public ChildVisitor<Substitution> {
 public:
  // Defs, classes, lambdas, comprehensions and `type` aliases are walked
  // through code_parts.h; these name what the default walk of the rest visits.
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  // A pattern's names are captures, and its values dotted names, where no
  // literal may stand.
  static constexpr bool kPatterns = false;

  Substitution(Seq<Stmt*>& statements, Arena& arena, std::span<const ExternalValue> externals,
               ExpressionOrigins* origins)
      : statements_(statements),
        arena_(arena),
        externals_(externals),
        origins_(origins),
        names_(externals),
        reads_(names_.names, names_.ids),
        brings_later_(externals.size(), false) {
    // Which literals bring a later external's name, and where they do, the
    // name each replaced is read for wherever that later one is.
    if (externals.size() == 1) return;
    for (std::uint32_t index = 0; index < externals.size(); ++index) {
      for_each_name(externals[index].literal, [&](std::string_view identifier) {
        const std::uint32_t later = name_id(identifier);
        if (later == kNone || names_.externals_of[later].back() <= index) return;
        brings_later_[index] = true;
        reads_.imply(later, names_.of_external[index]);
      });
    }
  }

  void run() { walk_statements(statements_); }
  std::uint64_t count() const { return count_; }

  // ------------------------------------------------ code_parts.h's visitor

  void evaluate(Expr*& slot) { walk(slot); }
  void annotation(Expr*& slot, Runs) { walk(slot); }
  // A class body, and a generic class's header, mangle private names by
  // the class's name, and so does the code nested in them. A scope that a
  // literal being walked opens binds the names noted as it was met.
  struct Opened {
    bool outer_mangles;
    bool literal_scope;
  };
  Opened open(PartScope scope, std::string_view name) {
    ++nested_;
    const Opened opened{mangles_, in_literal() && !frames_.empty() && !frames_.back().active};
    if (opened.literal_scope) activate_frame();
    if (scope == PartScope::kClassBody || (scope == PartScope::kTypeParams && !name.empty())) {
      mangles_ = !mangling_name(name).empty();
    }
    return opened;
  }
  void close(Opened opened) {
    --nested_;
    mangles_ = opened.outer_mangles;
    if (opened.literal_scope) close_frame();
  }
  void type_param(TypeParam&) {}
  void parameter(Arg&) {}
  void body(Seq<Stmt*>& statements) { suite(statements, true); }
  void named(Text&) {}
  void iteration(Comprehension& loop, bool first) {
    if (!first) walk(loop.iter);
    walk(loop.target);
  }
  void condition(Expr*& slot) { walk(slot); }
  void iterations_end(std::size_t) {}

 private:
  friend class ChildVisitor<Substitution>;

  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::int32_t kNoScope = hygiene::ModuleReads::kNoScope;
  static constexpr std::int32_t kModule = hygiene::ModuleReads::kModule;
  static constexpr std::int32_t kUnread = -2;  // a nested scope the reading was not asked about

  // The external that acts on a name here, and the scope the name is read in.
  struct Acting {
    std::uint32_t external = kNone;
    std::int32_t scope = kNoScope;
  };

  // A declaration statement goes: of each name, the first external that
  // acts here removes them all, unless one is then its list's only
  // statement, whose call becomes the literal.
  void suite(Seq<Stmt*>& list, bool required) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> markers;  // the external that acts on it, its position
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (list[at]->kind != StmtKind::Expr) continue;
      const NameExpr* bound = bound_external(as<ExprStmt>(list[at])->value);
      if (!bound) continue;
      if (const Acting acting = acting_on(bound); acting.external != kNone) markers.emplace_back(acting.external, at);
    }
    if (markers.empty()) {
      for (std::uint32_t at = 0; at < list.count; ++at) walk_in(list, at);
      return;
    }
    std::sort(markers.begin(), markers.end());
    std::vector<bool> removed(list.count, false);
    std::size_t left = list.count;
    for (std::size_t first = 0; first < markers.size();) {
      std::size_t end = first;
      while (end < markers.size() && markers[end].first == markers[first].first) ++end;
      if (left == 1 && end - first == 1) break;  // now its list's only statement
      left -= end - first;
      for (; first < end; ++first) removed[markers[first].second] = true;
    }
    // The list keeps its statements while they are walked, for a reading
    // of the code that starts meanwhile.
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (!removed[at]) walk_in(list, at);
    }
    std::uint32_t kept = 0;
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (removed[at]) {
        ++count_;
      } else {
        list[kept++] = list[at];
      }
    }
    const bool emptied = kept == 0 && list.count > 0;
    list.count = kept;
    if (emptied && required) keep_suite_non_empty(list, arena_);
  }

  void walk_in(Seq<Stmt*>& list, std::uint32_t at) {
    if (&list == &statements_) reads_.begin_statement(&list.items[at]);
    walk(list[at]);
  }

  // A managed import marker's keywords name modules and what it binds: no reads.
  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: return function_def_parts(*as<FunctionDefStmt>(node), false, *this);
      case StmtKind::ClassDef: return class_def_parts(*as<ClassDefStmt>(node), *this);
      case StmtKind::TypeAlias: return type_alias_parts(*as<TypeAliasStmt>(node), *this);
      case StmtKind::Expr:
        if (pyimport_call(node)) return;
        return statement_children(node);
      default: return statement_children(node);
    }
  }

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::Name: {
        const auto* name = as<NameExpr>(slot);
        if (name->ctx != ExprContext::Load) return;
        if (const Acting acting = acting_on(name); acting.external != kNone) substitute(slot, acting);
        return;
      }
      case ExprKind::Call: return call(slot);
      case ExprKind::Lambda: {
        auto* lambda = as<LambdaExpr>(slot);
        if (in_literal()) note_frame([&](const NameNote& note) { for_each_name_a_lambda_binds(*lambda, note); });
        return lambda_parts(*lambda, *this);
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(slot);
        if (in_literal()) note_comprehension_frame(comprehension->generators);
        return comprehension_parts(comprehension->generators, slot->kind == ExprKind::GeneratorExp, *this,
                                   [&] { walk(comprehension->elt); });
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(slot);
        if (in_literal()) note_comprehension_frame(comprehension->generators);
        return comprehension_parts(comprehension->generators, false, *this, [&] {
          walk(comprehension->key);
          walk(comprehension->value);
        });
      }
      default: return expression_children(slot);
    }
  }

  void call(Expr*& slot) {
    auto* call = as<CallExpr>(slot);
    if (const NameExpr* bound = bound_external(call)) {
      if (const Acting acting = acting_on(bound); acting.external != kNone) return substitute(slot, acting);
      return expression_children(slot);
    }
    if (!call->keywords.empty() && callee_is(call, marker::kRef) && fill(call)) return;
    expression_children(slot);
  }

  // velmora_ref(..., external=name) takes the literal as its last positional
  // argument: the call's first `external` keyword decides (CPython compiles
  // no call that repeats a keyword).
  bool fill(CallExpr* call) {
    for (std::uint32_t i = 0; i < call->keywords.count; ++i) {
      Keyword* keyword = call->keywords[i];
      if (keyword->arg != "external") continue;
      const Expr* subject = keyword->value;
      const NameExpr* name = subject->kind == ExprKind::Call ? bound_external(subject)
                             : subject->kind == ExprKind::Name && as<NameExpr>(subject)->ctx == ExprContext::Load
                                 ? as<NameExpr>(subject)
                                 : nullptr;
      if (!name) return false;
      const Acting acting = acting_on(name);
      if (acting.external == kNone) return false;
      call->keywords.erase(i);
      call->args.push_back(arena_, literal_for(acting.external, subject));
      ++count_;
      // The rest of the call is the other externals'; the literal, those after it.
      excluded_.push_back(acting.external);
      walk(call->func);
      for (std::uint32_t k = 0; k + 1 < call->args.count; ++k) walk(call->args[k]);
      for (Keyword* other : call->keywords) walk(other->value);
      excluded_.pop_back();
      after(acting, call->args[call->args.count - 1]);
      return true;
    }
    return false;
  }

  void substitute(Expr*& slot, Acting acting) {
    slot = literal_for(acting.external, slot);
    ++count_;
    after(acting, slot);
  }

  Expr* literal_for(std::uint32_t index, const Expr* stood) {
    Expr* literal = clone_expr(externals_[index].literal, arena_);
    if (origins_) origins_->note_substitute(literal, stood);
    return literal;
  }

  // What a literal holds is for the externals after the one that put it
  // there, read in the scope where it stands.
  void after(Acting acting, Expr*& literal) {
    if (!brings_later_[acting.external]) return;
    const std::uint32_t outer_first = first_;
    const std::int32_t outer_scope = literal_scope_;
    first_ = acting.external + 1;
    literal_scope_ = acting.scope;
    walk(literal);
    first_ = outer_first;
    literal_scope_ = outer_scope;
  }

  // The external that substitutes the loaded Name `name` here: the first of
  // its name that acts here, where the name finds the module's binding. In
  // a literal, that is where the literal stands, unless a scope the literal
  // opens binds it; a literal that stands in the module's own code reads
  // the module's names from any scope of its own (no class is around it).
  Acting acting_on(const NameExpr* name) {
    const std::uint32_t id = name_id(name->id);
    if (id == kNone) return {};
    std::int32_t scope = kModule;
    if (in_literal() && literal_bound(id)) return {};
    if (nested_ > 0 && !(in_literal() && literal_scope_ == kModule)) {
      hygiene::ModuleReads& reads = reads_;
      if (!reads.contested(id)) {
        // Nothing binds the name: only a class may make it another.
        if (mangles_ && is_private_name(name->id)) return {};
        scope = kUnread;
      } else {
        scope = literal_scope_ != kNoScope ? literal_scope_ : reads.scope_of(name, id);
        if (scope == kNoScope || scope == kUnread || !reads.finds_module(scope, id)) return {};
      }
    }
    const std::vector<std::uint32_t>& of_name = names_.externals_of[id];
    for (auto at = std::lower_bound(of_name.begin(), of_name.end(), first_); at != of_name.end(); ++at) {
      if (std::find(excluded_.begin(), excluded_.end(), *at) == excluded_.end()) return {*at, scope};
    }
    return {};
  }
  std::uint32_t name_id(std::string_view name) const {
    if (names_.names.size() == 1) return name == names_.names[0] ? 0 : kNone;
    const auto found = names_.ids.find(name);
    return found == names_.ids.end() ? kNone : found->second;
  }

  bool in_literal() const { return literal_scope_ != kNoScope; }

  // The names a scope of a literal binds, noted as the walk meets the
  // construct and bound from where the scope opens (a lambda's defaults and
  // a comprehension's first iterable are read before) to where it closes.
  // Frames nest as the scopes do: those met in defaults and first iterables
  // open and close before the frame noted ahead of them opens.
  struct Frame {
    std::uint32_t start;  // in frame_names_
    bool active;
  };
  template <class ForEach>
  void note_frame(ForEach for_each) {
    frames_.push_back(Frame{std::uint32_t(frame_names_.size()), false});
    for_each([&](std::string_view identifier) {
      const std::uint32_t id = name_id(identifier);
      if (id != kNone) frame_names_.push_back(id);
    });
  }
  void note_comprehension_frame(Seq<Comprehension>& generators) {
    note_frame([&](const NameNote& note) { for_each_name_a_comprehension_binds(generators, note); });
  }
  void activate_frame() {
    frames_.back().active = true;
    if (literal_bound_.empty()) literal_bound_.resize(names_.names.size(), 0);
    for (std::size_t at = frames_.back().start; at < frame_names_.size(); ++at) ++literal_bound_[frame_names_[at]];
  }
  void close_frame() {
    for (std::size_t at = frames_.back().start; at < frame_names_.size(); ++at) --literal_bound_[frame_names_[at]];
    frame_names_.resize(frames_.back().start);
    frames_.pop_back();
  }
  bool literal_bound(std::uint32_t id) const { return !literal_bound_.empty() && literal_bound_[id] != 0; }

  Seq<Stmt*>& statements_;
  Arena& arena_;
  std::span<const ExternalValue> externals_;
  ExpressionOrigins* origins_;
  ExternalNames names_;
  hygiene::ModuleReads reads_;
  std::vector<bool> brings_later_;  // per external: its literal holds a later one's name
  int nested_ = 0;        // scopes open around the walk
  bool mangles_ = false;  // a class around the walk mangles private names
  std::uint32_t first_ = 0;                 // the first external that acts here
  std::int32_t literal_scope_ = kNoScope;  // where the literal being walked stands
  std::vector<std::uint32_t> excluded_;
  std::vector<Frame> frames_;                 // of the scopes a literal being walked opens
  std::vector<std::uint32_t> frame_names_;    // the names they bind
  std::vector<std::uint32_t> literal_bound_;  // per name: how many open frames bind it
  std::uint64_t count_ = 0;
};

}  // namespace

ExternalLiteral parse_external_literal(std::string_view text) {
  ExternalLiteral literal;
  if (!text.empty() && text.back() == '\n') {
    literal.source = parse_engine_text(text, kExternalSourcePath);
  } else {
    std::string terminated(text);
    terminated += '\n';
    literal.source = parse_engine_text(terminated, kExternalSourcePath);
  }
  if (literal.source.body.size() != 1) schema_fail("external literal source must contain exactly one expression");
  const Stmt* statement = literal.source.body[0];
  if (statement->kind != StmtKind::Expr) schema_fail("external literal source must be an expression");
  literal.expression = as<ExprStmt>(statement)->value;
  return literal;
}

std::uint64_t bind_external_in_statements(Seq<Stmt*>& statements, Arena& arena, std::string_view name,
                                          const Expr& literal) {
  const ExternalValue external{name, &literal};
  Substitution substitution(statements, arena, {&external, 1}, nullptr);
  substitution.run();
  return substitution.count();
}

std::uint64_t bind_externals_in_statements(Seq<Stmt*>& statements, Arena& arena,
                                           std::span<const ExternalValue> externals, ExpressionOrigins* origins) {
  std::uint64_t count = 0;
  // The names the literals of the run so far bind by `:=` where they stand:
  // an external of one of them acts where the tree binds the name, which it
  // did not before those literals stood there, and begins a run of its own.
  std::unordered_set<std::string_view> bound;
  const NameNote bind = [&](std::string_view name) { bound.insert(name); };
  for (std::size_t first = 0; first < externals.size();) {
    std::size_t end = first + 1;
    if (acts_in_a_run(externals[first])) {
      bound.clear();
      for_each_name_bound_where_it_stands(externals[first].literal, bind);
      while (end < externals.size() && acts_in_a_run(externals[end]) && !bound.count(externals[end].name)) {
        for_each_name_bound_where_it_stands(externals[end].literal, bind);
        ++end;
      }
    }
    Substitution substitution(statements, arena, externals.subspan(first, end - first), origins);
    substitution.run();
    count += substitution.count();
    first = end;
  }
  return count;
}

}  // namespace velmora
