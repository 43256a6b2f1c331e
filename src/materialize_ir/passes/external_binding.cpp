#include "materialize_ir/passes/external_binding.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/bound_externals.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/code_parts_walk.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/hygiene/module_reads.h"
#include "materialize_ir/passes/literal_scopes.h"
#include "materialize_ir/passes/name_ids.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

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
      const auto [id, added] = ids.add(external.name);
      if (added) {
        names.push_back(external.name);
        externals_of.emplace_back();
      }
      externals_of[id].push_back(std::uint32_t(of_external.size()));
      of_external.push_back(id);
    }
  }

  NameIds ids;
  std::vector<std::string_view> names;
  std::vector<std::vector<std::uint32_t>> externals_of;  // per name, ascending
  std::vector<std::uint32_t> of_external;
};

// The externals of a run in one walk, each as it acts in turn on what the
// ones before it left.
//
// Which of them the code binds is read first (bound_externals.h); the
// others are substituted. A name is substituted where Python resolves it to
// the module's binding: everywhere in the module's own code; elsewhere as
// hygiene's reading of the code tells (module_reads.h), which reads a
// statement of the module only once the walk meets a name of the run in a
// scope nested in it (a run whose names are read at module level alone
// costs no reading); the walk's changes before then do not disturb it: they
// are in the module's own code, where a scope a literal opens binds only its
// own names, and what a literal's `:=` binds there is the module's, which
// no read finds otherwise. A declaration rewritten as an assignment binds
// the name in a scope where the name was already no module's, or, at module
// level, binds a name whose reads keep it.
//
// A name a literal brings is read in the scope where the literal stands,
// but where a scope the literal opens binds it (literal_scopes.h): so that
// it is known, the name a literal replaces is read for wherever a later
// external's name that the literal brings is. At each place the walk knows
// which externals act there: only those after the one whose literal is
// being walked (a name that literal holds is the later externals'), and
// none that filled the `velmora_ref` call whose other parts are being
// walked. A marker an overlay targets is that overlay's external's; the
// reads of a substituted name, where one declaration an overlay targets
// declares it, are that overlay's external's.
class Substitution : public CodePartsWalk<Substitution> {
 public:
  // Defs, classes, lambdas, comprehensions and `type` aliases are walked by
  // their parts; these name what the default walk of the rest visits.
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  // A pattern's names are captures, and its values dotted names, where no
  // literal may stand.
  static constexpr bool kPatterns = false;

  Substitution(Seq<Stmt*>& statements, Arena& arena, std::span<const ExternalValue> externals,
               const ExternalSetting& setting, std::unordered_set<const Stmt*>& declared)
      : statements_(statements),
        arena_(arena),
        externals_(externals),
        setting_(setting),
        declared_(declared),
        names_(externals),
        reads_(names_.names, names_.ids),
        bound_(statements, names_.names.size(), [this](std::string_view name) { return name_id(name); }),
        brings_later_(externals.size(), false),
        reads_from_(names_.names.size(), 0),
        bound_names_(names_.names.size(), false) {
    // Bound where the code binds the name; where every declaration of it
    // is a def's own (the module's name is then not the external); where
    // Python's compiler reads the name by its spelling (`super()` makes a
    // method's `__class__` cell); where the literal cannot stand at each
    // read. The externals of a name in one run have literals of one kind.
    for (std::uint32_t id = 0; id < names_.names.size(); ++id) {
      const LiteralTraits traits = literal_traits(externals[names_.externals_of[id][0]].literal);
      bound_names_[id] = bound_.bound(id) || (bound_.declarations(id) > 0 && !bound_.declared_for_module(id)) ||
                         is_one_of(names_.names[id], {"super", "__class__"}) || traits.binds_or_suspends ||
                         (traits.opens_scope && bound_.read_in_a_class_annotation_scope(id));
    }
    // Which literals bring a later external's name, and where they do, the
    // name each replaced is read for wherever that later one is.
    if (externals.size() > 1) {
      for (std::uint32_t index = 0; index < externals.size(); ++index) {
        for_each_name(externals[index].literal, [&](std::string_view identifier) {
          const std::uint32_t later = name_id(identifier);
          if (later == kNone || names_.externals_of[later].back() <= index) return;
          brings_later_[index] = true;
          reads_.imply(later, names_.of_external[index]);
        });
      }
    }
    if (setting.claimed.empty()) return;
    for (std::uint32_t index = 0; index < externals.size(); ++index) {
      if (externals[index].overlay != kNoOverlay) run_index_.try_emplace(externals[index].overlay, index);
    }
    for (std::uint32_t id = 0; id < names_.names.size(); ++id) {
      if (bound_.declarations(id) == 1) reads_from_[id] = claimant(bound_.first_declaration(id)->range, id, 0);
    }
  }

  void run() {
    // The module's leading statements: its docstring, future imports,
    // managed imports and markers, the declarations among them included
    // once they became assignments.
    prefix_ = 0;
    ModuleStart start;
    for (; prefix_ < statements_.count; ++prefix_) {
      Stmt* statement = statements_[prefix_];
      if (!declared_.count(statement) && start.next(statement) == ModuleStart::Role::kEnd) break;
    }
    walk_statements(statements_);
    if (moved_.empty()) return;
    Seq<Stmt*> placed;
    placed.reserve(arena_, std::size_t(statements_.count) + moved_.size());
    for (std::uint32_t at = 0; at < prefix_; ++at) placed.push_back(arena_, statements_[at]);
    // In the externals' order, as each would put its own after those before it.
    std::stable_sort(moved_.begin(), moved_.end(), [](const Moved& a, const Moved& b) { return a.external < b.external; });
    for (const Moved& moved : moved_) placed.push_back(arena_, moved.assignment);
    for (std::uint32_t at = prefix_; at < statements_.count; ++at) placed.push_back(arena_, statements_[at]);
    statements_ = placed;
    for (Moved& moved : moved_) after(Acting{moved.external, kModule}, as<AssignStmt>(moved.assignment)->value);
  }
  std::uint64_t count() const { return count_; }

  // ------------------------------------------------ code_parts.h's visitor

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
  void body(Seq<Stmt*>& statements) {
    bodies_.push_back(&statements);
    suite(statements, true);
    bodies_.pop_back();
  }

 private:
  friend class ChildVisitor<Substitution>;
  friend class CodePartsWalk<Substitution>;

  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::int32_t kNoScope = hygiene::ModuleReads::kNoScope;
  static constexpr std::int32_t kModule = hygiene::ModuleReads::kModule;
  static constexpr std::int32_t kUnread = -2;  // a nested scope the reading was not asked about

  // The external that acts on a name here, and the scope the name is read in.
  struct Acting {
    std::uint32_t external = kNone;
    std::int32_t scope = kNoScope;
  };

  // What becomes of a declaration: it goes (its name is the module's,
  // substituted), becomes an assignment where it stands, or goes to the end
  // of the module's leading statements as one (its name is the module's,
  // bound, and it stands in a def or class).
  enum class Fate : std::uint8_t { kRemoved, kAssigned, kMoved };
  struct Declaration {
    std::uint32_t at;
    Acting acting;
    Fate fate;
  };
  struct Moved {
    Stmt* assignment;
    std::uint32_t external;
  };

  // The declarations of a list first: of each external, those it removes
  // go, unless one is then its list's only statement, whose call becomes
  // the literal (a substituted external's declaration, as the code's
  // statement `name = <literal>` would be had it not bound the name).
  void suite(Seq<Stmt*>& list, bool required) {
    std::vector<Declaration> declarations;
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (list[at]->kind != StmtKind::Expr) continue;
      const Expr* value = as<ExprStmt>(list[at])->value;
      const NameExpr* declared = bound_external(value);
      if (!declared) continue;
      const std::uint32_t id = name_id(declared->id);
      if (id == kNone) continue;
      const std::uint32_t external = marker_external(value->range, id);
      if (external == kNone) continue;
      const Where where = where_read(declared, id);
      const Fate fate = !where.module                    ? Fate::kAssigned
                        : !bound_names_[id]             ? Fate::kRemoved
                        : nested_ == 0                  ? Fate::kAssigned
                                                        : Fate::kMoved;
      declarations.push_back(Declaration{at, Acting{external, where.scope}, fate});
    }
    if (declarations.empty()) {
      for (std::uint32_t at = 0; at < list.count; ++at) walk_in(list, at);
      return;
    }
    std::vector<bool> removed(list.count, false);
    std::vector<std::uint32_t> assigned(list.count, kNone);  // the declaration that became the assignment there
    std::stable_sort(declarations.begin(), declarations.end(),
                     [](const Declaration& a, const Declaration& b) { return a.acting.external < b.acting.external; });
    std::size_t left = list.count;
    for (std::size_t first = 0; first < declarations.size();) {
      std::size_t end = first;
      std::size_t going = 0;
      while (end < declarations.size() && declarations[end].acting.external == declarations[first].acting.external) {
        going += declarations[end].fate != Fate::kAssigned;
        ++end;
      }
      const bool substituted = !bound_names_[names_.of_external[declarations[first].acting.external]];
      const bool one_left = substituted && left == 1 && going == 1;  // now its list's only statement
      for (; first < end; ++first) {
        const Declaration& declaration = declarations[first];
        if (declaration.fate == Fate::kRemoved && one_left) continue;
        if (declaration.fate == Fate::kAssigned) {
          assign(list, declaration);
          assigned[declaration.at] = std::uint32_t(first);
          continue;
        }
        removed[declaration.at] = true;
        if (declaration.fate == Fate::kMoved) move(list, declaration);
        ++count_;
      }
      left -= going;
    }
    // The list keeps its statements while they are walked, for a reading
    // of the code that starts meanwhile.
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (removed[at]) continue;
      if (assigned[at] == kNone) {
        walk_in(list, at);
        continue;
      }
      after(declarations[assigned[at]].acting, as<AssignStmt>(list[at])->value);
    }
    std::uint32_t kept = 0;
    for (std::uint32_t at = 0; at < list.count; ++at) {
      if (&list == &statements_ && at == prefix_) prefix_ = kept;
      if (!removed[at]) list[kept++] = list[at];
    }
    if (&list == &statements_ && prefix_ >= list.count) prefix_ = kept;
    const bool emptied = kept == 0 && list.count > 0;
    list.count = kept;
    if (emptied && required) keep_suite_non_empty(list, arena_);
  }

  // `name = <literal>` in place of the declaration at list[at], on its line.
  Stmt* assignment(Seq<Stmt*>& list, const Declaration& declaration) {
    Stmt* statement = list[declaration.at];
    auto* name = const_cast<NameExpr*>(bound_external(as<ExprStmt>(statement)->value));
    auto* assign = make_node<AssignStmt>(arena_, StmtKind::Assign);
    assign->range = statement->range;
    assign->value = literal_for(declaration.acting.external, name);
    name->ctx = ExprContext::Store;
    assign->targets.push_back(arena_, name);
    ++count_;
    return assign;
  }
  void assign(Seq<Stmt*>& list, const Declaration& declaration) {
    refuse_beside_managed_import(list[declaration.at], bodies_.empty() ? &statements_ : bodies_.back(),
                                 declaration.acting.external);
    list[declaration.at] = assignment(list, declaration);
    if (&list == &statements_) declared_.insert(list[declaration.at]);
  }
  void move(Seq<Stmt*>& list, const Declaration& declaration) {
    refuse_beside_managed_import(list[declaration.at], &statements_, declaration.acting.external);
    moved_.push_back(Moved{assignment(list, declaration), declaration.acting.external});
    declared_.insert(moved_.back().assignment);
    --count_;  // the declaration counts once, as it goes
  }

  // An external bound in the scope whose statements `scope` is, where a
  // managed import of that scope binds its name too: the one name cannot
  // hold both.
  void refuse_beside_managed_import(const Stmt* declaration, const Seq<Stmt*>* scope, std::uint32_t external) {
    const std::uint32_t id = names_.of_external[external];
    const Stmt* managed = bound_.managed_import(scope, id);
    if (!managed) return;
    const SourcePlaces& places = setting_.places ? *setting_.places : kNoPlaces;
    schema_fail(
        "external `{0}` at {1} is bound where the managed import of `{0}` at {2} binds it too, and one name cannot "
        "hold both: give the external or the managed import another name",
        names_.names[id], places.place_of(*declaration), places.place_of(*managed));
  }

  void walk_in(Seq<Stmt*>& list, std::uint32_t at) {
    if (&list == &statements_) reads_.begin_statement(&list.items[at]);
    walk(list[at]);
  }

  // A managed import marker's keywords name modules and what it binds: no reads.
  void statement(Stmt* node) {
    if (scope_statement(node) || (node->kind == StmtKind::Expr && pyimport_call(node))) return;
    statement_children(node);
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
      case ExprKind::Lambda:
        if (in_literal()) {
          note_frame([&](const NameNote& note) { for_each_name_a_lambda_binds(*as<LambdaExpr>(slot), note); });
        }
        scope_expression(slot);
        return;
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp:
        if (in_literal()) note_comprehension_frame(as<ComprehensionExpr>(slot)->generators);
        scope_expression(slot);
        return;
      case ExprKind::DictComp:
        if (in_literal()) note_comprehension_frame(as<DictCompExpr>(slot)->generators);
        scope_expression(slot);
        return;
      default: return expression_children(slot);
    }
  }

  // An expression form takes the literal wherever it stands, as the code it
  // stands for holds the literal there.
  void call(Expr*& slot) {
    auto* call = as<CallExpr>(slot);
    if (const NameExpr* bound = bound_external(call)) {
      if (const Acting acting = marker_acting(call->range, bound); acting.external != kNone) {
        return substitute(slot, acting);
      }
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
      const Acting acting = marker_acting(call->range, name);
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
    if (setting_.origins) setting_.origins->note_substitute(literal, stood);
    return literal;
  }

  // What a literal holds is for the externals after the one that put it
  // there, read in the scope where it stands.
  void after(Acting acting, Expr*& literal) {
    if (!brings_later_[acting.external]) return;
    const std::uint32_t outer_first = first_;
    const std::int32_t outer_scope = literal_scope_;
    first_ = acting.external + 1;
    literal_scope_ = acting.scope == kNoScope ? kUnread : acting.scope;
    walk(literal);
    first_ = outer_first;
    literal_scope_ = outer_scope;
  }

  // The external that substitutes the loaded Name `name` here: none for a
  // name the code binds; else the first of its name that acts here (from
  // the one whose declaration's overlay it is), where the name finds the
  // module's binding. In a literal, that is where the literal stands,
  // unless a scope the literal opens binds it; a literal that stands in the
  // module's own code reads the module's names from any scope of its own
  // (no class is around it).
  Acting acting_on(const NameExpr* name) {
    const std::uint32_t id = name_id(name->id);
    if (id == kNone || bound_names_[id] || reads_from_[id] == kNone) return {};
    std::int32_t scope = kModule;
    if (in_literal() && literal_bound(id)) return {};
    if (nested_ > 0 && !(in_literal() && literal_scope_ == kModule)) {
      if (!reads_.contested(id)) {
        // Nothing binds the name: only a class may make it another.
        if (mangles_ && is_private_name(name->id)) return {};
        scope = kUnread;
      } else {
        scope = in_literal() ? literal_scope_ : reads_.scope_of(name, id);
        if (scope == kNoScope || scope == kUnread || !reads_.finds_module(scope, id)) return {};
      }
    }
    const std::uint32_t external = first_acting(id, std::max(first_, reads_from_[id]));
    return external == kNone ? Acting{} : Acting{external, scope};
  }

  // The external of a marker (its call at `call`, of the name `name`): the
  // overlay's that targets it, else the first of its name that acts here;
  // and the scope the name is read in.
  Acting marker_acting(ByteRange call, const NameExpr* name) {
    const std::uint32_t id = name_id(name->id);
    if (id == kNone) return {};
    const std::uint32_t external = marker_external(call, id);
    if (external == kNone) return {};
    return Acting{external, where_read(name, id).scope};
  }
  std::uint32_t marker_external(ByteRange call, std::uint32_t id) const {
    // A literal's nodes stand at offsets of its own text, which no overlay targets.
    return in_literal() ? first_acting(id, first_) : claimant(call, id, first_);
  }

  // The first external of names[id], from `from` on, that is not filling
  // the call around.
  std::uint32_t first_acting(std::uint32_t id, std::uint32_t from) const {
    const std::vector<std::uint32_t>& of_name = names_.externals_of[id];
    for (auto at = std::lower_bound(of_name.begin(), of_name.end(), from); at != of_name.end(); ++at) {
      if (std::find(excluded_.begin(), excluded_.end(), *at) == excluded_.end()) return *at;
    }
    return kNone;
  }
  // Of the marker of names[id] at `call`: the external of the first overlay
  // that targets it (none when that overlay acts in another run), else the
  // first of its name from `from` on.
  std::uint32_t claimant(ByteRange call, std::uint32_t id, std::uint32_t from) const {
    const std::span<const ClaimedMarker> claimed = setting_.claimed;
    auto at = std::lower_bound(claimed.begin(), claimed.end(), call, [](const ClaimedMarker& marker, ByteRange range) {
      return std::pair(marker.call.start, marker.call.end) < std::pair(range.start, range.end);
    });
    for (; at != claimed.end() && at->call.start == call.start && at->call.end == call.end; ++at) {
      if (at->name != names_.names[id]) continue;
      const auto found = run_index_.find(at->overlay);
      if (found == run_index_.end() || found->second < from) return kNone;
      return std::find(excluded_.begin(), excluded_.end(), found->second) == excluded_.end() ? found->second : kNone;
    }
    return first_acting(id, from);
  }

  // Whether names[id], loaded at `name` here, finds the module's binding
  // (as a declaration's name does, which binds nothing), and the scope
  // where it is read.
  struct Where {
    bool module;
    std::int32_t scope;
  };
  Where where_read(const NameExpr* name, std::uint32_t id) {
    if (in_literal()) return {!literal_bound(id), literal_scope_};
    if (nested_ == 0) return {true, kModule};
    if (!reads_.contested(id)) return {!(mangles_ && is_private_name(name->id)), kUnread};
    const std::int32_t scope = reads_.scope_of(name, id);
    // A name the reading did not see as the module's: a private name in a class.
    if (scope == kNoScope) return {false, kUnread};
    return {reads_.finds_module(scope, id), scope};
  }

  std::uint32_t name_id(std::string_view name) const {
    if (names_.names.size() == 1) return name == names_.names[0] ? 0 : kNone;
    return names_.ids.find(name);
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

  // A tree without a source: every place is line 1.
  class NoPlaces final : public SourcePlaces {
    Place locate(const Stmt&, const Expr*) const override { return {}; }
  };
  static inline const NoPlaces kNoPlaces{};

  Seq<Stmt*>& statements_;
  Arena& arena_;
  std::span<const ExternalValue> externals_;
  const ExternalSetting& setting_;
  std::unordered_set<const Stmt*>& declared_;  // the module-level assignments declarations became
  ExternalNames names_;
  hygiene::ModuleReads reads_;
  const BoundExternals bound_;
  std::vector<bool> brings_later_;       // per external: its literal holds a later one's name
  std::vector<std::uint32_t> reads_from_;  // per name: the first external whose reads it may be (kNone: none)
  std::vector<bool> bound_names_;          // per name: its externals are bound, not substituted
  std::unordered_map<std::uint64_t, std::uint32_t> run_index_;  // of the externals' overlays
  int nested_ = 0;        // scopes open around the walk
  bool mangles_ = false;  // a class around the walk mangles private names
  std::vector<const Seq<Stmt*>*> bodies_;  // of the defs and classes around the walk
  std::uint32_t prefix_ = 0;               // the module's leading statements
  std::vector<Moved> moved_;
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
                                          const Expr& literal, const ExternalSetting& setting) {
  const ExternalValue external{name, &literal};
  return bind_externals_in_statements(statements, arena, {&external, 1}, setting);
}

std::uint64_t bind_externals_in_statements(Seq<Stmt*>& statements, Arena& arena,
                                           std::span<const ExternalValue> externals, const ExternalSetting& setting) {
  std::uint64_t count = 0;
  std::unordered_set<const Stmt*> own_declared;
  std::unordered_set<const Stmt*>& declared = setting.declared ? *setting.declared : own_declared;
  // The names the literals of the run so far bind by `:=` where they stand:
  // an external of one of them acts where the tree binds the name, which it
  // did not before those literals stood there, and begins a run of its own.
  // So does an external whose literal is of another kind than an earlier
  // one's of its name in the run (the kind decides whether it is bound).
  std::unordered_set<std::string_view> bound;
  NameIds named;                     // the names of the run's externals so far
  std::vector<LiteralTraits> kinds;  // of each, the first literal's
  const NameNote bind = [&](std::string_view name) { bound.insert(name); };
  auto joins = [&](const ExternalValue& external) {
    if (!acts_in_a_run(external) || (!bound.empty() && bound.count(external.name))) return false;
    const auto [name, added] = named.add(external.name);
    if (added) {
      kinds.push_back(literal_traits(external.literal));
    } else if (!(kinds[name] == literal_traits(external.literal))) {
      return false;
    }
    for_each_name_bound_where_it_stands(external.literal, bind);
    return true;
  };
  for (std::size_t first = 0; first < externals.size();) {
    std::size_t end = first + 1;
    bound.clear();
    named = NameIds();
    kinds.clear();
    if (joins(externals[first])) {
      while (end < externals.size() && joins(externals[end])) ++end;
    }
    Substitution substitution(statements, arena, externals.subspan(first, end - first), setting, declared);
    substitution.run();
    count += substitution.count();
    first = end;
  }
  return count;
}

}  // namespace velmora
