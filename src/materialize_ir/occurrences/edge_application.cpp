/*
 * Applies the incoming edges of a target tree. apply_incoming_edges builds an EdgeApplier, which
 * groups the sources by target occurrence, record and operation key into units, and orders the
 * units. It resolves every unit's target before any unit is applied, then applies each unit by its
 * operation: body splice, elif clause, parameter splice, expression replacement or call-argument
 * splice. Each source tree counts its remaining uses: on the last use the target adopts the
 * source's nodes, and earlier uses clone them and note the copy. Spliced expressions are noted
 * with the line table they came from, and reroute keeps pending targets valid when an elif chain
 * moves a statement.
 */
#include "materialize_ir/occurrences/edge_application.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "materialize_ir/edits/call_argument_splice.h"
#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/edits/statement_edits.h"
#include "materialize_ir/engine_text.h"
#include "template_syntax/marker_callees.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/record_locator.h"
#include "materialize_ir/occurrences/occurrence_places.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "materialize_ir/schema_fail.h"
#include "occurrence_store/operation_keys.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

using operation_key::kAppendClause;
using operation_key::kReplaceExpression;
using operation_key::kSpliceCallArguments;
using operation_key::kSpliceBodyAtMarker;
using operation_key::kSpliceParameters;

// The identity of one unit: every edge with the same target occurrence, record and operation key
// is applied together. The defaulted ordering compares the fields in declaration order, so the map
// in apply iterates by occurrence first.
struct GroupKey {
  std::uint64_t occurrence = 0;
  std::uint64_t record = 0;
  std::string_view operation_key;  // compared by its bytes
  auto operator<=>(const GroupKey&) const = default;
};

using EdgeGroup = std::vector<const MaterializedSource*>;

// What a splice that takes a part of its source takes, for its refusals.
constexpr std::string_view kExpressionHole = "an expression hole, which takes its expression";
// Both phrases complete refuse_lost_import's message, naming what part of its source each hole
// keeps.
constexpr std::string_view kCallArgumentHole = "a call-argument hole, which takes its arguments";

// A statement path segment as the unit order compares it; an absent index
// sorts above every index.
struct OrderSegment {
  std::string_view name;
  // order_segments fills in UINT64_MAX when a segment has no index.
  std::uint64_t index = 0;
};

using UnitTarget = std::variant<std::monostate, StatementTarget, ExpressionTarget, ParameterHoleTarget,
                                CallArgumentTarget>;

// One unit: a group of edges plus the result of resolving its target. statement_path is filled
// only for elif and body-marker units, which are ordered by it, and target_path is the record's
// locator in the target template. After resolve_target runs, either `target` holds the resolved
// target or target_error holds the SchemaError.
struct EdgeApplication {
  GroupKey key;
  bool has_statement_path = false;
  std::vector<OrderSegment> statement_path;
  const EdgeGroup* edges = nullptr;
  const NativeTemplate* target_template = nullptr;
  std::string_view target_path;
  UnitTarget target;
  std::exception_ptr target_error;  // the resolution's error, raised at the unit's turn
};

// Units with a statement path come first, and among them deeper paths come first. Paths of equal
// depth compare segment by segment, by name and then by index, both descending. For example,
// body[2] sorts before body[0], and a three-segment path sorts before a two-segment one. Units
// without a path keep GroupKey order.
bool edge_application_is_less(const EdgeApplication& a, const EdgeApplication& b) {
  if (a.has_statement_path != b.has_statement_path) return a.has_statement_path;
  if (!a.has_statement_path) return a.key < b.key;
  if (a.statement_path.size() != b.statement_path.size()) return a.statement_path.size() > b.statement_path.size();
  for (std::size_t i = 0; i < a.statement_path.size(); ++i) {
    const OrderSegment& left = a.statement_path[i];
    const OrderSegment& right = b.statement_path[i];
    if (left.name != right.name) return left.name > right.name;
    if (left.index != right.index) return left.index > right.index;
  }
  return false;
}

// Parses a statement path into comparable segments; an unindexed segment gets UINT64_MAX, so under
// the descending order it comes before every indexed sibling.
std::vector<OrderSegment> order_segments(std::string_view statement_path) {
  std::vector<OrderSegment> segments;
  for (const AstPathSegment& segment : parse_ast_path(statement_path)) {
    segments.push_back(OrderSegment{segment.name, segment.index.value_or(UINT64_MAX)});
  }
  return segments;
}

// Holds the state of one apply call: the ordered units, the remaining parameter-unit count per
// def, and references into the target tree and its arena.
class EdgeApplier {
 public:
  // Every new or cloned node this applier makes goes into the target module's arena, cached here
  // as arena_.
  EdgeApplier(const EngineState& engine, const AssemblyState& state, SourceTree& target, SplicedCode spliced)
      : engine_(engine), state_(state), target_(target.tree), target_sites_(target.sites),
        module_(target.tree.module), arena_(*target.tree.module.arena), spliced_(spliced) {}

  void apply(std::span<const MaterializedSource> sources) {
    std::map<GroupKey, EdgeGroup> groups;
    for (const MaterializedSource& source : sources) {
      // An edge index beyond the edge table fails the whole application before any unit is built
      // or applied.
      if (source.edge_index >= state_.edges.size()) throw StaleHandleError("unknown native edge handle");
      const EdgeRow& edge = state_.edges[source.edge_index];
      // operator[] creates a group when its key is first seen. Sources keep their input order
      // within a group, and that order sets the order in which their contributions are spliced.
      groups[GroupKey{edge.target.occurrence, edge.target.record, edge.operation_key}].push_back(&source);
    }

    // Each unit keeps a pointer to its group in `groups`, which lives until apply returns, so the
    // pointers stay valid through both passes below.
    units_.reserve(groups.size());
    for (const auto& [key, group] : groups) units_.push_back(unit_of(key, group));
    // stable_sort keeps map order among units the comparator finds equal, which includes every
    // unit without a statement path.
    std::stable_sort(units_.begin(), units_.end(), edge_application_is_less);

    // All targets are resolved against the unedited tree before any unit edits it, and later edits
    // keep them current through reroute. A SchemaError from resolution is stored and raised only
    // at that unit's turn, after earlier units have been applied.
    for (EdgeApplication& unit : units_) resolve_target(unit);
    for (const EdgeApplication& unit : units_) apply_unit(unit);
  }

 private:
  EdgeApplication unit_of(const GroupKey& key, const EdgeGroup& group) {
    EdgeApplication unit;
    unit.key = key;
    unit.edges = &group;
    // An unknown occurrence fails while units are being built, before anything is edited.
    if (key.occurrence >= state_.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    unit.target_template = &resolve_template_row(engine_, state_.occurrences[key.occurrence].template_id);
    unit.target_path = resolve_template_record_locator(*unit.target_template, key.record);
    // Only elif and body-marker units get a statement path; for every other key has_statement_path
    // stays false.
    if (key.operation_key == kAppendClause) {
      unit.statement_path = order_segments(elif_statement_path(unit.target_path));
      unit.has_statement_path = true;
    } else if (key.operation_key == kSpliceBodyAtMarker) {
      unit.statement_path = order_segments(marker_statement_path(unit.target_path));
      unit.has_statement_path = true;
    }
    return unit;
  }

  void resolve_target(EdgeApplication& unit) {
    std::string_view key = unit.key.operation_key;
    try {
      if (key == kSpliceBodyAtMarker) {
        unit.target = resolve_statement_splice(module_, marker_statement_path(unit.target_path));
      } else if (key == kAppendClause) {
        unit.target = resolve_elif_target(module_, elif_statement_path(unit.target_path));
      } else if (key == kReplaceExpression) {
        unit.target = resolve_expression_replacement(module_, unit.target_path);
      } else if (key == kSpliceParameters) {
        // The hole's name is the target record's resource name.
        const std::string& hole = unit.target_template->records[unit.key.record].resource_name;
        unit.target = resolve_parameter_hole(module_, unit.target_path, hole);
        // Counts the parameter units per def, so that splice_parameters can check a def's
        // parameters once, after its last hole is filled.
        ++parameter_units_[std::get<ParameterHoleTarget>(unit.target).function];
      } else if (key == kSpliceCallArguments) {
        unit.target = resolve_call_argument_target(module_, unit.target_path);
      }
    } catch (const SchemaError&) {
      unit.target_error = std::current_exception();
    }
  }

  template <class Target>
  const Target& target_of(const EdgeApplication& unit) const {
    // The deferred resolution error is rethrown here, at the unit's turn, before std::get could
    // see an unset target.
    if (unit.target_error) std::rethrow_exception(unit.target_error);
    return std::get<Target>(unit.target);
  }

  void apply_unit(const EdgeApplication& unit) {
    std::string_view key = unit.key.operation_key;
    if (key == kSpliceBodyAtMarker) return splice_body(unit);
    if (key == kAppendClause) return append_clause(unit);
    if (key == kSpliceParameters) return splice_parameters(unit);
    if (key == kReplaceExpression) return replace_expression(unit);
    if (key == kSpliceCallArguments) return splice_call_arguments(unit);
    // A key outside the five known ones fails only when its unit is reached, after every unit
    // ordered before it has been applied.
    schema_fail("native recursive materializer cannot apply `{}`", key);
  }

  // ---------------------------------------------------------------- sources

  // The edge, source occurrence and source template checks of one edge.
  const NativeTemplate& source_template(const MaterializedSource& entry) const {
    if (entry.edge_index >= state_.edges.size()) throw StaleHandleError("unknown native edge handle");
    std::uint64_t occurrence = state_.edges[entry.edge_index].source_occurrence;
    if (occurrence >= state_.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
    return resolve_template_row(engine_, state_.occurrences[occurrence].template_id);
  }

  static SourceTree& readable(const MaterializedSource& entry) {
    // A zero count means an earlier take already handed this tree to the target, so any further
    // read is an internal fault.
    if (entry.source->uses_left == 0) throw InternalFault("a source tree was read after its last use");
    return *entry.source;
  }

  // Counts one use of the source: true when it was the last, and the target
  // then owns the source's memory (its nodes may be used in place).
  bool take(SourceTree& source) {
    // For example, with a source used by three edges, the first two calls return false and their
    // callers clone, and the third returns true and the target adopts the source tree.
    if (--source.uses_left != 0) return false;
    target_.adopt(source.tree);
    return true;
  }

  struct Production {
    Expr* expression;
    const SourceLineIndex* origin;  // of the template it came from
  };
  Production expression_production(const MaterializedSource& entry, ProductionKind kind, std::string_view hole) {
    SourceTree& source = readable(entry);
    refuse_lost_import(source, hole);
    Expr* expression = source.sites.expression(source_template(entry), kind, source.tree.module);
    const SourceLineIndex* origin = source.sites.origin(kind, spliced_.runs, source.lines);
    // take runs after the expression is located, so when a clone is needed it is made from the
    // source's own node.
    return Production{take(source) ? expression : copied(expression), origin};
  }

  // A source whose top level holds a managed import, spliced where only a
  // part of it lands (`hole` says which): the import would be lost.
  void refuse_lost_import(SourceTree& source, std::string_view hole) {
    // The source's first top-level managed import is looked up once and cached in
    // source.managed_import, and a null result is cached as well.
    if (!source.managed_import) source.managed_import = spliced_.runs.first_managed_import(source.tree.module.body);
    const Stmt* marker = *source.managed_import;
    if (!marker) return;
    std::set<std::string_view> names;
    add_valid_pyimport_bound_names(pyimport_call(const_cast<Stmt*>(marker)), names);
    const OccurrencePlaces places(source.tree.module.body, source.lines, spliced_.runs, spliced_.templates);
    // The message names the import's first bound name in set order, or the pyimport marker's name
    // if the import binds none.
    schema_fail("the managed import of `{}` at {} would be lost: its template fills {} alone; import `{}` in the "
                "template that receives it",
                names.empty() ? std::string_view(marker::kPyimport) : *names.begin(), places.place_of(*marker), hole,
                names.empty() ? std::string_view(marker::kPyimport) : *names.begin());
  }

  // A copy of a production of a source that is used again: what stands
  // below it came from where the same place of the original did.
  Expr* copied(const Expr* expression) {
    // The clone is placed in the target arena, while the original stays with the source for the
    // edges still to read it.
    Expr* copy = clone_expr(expression, arena_);
    note_copy(copy, expression);
    return copy;
  }
  // Before the copy is noted as spliced: a note of the original's came from
  // further away, and the first note holds.
  void note_copy(const Expr* copy, const Expr* original) { spliced_.runs.expressions().note_copy(*original, *copy); }

  // A statement of this tree now hangs below new nodes (see
  // EditTarget::reroute): the targets still to be applied and this tree's
  // production sites follow it there.
  void reroute(const void* moved, std::span<const TreeLink> chain) {
    for (EdgeApplication& unit : units_) {
      std::visit([&](auto& target) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(target)>, std::monostate>) {
          target.links.reroute(arena_, moved, chain);
        }
      }, unit.target);
    }
    target_sites_.reroute(arena_, moved, chain);
  }

  // An expression spliced in from the template whose line table is `origin`.
  void spliced_expression(const Expr* expression, const SourceLineIndex* origin) {
    spliced_.expressions.insert(expression);
    ExpressionOrigins& origins = spliced_.runs.expressions();
    origins.note(expression, origin);
    // Only a dict display also notes its keys and values. Keys can be null, as for `**` entries,
    // and are skipped.
    if (expression->kind != ExprKind::Dict) return;
    // A dict display spliced into a `**` entry leaves its entries in place of the display.
    const auto* dict = as<DictExpr>(expression);
    auto entry = [&](const Expr* part) {
      spliced_.expressions.insert(part);
      origins.note(part, origin);
    };
    for (const Expr* key : dict->keys) {
      if (key) entry(key);
    }
    for (const Expr* value : dict->values) entry(value);
  }

  // The defaults and annotations of `parameters`, spliced in from the
  // template whose line table is `origin`; `original`: what they were copied
  // from, if they were.
  void spliced_parameters(const Arguments& parameters, const Arguments* original, const SourceLineIndex* origin) {
    ExpressionOrigins& origins = spliced_.runs.expressions();
    auto spliced = [&](const Expr* expression, const Expr* from) {
      if (!expression) return;
      if (original) note_copy(expression, from);
      origins.note(expression, origin);
    };
    auto parameter = [&](const Arg* arg, const Arg* from) {
      if (arg) spliced(arg->annotation, from ? from->annotation : nullptr);
    };
    const Seq<ParameterEntry>* lists[] = {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs};
    const Seq<ParameterEntry>* original_lists[] = {nullptr, nullptr, nullptr};
    if (original) {
      original_lists[0] = &original->posonlyargs;
      original_lists[1] = &original->args;
      original_lists[2] = &original->kwonlyargs;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t i = 0; i < lists[k]->size(); ++i) {
        const ParameterEntry& entry = (*lists[k])[i];
        // The copy and the original are walked in step, index for index, so each copied annotation
        // or default is noted against the node it was cloned from.
        const ParameterEntry* from = original ? &(*original_lists[k])[i] : nullptr;
        parameter(entry.parameter, from ? from->parameter : nullptr);
        spliced(entry.default_value, from ? from->default_value : nullptr);
      }
    }
    // vararg and kwarg carry an annotation but no default, so only `parameter` is applied to them.
    parameter(parameters.vararg, original ? original->vararg : nullptr);
    parameter(parameters.kwarg, original ? original->kwarg : nullptr);
  }

  // ---------------------------------------------------------------- units

  void splice_body(const EdgeApplication& unit) {
    // Gathers one run per non-empty source body, in edge order; each run keeps its source's line
    // table.
    Seq<Stmt*> statements;
    for (const MaterializedSource* entry : *unit.edges) {
      SourceTree& source = readable(*entry);
      Seq<Stmt*> body = source.tree.module.body;
      // Every use but the last copies the body into the target arena; the last use splices the
      // source's own statements.
      if (!take(source)) body = spliced_.runs.copy(source.tree.module.body, *source.tree.module.arena, arena_);
      if (!body.empty()) statements.push_back(arena_, spliced_.runs.make_run(arena_, body, source.lines));
    }
    const StatementTarget& target = target_of<StatementTarget>(unit);
    velmora::splice_statements(module_, target, statements);
    const SourceLineIndex* first_origin = nullptr;
    // The first spliced statement, if there is one, takes the marker statement's place in the
    // target's production sites.
    if (Stmt* first = spliced_.runs.first_statement(statements, &first_origin)) {
      target_sites_.statement_replaced(target.links.node<Stmt>(), first, first_origin);
    }
  }

  void append_clause(const EdgeApplication& unit) {
    const StatementTarget& target = target_of<StatementTarget>(unit);
    // The placeholder is the existing `if` that the elif hole sits in; the last edge's clause is
    // written into it.
    IfStmt& placeholder = elif_target_node(module_, target);
    // Clauses are made from the last edge to the first, each holding the one
    // made before it as its else part. The innermost is the placeholder
    // itself: its else part stays where it is, and so does every edit target
    // that passes through it.
    IfStmt* outer = nullptr;
    for (auto entry = unit.edges->rbegin(); entry != unit.edges->rend(); ++entry) {
      SourceTree& source = readable(**entry);
      refuse_lost_import(source, "an elif hole, which takes its clause");
      Stmt* production = source.sites.statement(source_template(**entry), ProductionKind::Elif, source.tree.module);
      // The production must be a def named velmora_elif whose expanded body holds exactly one
      // statement that is not a keep, pass, import or export marker call, and that statement must
      // be an `if` without `else`.
      if (production->kind != StmtKind::FunctionDef) schema_fail("native elif production expected velmora_elif function");
      auto* function = as<FunctionDefStmt>(production);
      if (function->name != "velmora_elif") schema_fail("native elif production function must be named velmora_elif");
      spliced_.runs.expand(function->body, *source.tree.module.arena, false);
      IfStmt* branch = nullptr;
      std::size_t kept = 0;
      for (Stmt* statement : function->body) {
        const CallExpr* call = statement_call(statement);
        if (call && callee_is_one_of(call, {marker::kKeep, marker::kPass, marker::kImport, marker::kExport})) {
          continue;
        }
        // For example, an `if` followed by a stray expression gives kept == 2 and fails; `branch`
        // records only the first counted statement, and only if it is an `if`.
        if (++kept == 1 && statement->kind == StmtKind::If) branch = as<IfStmt>(statement);
      }
      if (kept != 1) schema_fail("native elif production must contain exactly one branch");
      if (!branch || !branch->orelse.empty()) schema_fail("native elif production branch must be an if without else");

      Expr* test = branch->test;
      Seq<Stmt*> body = branch->body;
      // The branch may have come into the production from a source of its own.
      const SourceLineIndex* origin = spliced_.runs.origin_of(branch, source.lines);
      // When the source is used again, the test is cloned and noted, and the body is copied into
      // the target arena.
      if (!take(source)) {
        test = copied(test);
        body = spliced_.runs.copy(branch->body, *source.tree.module.arena, arena_);
      }
      IfStmt* clause = &placeholder;
      // From the second clause on, a new `if` wraps the previous clause as its only else statement
      // and takes the placeholder's byte range.
      if (outer) {
        clause = make_node<IfStmt>(arena_, StmtKind::If);
        clause->orelse.push_back(arena_, outer);
        clause->range = placeholder.range;
      }
      clause->test = test;
      // The body is reset rather than appended to, so the placeholder's own body is replaced by
      // the run.
      clause->body = Seq<Stmt*>();
      clause->body.push_back(arena_, spliced_.runs.make_run(arena_, body, origin));
      spliced_expression(test, origin);
      outer = clause;
    }
    // With one edge the placeholder was edited in place and nothing moved, so no splice or reroute
    // is needed.
    if (outer == &placeholder) return;
    Seq<Stmt*> chain;
    chain.push_back(arena_, outer);
    // The outermost clause, which is the first edge's, takes the placeholder's place in the tree.
    velmora::splice_statements(module_, target, chain);

    // Builds the path from the placeholder's old slot to its new one: the slot now holding
    // `outer`, then each clause's orelse[0]. With three edges C1, C2 and the placeholder, that is
    // the slot pointing at C1, C1.orelse to C2, and C2.orelse to the placeholder.
    std::vector<TreeLink> links;
    TreeLink link = target.links.last();
    link.node = outer;
    links.push_back(link);
    for (IfStmt* clause = outer; clause != &placeholder; clause = as<IfStmt>(clause->orelse[0])) {
      links.push_back(TreeLink{TreeLink::Kind::SuiteStatement, false, 0, &clause->orelse, clause->orelse[0]});
    }
    reroute(&placeholder, links);
  }

  void splice_parameters(const EdgeApplication& unit) {
    // Every source's parameters merge into one Arguments in edge order. Positional-only, regular
    // and keyword-only entries are concatenated kind by kind, and at most one vararg and one kwarg
    // are allowed across all sources.
    auto* merged = arena_.make<Arguments>();
    for (const MaterializedSource* entry : *unit.edges) {
      SourceTree& source = readable(*entry);
      refuse_lost_import(source, "a parameter hole, which takes its parameters");
      Stmt* function = source.sites.statement(source_template(*entry), ProductionKind::Parameter, source.tree.module);
      Arguments* parameters = as<FunctionDefStmt>(function)->args;
      const Arguments* original = nullptr;
      if (!take(source)) {
        original = parameters;
        parameters = clone_arguments(parameters, arena_);
      }
      // The source's own line table is used as the origin directly, with no lookup per production.
      spliced_parameters(*parameters, original, source.lines);
      if (parameters->vararg) {
        if (merged->vararg) schema_fail("native recursive parameter materializer would create multiple varargs");
        merged->vararg = parameters->vararg;
      }
      if (parameters->kwarg) {
        if (merged->kwarg) schema_fail("native recursive parameter materializer would create multiple kwargs");
        merged->kwarg = parameters->kwarg;
      }
      for (const ParameterEntry& parameter : parameters->posonlyargs) merged->posonlyargs.push_back(arena_, parameter);
      for (const ParameterEntry& parameter : parameters->args) merged->args.push_back(arena_, parameter);
      for (const ParameterEntry& parameter : parameters->kwonlyargs) merged->kwonlyargs.push_back(arena_, parameter);
    }
    if (unit.key.record >= unit.target_template->records.size()) {
      throw StaleHandleError("unknown native template record");
    }
    const ParameterHoleTarget& target = target_of<ParameterHoleTarget>(unit);
    velmora::splice_parameters(module_, target, *merged);
    // A def is checked once its last hole is filled: one with many holes
    // costs one read of its parameters, not one at each.
    if (--parameter_units_[target.function] == 0) check_parameters(*target.function->args);
  }

  void replace_expression(const EdgeApplication& unit) {
    // Only one source may replace an expression, so two edges on the same expression hole are
    // refused.
    if (unit.edges->size() != 1) {
      schema_fail("native recursive materializer expected one `{}` edge", unit.key.operation_key);
    }
    const Production production =
        expression_production(*unit.edges->front(), ProductionKind::Expression, kExpressionHole);
    spliced_expression(production.expression, production.origin);
    velmora::replace_expression(module_, target_of<ExpressionTarget>(unit), production.expression);
  }

  void splice_call_arguments(const EdgeApplication& unit) {
    Seq<Expr*> positional;
    Seq<Keyword*> keywords;
    for (const MaterializedSource* entry : *unit.edges) {
      const NativeTemplate& source_row = source_template(*entry);
      // If the source template resolves a unique funcargs production record, its call's arguments
      // are spliced. If resolution throws either error, the source's expression production is used
      // instead.
      bool funcargs = true;
      try {
        resolve_unique_record_locator(source_row, surface::kFuncargsProduction);
      } catch (const SchemaError&) {
        funcargs = false;
      } catch (const StaleHandleError&) {
        funcargs = false;
      }
      if (funcargs) {
        SourceTree& source = readable(*entry);
        refuse_lost_import(source, kCallArgumentHole);
        const CallExpr* call = funcargs_production_call(
            source.sites.expression(source_row, ProductionKind::Funcargs, source.tree.module));
        const SourceLineIndex* origin = source.sites.origin(ProductionKind::Funcargs, spliced_.runs, source.lines);
        // take is called once for the whole call, and its result decides for every argument and
        // keyword whether it is used in place or cloned.
        bool last = take(source);
        for (Expr* argument : call->args) {
          Expr* spliced = last ? argument : copied(argument);
          positional.push_back(arena_, spliced);
          spliced_expression(spliced, origin);
        }
        for (Keyword* keyword : call->keywords) {
          Keyword* spliced = last ? keyword : clone_keyword(keyword, arena_);
          if (!last) note_copy(spliced->value, keyword->value);
          keywords.push_back(arena_, spliced);
          spliced_expression(spliced->value, origin);
        }
        continue;
      }
      const Production production = expression_production(*entry, ProductionKind::Expression, kCallArgumentHole);
      // An expression bound for a keywords slot is unpacked as a named variadic payload into
      // keywords; anywhere else it becomes one positional argument.
      if (call_argument_parent_path(unit.target_path).last.name == "keywords") {
        for (Keyword* keyword : named_variadic_payload(production.expression, arena_)) {
          keywords.push_back(arena_, keyword);
          spliced_expression(keyword->value, production.origin);
        }
      } else {
        positional.push_back(arena_, production.expression);
        spliced_expression(production.expression, production.origin);
      }
    }
    // The gathered arguments are checked against the hole's path before anything is spliced.
    check_call_argument_payload(unit.target_path, positional, keywords);
    velmora::splice_call_arguments(module_, target_of<CallArgumentTarget>(unit), positional, keywords);
  }

  const EngineState& engine_;
  const AssemblyState& state_;
  FinishedTree& target_;
  ProductionSites& target_sites_;
  std::vector<EdgeApplication> units_;
  std::unordered_map<const FunctionDefStmt*, std::uint32_t> parameter_units_;  // left to apply, by def
  Module& module_;
  Arena& arena_;
  // The spliced-code records that every unit of this application notes expressions and statement
  // runs into.
  SplicedCode spliced_;
};

}  // namespace

void apply_incoming_edges(const EngineState& engine, const AssemblyState& state, SourceTree& target,
                          std::span<const MaterializedSource> sources, SplicedCode spliced) {
  // A temporary applier: its units and parameter counts last only for this call.
  EdgeApplier(engine, state, target, spliced).apply(sources);
}

}  // namespace velmora
