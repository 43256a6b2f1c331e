#include "materialize_ir/passes/marker_lowering.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/edits/parameter_splice.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/import_bindings.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/name_bindings.h"
#include "materialize_ir/passes/private_names.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "materialize_ir/passes/hygiene/scope_hygiene.h"
#include "materialize_ir/passes/template_names.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

constexpr std::uint32_t kStatementsPerInterruptCheck = 256;

class MarkerLowering {
 public:
  MarkerLowering(Arena& arena, const LoweringContext& context, const LoweredCode& lowered, Seq<Stmt*>& root)
      : arena_(arena), context_(context), lowered_(lowered), root_(root) {}

  // A scope's body: its marker callees lowered and its managed imports
  // found, hygiene for them anywhere in its code, then the lowering of its
  // statements. Its code is its own and what sources spliced into it brought,
  // their top level's managed imports among it: the scope decides them all
  // as one code. `joins_consumer`: the scope is the top level of a source,
  // which will be spliced into a scope of its consumer: that scope decides
  // its managed imports, which stay markers until then. `required`: a suite
  // that may not be left empty. `name`: a def's or class's, for messages.
  void scope(hygiene::ScopeKind kind, std::string_view name, Seq<Stmt*>& body, Arguments* parameters,
             bool required, bool joins_consumer = false) {
    joining_ = joins_consumer;
    prepare_scope(body);
    joining_ = false;
    if (joins_consumer) return list(body, required, true);
    if (!markers_.empty() || spliced_markers_) this->hygiene(kind, name, body, parameters);
    list(body, required, false);
  }

  // `keep_markers`: the list is of a source's top level, whose managed
  // imports its consumer lowers.
  void list(Seq<Stmt*>& statements, bool required, bool keep_markers) {
    // Step 1: every managed import of the list checked before the list
    // changes (the names they bind served the scope's hygiene).
    for (Stmt* statement : statements) {
      imports_poll_.step();
      if (const CallExpr* call = pyimport_call(statement)) check_pyimport_bound_names(call);
    }

    // Step 3: rebuild. Every managed import stands where its marker stood,
    // though an import before it bound the same: what the name holds there
    // is what the code made of it on the way.
    Seq<Stmt*> rebuilt;
    rebuilt.reserve(arena_, statements.size());
    for (Stmt* statement : statements) {
      stack_guard_check();
      imports_poll_.step();
      if (lowered_.holds(statement)) {
        rebuilt.push_back(arena_, statement);
        continue;
      }
      if (statement->kind == StmtKind::With) {
        auto* with = as<WithStmt>(statement);
        for (WithItem& item : with->items) {
          lower_literal_ref_expression(item.context_expr, arena_, lowered_);
          if (item.optional_vars) lower_literal_ref_expression(item.optional_vars, arena_, lowered_);
        }
        list(with->body, false, keep_markers);
        if (is_fallback_block(with)) {
          // The block's suite was kept non-empty as a with body; in its place
          // the list's own rule decides whether a pass is needed (below).
          for (Stmt* inner : with->body) {
            if (!is_suite_filler(inner)) rebuilt.push_back(arena_, inner);
          }
          continue;
        }
        keep_suite_non_empty(with->body, arena_);
        rebuilt.push_back(arena_, statement);
        continue;
      }
      if (const CallExpr* call = pyimport_call(statement)) {
        rebuilt.push_back(arena_, keep_markers ? statement : build_import(call, arena_));
        continue;
      }
      if (const CallExpr* call = statement_call(statement);
          call && callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport})) {
        continue;
      }
      compound(statement, keep_markers);
      rebuilt.push_back(arena_, statement);
    }
    bool emptied = rebuilt.empty() && !statements.empty();
    statements = rebuilt;
    if (emptied && required) keep_suite_non_empty(statements, arena_);
  }

  // Drops what the lowering gathered of the whole template.
  void finish() {
    if (template_names_) empty_asking(*template_names_);
  }

 private:
  // Lowers the callees that make marker statements, first, so that no
  // marker survives, and collects the scope's managed imports (in markers_),
  // anywhere in its own blocks.
  // A run that holds a managed import at its top level (a source's, which
  // left it to this scope) sets spliced_markers_: the scope's hygiene then
  // reads the runs' code, and finds them.
  void prepare_scope(Seq<Stmt*>& body) {
    markers_.clear();
    spliced_markers_ = false;
    pending_.assign(1, &body);
    while (!pending_.empty()) {
      Seq<Stmt*>& list = *pending_.back();
      pending_.pop_back();
      for (Stmt* statement : list) {
        poll_.step();
        if (lowered_.holds(statement)) {
          if (!spliced_markers_ && lowered_.runs->managed_import(statement)) spliced_markers_ = true;
          continue;
        }
        if (CallExpr* call = statement_call(statement); call && !lowered_.holds(call->func)) {
          lower_marker_callee(call);
        }
        if (const CallExpr* call = pyimport_call(statement)) {
          markers_.push_back(call);
        } else if (!opens_scope(statement) || (joining_ && is_elif_production(statement))) {
          for_each_suite(statement, [this](Seq<Stmt*>& suite, bool) { pending_.push_back(&suite); });
        }
      }
    }
  }

  // Step 2, collisions, for the managed imports of a whole scope: a binding
  // of the template's own that collides with one moves, with every use that
  // means it, to an alias fresh in the whole template (hygiene/scope_hygiene.h).
  void hygiene(hygiene::ScopeKind kind, std::string_view name, Seq<Stmt*>& body, Arguments* parameters) {
    // A managed import reaches the spliced code of its scope: its bindings
    // may collide, and its uses may move; and the sources' own managed
    // imports are the scope's, where they landed.
    if (lowered_.runs) lowered_.runs->expand(body, arena_);
    if (spliced_markers_) prepare_scope(body);

    std::set<std::string_view> bound;  // a marker without valid names fails in its own list
    for (const CallExpr* call : markers_) {
      imports_poll_.step();
      add_valid_pyimport_bound_names(call, bound);
    }
    if (bound.empty()) return;
    std::set<std::string> managed_targets;
    for (const CallExpr* call : markers_) {
      imports_poll_.step();
      add_managed_targets(call, managed_targets);
    }

    const std::vector<std::string_view> names(bound.begin(), bound.end());
    // Read once: lowering changes the module's start only as that reading
    // foresees, and no pass binds `BaseException`. A source's own future
    // imports are not its module's.
    if (!module_) {
      module_ = hygiene::ModuleFacts{
          context_.module_defers_annotations ? *context_.module_defers_annotations
                                             : defers_annotations(root_, lowered_.runs),
          [this] {
            if (!binds_base_exception_) binds_base_exception_ = binds_anywhere(root_, lowered_.runs, "BaseException");
            return *binds_base_exception_;
          }};
    }
    ScopeHygiene scope(hygiene::ScopeCode{kind, name, body, parameters, class_name_}, names, managed_targets, *module_,
                       context_);
    std::vector<Text> aliases(names.size());
    bool moves = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      imports_poll_.step();
      if (!scope.collides(i)) continue;
      aliases[i] = fresh_alias(names[i], bound);
      moves = true;
    }
    if (moves) scope.move(aliases, arena_);
  }

  static bool opens_scope(const Stmt* statement) {
    return statement->kind == StmtKind::FunctionDef || statement->kind == StmtKind::AsyncFunctionDef ||
           statement->kind == StmtKind::ClassDef;
  }

  // "{name}__velmora_scoped_{n}" for the least n from 1 on that no name of
  // the tree (nor the spelling Python mangles a private one to in a
  // class), of the rest of the composed module, no managed name of the
  // scope and no alias made before is: an alias is fresh in the whole
  // composed module.
  // Python would mangle that spelling inside a class where the name it
  // stands for is not mangled (one that starts with two underscores): such a
  // name's alias is "_velmora_scoped_{n}{name}" instead. A name of
  // underscores alone (`_` among them) names a class that mangles nothing,
  // and so must its alias: the shortest free run of underscores longer than
  // the name, which ends with two underscores and so is mangled nowhere.
  Text fresh_alias(std::string_view name, const std::set<std::string_view>& managed) {
    if (!template_names_) {
      template_names_ = std::make_unique<std::unordered_set<std::string_view>>();
      collect_template_names(root_, lowered_.runs, *template_names_, arena_);
    }
    std::unordered_set<std::string>* composed = context_.composed_names ? &context_.composed_names() : nullptr;
    auto taken = [&](const std::string& alias) {
      return template_names_->count(alias) || managed.count(alias) || (composed && composed->count(alias));
    };
    std::string alias;
    if (mangling_name(name).empty()) {
      alias.assign(name.size() + 1, '_');
      while (taken(alias)) alias.push_back('_');
    } else {
      const bool mangled = name.starts_with("__");
      auto spell = [&](std::int32_t counter) {
        return mangled ? fmt::format("_velmora_scoped_{}{}", counter, name)
                       : fmt::format("{}__velmora_scoped_{}", name, counter);
      };
      std::int32_t counter = 1;
      alias = spell(counter);
      while (taken(alias)) alias = spell(++counter);
    }
    Text kept = arena_.copy_text(alias);
    template_names_->insert(kept);
    if (composed) composed->insert(std::move(alias));
    return kept;
  }

  // Lowers the callee of `call` when that makes it a marker call. Any other
  // callee, and one whose lowering fails, is left to literal-ref lowering.
  void lower_marker_callee(CallExpr* call) {
    const Expr* node = call->func;
    while (node->kind == ExprKind::Attribute) node = as<AttributeExpr>(node)->value;
    if (node->kind == ExprKind::Name) return;  // a dotted name holds nothing to lower
    Expr* callee = clone_expr(call->func, arena_);
    try {
      if (lower_literal_ref_expression(callee, arena_) == 0) return;
    } catch (const SchemaError&) {
      return;
    } catch (const EngineTextSyntaxError&) {
      return;
    }
    if (is_one_of(spelled_name(callee), {marker::kPyimport, marker::kPass, marker::kImport, marker::kExport})) {
      call->func = callee;
    }
  }

  // Adds the targets of the bindings of a managed import's import; none for
  // a marker whose import cannot be built (its list reports it).
  void add_managed_targets(const CallExpr* call, std::set<std::string>& targets) {
    if (!has_dotted_module(call)) return;
    std::vector<ImportBinding> bindings;
    add_import_bindings(build_import(call, arena_), bindings);
    for (ImportBinding& binding : bindings) targets.insert(std::move(binding.target));
  }

  // The parameter-hole check of a def, then each nested list; a def's and a
  // class's body is a scope of its own, but a source's elif clause's.
  void compound(Stmt* statement, bool keep_markers) {
    stack_guard_check();
    switch (statement->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(statement);
        check_mandatory_parameter_holes(*function->args);
        if (keep_markers && is_elif_production(statement)) return list(function->body, true, true);
        return scope(hygiene::ScopeKind::kFunction, function->name, function->body, function->args, true);
      }
      case StmtKind::ClassDef: {
        // Private names in its body are mangled by its name.
        auto* klass = as<ClassDefStmt>(statement);
        const std::string_view outer = class_name_;
        class_name_ = klass->name;
        scope(hygiene::ScopeKind::kClass, klass->name, klass->body, nullptr, true);
        class_name_ = outer;
        return;
      }
      default:
        for_each_suite(statement, [&](Seq<Stmt*>& suite, bool required) { list(suite, required, keep_markers); });
    }
  }

  // Empties a hashed set a piece at a time, asking between pieces: with
  // hundreds of thousands of managed imports, letting the destructor free
  // them all would be a long stretch that asks nothing (erasing its first
  // element costs what a step of its destructor does). A tree's erasures
  // rebalance it, a few percent of a materialization: its destructor frees
  // it, a few milliseconds for a quarter of a million names.
  template <class Container>
  void empty_asking(Container& container) {
    while (!container.empty()) {
      drop_poll_.step();
      container.erase(container.begin());
    }
  }

  Arena& arena_;
  const LoweringContext& context_;
  const LoweredCode& lowered_;
  Seq<Stmt*>& root_;
  InterruptPoll poll_{kInterruptPollNodes};
  // A step over a statement of a list, or over a managed import, may build
  // an import or an alias: a few microseconds, where a node of a walk takes
  // a few nanoseconds.
  InterruptPoll imports_poll_{kStatementsPerInterruptCheck};
  InterruptPoll drop_poll_{kRowsPerInterruptCheck};
  // Scratch of prepare_scope() and hygiene(), which nothing re-enters.
  std::vector<const CallExpr*> markers_;
  bool spliced_markers_ = false;  // a run of the scope holds a managed import
  bool joining_ = false;          // prepare_scope() reads a source's top level
  std::vector<Seq<Stmt*>*> pending_;
  // The class whose name mangles the private names of the code being lowered.
  std::string_view class_name_;
  // Every name of the template, once an alias is needed.
  std::unique_ptr<std::unordered_set<std::string_view>> template_names_;
  // What hygiene needs to know of the whole module, once a scope's hygiene asks.
  std::optional<hygiene::ModuleFacts> module_;
  std::optional<bool> binds_base_exception_;
};

}  // namespace

void lower_marker_statements(Seq<Stmt*>& statements, Arena& arena, const LoweringContext& context,
                             const LoweredCode& lowered) {
  MarkerLowering lowering(arena, context, lowered, statements);
  lowering.scope(hygiene::ScopeKind::kModule, {}, statements, nullptr, false, context.top_level_joins_consumer);
  lowering.finish();
}

void check_mandatory_parameter_holes(const Arguments& parameters) {
  std::vector<std::string_view> stems;
  auto visit = [&](const Arg* parameter) {
    std::string_view stem;
    if (parameter && strip_suffix(parameter->arg, marker::kParamHoleSuffix, stem)) stems.push_back(stem);
  };
  for (const auto* list : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
    for (const ParameterEntry& entry : *list) visit(entry.parameter);
  }
  visit(parameters.vararg);
  visit(parameters.kwarg);
  if (stems.empty()) return;
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  schema_fail("mandatory parameter holes remain unresolved: {}", fmt::format("{}", fmt::join(stems, ", ")));
}

}  // namespace velmora
