#include "materialize_ir/passes/marker_lowering.h"

#include <algorithm>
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
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "template_syntax/marker_callees.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/dotted_name_segments.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

constexpr const char* kMissingModule = "native pyimport marker is missing module";

// The first keyword of that name, or null.
const Keyword* keyword_named(const CallExpr* call, std::string_view name) {
  for (const Keyword* keyword : call->keywords) {
    if (keyword->arg == name) return keyword;
  }
  return nullptr;
}

std::vector<std::string_view> pyimport_tuple_names(const Expr* value) {
  if (value->kind != ExprKind::Tuple) schema_fail("native pyimport names must be a tuple of names");
  std::vector<std::string_view> names;
  for (const Expr* element : as<SequenceExpr>(value)->elts) {
    if (element->kind != ExprKind::Name) schema_fail("native pyimport names must contain only names");
    names.push_back(as<NameExpr>(element)->id);
  }
  return names;
}

std::optional<std::string_view> as_name(const CallExpr* call) {
  const Keyword* as_keyword = keyword_named(call, "as_");
  if (as_keyword && as_keyword->value->kind == ExprKind::Name) return as<NameExpr>(as_keyword->value)->id;
  return std::nullopt;
}

// The names a pyimport marker binds, checked in the marker's own order.
void add_pyimport_bound_names(const CallExpr* call, std::set<std::string_view>& names) {
  if (call->keywords.empty()) schema_fail(kMissingModule);
  if (const Keyword* listed = keyword_named(call, "names")) {
    for (std::string_view name : pyimport_tuple_names(listed->value)) names.insert(name);
    return;
  }
  if (std::optional<std::string_view> alias = as_name(call)) {
    names.insert(*alias);
    return;
  }
  const Keyword* module = keyword_named(call, "module");
  if (!module) schema_fail(kMissingModule);
  auto segments = dotted_name_segments(module->value);
  if (!segments) schema_fail("native pyimport module must be a dotted name");
  names.insert(segments->front());
}

// The module path of a pyimport marker, none when it has no valid one.
std::optional<std::string> pyimport_module_text(const CallExpr* call) {
  const Keyword* module = keyword_named(call, "module");
  if (!module) return std::nullopt;
  auto segments = dotted_name_segments(module->value);
  if (!segments) return std::nullopt;
  return fmt::format("{}", fmt::join(*segments, "."));
}

Stmt* build_import(const CallExpr* call, Arena& arena) {
  if (call->keywords.empty() || !keyword_named(call, "module")) schema_fail(kMissingModule);
  std::optional<std::string> module = pyimport_module_text(call);
  if (!module) schema_fail("native pyimport module must be a dotted name");
  Text module_text = arena.copy_text(*module);
  if (const Keyword* listed = keyword_named(call, "names")) {
    auto* import = make_node<ImportFromStmt>(arena, StmtKind::ImportFrom);
    import->module = module_text;
    import->level = 0;
    for (std::string_view name : pyimport_tuple_names(listed->value)) {
      auto* alias = arena.make<Alias>();
      alias->name = name;
      import->names.push_back(arena, alias);
    }
    return import;
  }
  auto* import = make_node<ImportStmt>(arena, StmtKind::Import);
  auto* alias = arena.make<Alias>();
  alias->name = module_text;
  alias->asname = as_name(call);
  import->names.push_back(arena, alias);
  return import;
}

// A binding as a comparable key: the module path, the imported name
// (from-imports) and the bound name.
std::string import_binding(std::string_view module, std::optional<std::string_view> imported, std::string_view bound) {
  std::string key(module);
  key += '\0';
  if (imported) key.append(*imported).push_back('\0');
  key += bound;
  return imported ? "f" + key : "i" + key;
}

// One binding of an import statement. `written` is the binding as the
// statement spells it: two imports of equal bindings are one import.
// `target` is the name with what it is bound to: `import a.b` binds `a` to
// the package `a`, as `import a` does, so the two never collide; yet neither
// is the other (only the first imports `a.b`), and both stay.
struct ImportBinding {
  std::string_view name;
  std::string written;
  std::string target;
};

void add_import_bindings(const Stmt* statement, std::vector<ImportBinding>& bindings) {
  if (statement->kind == StmtKind::Import) {
    for (const Alias* alias : as<ImportStmt>(statement)->names) {
      if (alias->asname) {
        std::string key = import_binding(alias->name, std::nullopt, *alias->asname);
        bindings.push_back(ImportBinding{*alias->asname, key, key});
        continue;
      }
      std::string_view package = alias->name.substr(0, alias->name.find('.'));
      bindings.push_back(ImportBinding{package, import_binding(alias->name, std::nullopt, package),
                                       import_binding(package, std::nullopt, package)});
    }
    return;
  }
  const auto* import = as<ImportFromStmt>(statement);
  bool relative = !import->module || import->level.value_or(0) != 0;
  for (const Alias* alias : import->names) {
    std::string_view name = alias->asname ? *alias->asname : alias->name;
    // Relative imports never equal a managed one (an empty key is no binding's).
    std::string key = relative ? std::string() : import_binding(*import->module, alias->name, name);
    bindings.push_back(ImportBinding{name, key, key});
  }
}

bool is_import(const Stmt* statement) {
  return statement->kind == StmtKind::Import || statement->kind == StmtKind::ImportFrom;
}

void collect_bound_names(const Expr* target, std::set<std::string_view>& names) {
  stack_guard_check();
  if (target->kind == ExprKind::Name) {
    names.insert(as<NameExpr>(target)->id);
  } else if (target->kind == ExprKind::List || target->kind == ExprKind::Tuple) {
    for (const Expr* element : as<SequenceExpr>(target)->elts) collect_bound_names(element, names);
  }
}

// The names a statement binds at its own list's level; an import's are its
// bindings' names (add_import_bindings).
void add_list_bound_names(const Stmt* statement, std::set<std::string_view>& names) {
  switch (statement->kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef: names.insert(as<FunctionDefStmt>(statement)->name); break;
    case StmtKind::ClassDef: names.insert(as<ClassDefStmt>(statement)->name); break;
    case StmtKind::Assign:
      for (const Expr* target : as<AssignStmt>(statement)->targets) collect_bound_names(target, names);
      break;
    case StmtKind::AugAssign: collect_bound_names(as<AugAssignStmt>(statement)->target, names); break;
    case StmtKind::AnnAssign: collect_bound_names(as<AnnAssignStmt>(statement)->target, names); break;
    case StmtKind::For:
    case StmtKind::AsyncFor: collect_bound_names(as<ForStmt>(statement)->target, names); break;
    case StmtKind::With:
    case StmtKind::AsyncWith:
      for (const WithItem& item : as<WithStmt>(statement)->items) {
        if (item.optional_vars) collect_bound_names(item.optional_vars, names);
      }
      break;
    default:
      break;
  }
}

bool is_fallback_block(const Stmt* statement) {
  if (statement->kind != StmtKind::With) return false;
  const auto* with = as<WithStmt>(statement);
  if (with->items.size() != 1) return false;
  const WithItem& item = with->items[0];
  return item.context_expr->kind == ExprKind::Call && callee_is(as<CallExpr>(item.context_expr), marker::kHole) &&
         item.optional_vars && item.optional_vars->kind == ExprKind::Name &&
         as<NameExpr>(item.optional_vars)->id == marker::kFallback;
}

class MarkerLowering {
 public:
  MarkerLowering(Arena& arena, const LoweredCode& lowered) : arena_(arena), lowered_(lowered) {}

  // `required`: a suite that may not be left empty.
  void list(Seq<Stmt*>& statements, bool required) {
    // A callee that literal-ref lowering turns into a marker name makes a
    // marker statement: lower those first, so that no marker survives.
    for (Stmt* statement : statements) {
      if (CallExpr* call = statement_call(statement); call && !lowered_.holds(call->func)) {
        lower_marker_callee(call);
      }
    }

    // Step 1: the names the managed imports bind, every marker checked.
    std::set<std::string_view> pyimport_names;
    bool has_pyimport = false;
    for (Stmt* statement : statements) {
      if (const CallExpr* call = pyimport_call(statement)) {
        add_pyimport_bound_names(call, pyimport_names);
        has_pyimport = true;
      }
    }

    // Imports that bind only what the managed imports of this list bind (a
    // spliced source's `import os` or `import os.path` beside a managed
    // `import os`): the same bindings, not collisions. Those equal to a
    // managed import as written are the same import (merged below).
    std::set<std::string> managed_targets;
    std::unordered_set<const Stmt*> shared_imports;
    if (has_pyimport) {
      // The import reaches the list's spliced statements: their bindings may
      // collide, and equal imports among them are merged.
      if (lowered_.runs) lowered_.runs->expand(statements, arena_);
      managed_targets = collect_managed_targets(statements);
      for (const Stmt* statement : statements) {
        if (is_import(statement) && binds_only(statement, managed_targets, &ImportBinding::target)) {
          shared_imports.insert(statement);
        }
      }
      rename_collisions(statements, pyimport_names, managed_targets, shared_imports);
    }

    // Step 3: rebuild.
    std::set<std::string> emitted;
    Seq<Stmt*> rebuilt;
    rebuilt.reserve(arena_, statements.size());
    for (Stmt* statement : statements) {
      stack_guard_check();
      poll_.step();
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
        list(with->body, false);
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
        Stmt* import = build_import(call, arena_);
        std::vector<ImportBinding> bindings;
        add_import_bindings(import, bindings);
        for (ImportBinding& binding : bindings) emitted.insert(std::move(binding.written));
        rebuilt.push_back(arena_, import);
        continue;
      }
      if (const CallExpr* call = statement_call(statement);
          call && callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport})) {
        continue;
      }
      if (shared_imports.count(statement)) {
        if (binds_only(statement, emitted, &ImportBinding::written)) continue;  // already imported above
        rebuilt.push_back(arena_, statement);
        continue;
      }
      compound(statement);
      rebuilt.push_back(arena_, statement);
    }
    bool emptied = rebuilt.empty() && !statements.empty();
    statements = rebuilt;
    if (emptied && required) keep_suite_non_empty(statements, arena_);
  }

 private:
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

  static const CallExpr* pyimport_call(Stmt* statement) {
    const CallExpr* call = statement_call(statement);
    return call && callee_is(call, marker::kPyimport) ? call : nullptr;
  }

  // The targets of the bindings of the list's managed imports.
  std::set<std::string> collect_managed_targets(Seq<Stmt*>& statements) {
    std::set<std::string> targets;
    std::vector<ImportBinding> bindings;
    for (Stmt* statement : statements) {
      const CallExpr* call = pyimport_call(statement);
      if (!call || !pyimport_module_text(call)) continue;  // fails when the import is built
      bindings.clear();
      add_import_bindings(build_import(call, arena_), bindings);
      for (ImportBinding& binding : bindings) targets.insert(std::move(binding.target));
    }
    return targets;
  }

  // Whether every binding of an import statement has its `key` in `keys`.
  static bool binds_only(const Stmt* statement, const std::set<std::string>& keys,
                         std::string ImportBinding::*key) {
    std::vector<ImportBinding> bindings;
    add_import_bindings(statement, bindings);
    for (const ImportBinding& binding : bindings) {
      if (!keys.count(binding.*key)) return false;
    }
    return !bindings.empty();
  }

  // Step 2: a binding of the list that collides with a managed import moves,
  // with every use, to a fresh alias. An import binding that binds a managed
  // name to what the managed import binds it to is no collision.
  void rename_collisions(Seq<Stmt*>& statements, const std::set<std::string_view>& pyimport_names,
                         const std::set<std::string>& managed_targets,
                         const std::unordered_set<const Stmt*>& shared_imports) {
    auto skipped = [&](const Stmt* statement) {
      return pyimport_call(const_cast<Stmt*>(statement)) || shared_imports.count(statement);
    };
    std::set<std::string_view> list_names;
    std::vector<ImportBinding> bindings;
    for (const Stmt* statement : statements) {
      if (skipped(statement)) continue;
      if (!is_import(statement)) {
        add_list_bound_names(statement, list_names);
        continue;
      }
      bindings.clear();
      add_import_bindings(statement, bindings);
      for (const ImportBinding& binding : bindings) {
        if (!managed_targets.count(binding.target)) list_names.insert(binding.name);
      }
    }
    std::set<std::string> taken(pyimport_names.begin(), pyimport_names.end());
    taken.insert(list_names.begin(), list_names.end());
    for (std::string_view name : pyimport_names) {
      if (!list_names.count(name)) continue;
      std::int32_t counter = 1;
      std::string alias = fmt::format("{}__velmora_scoped_{}", name, counter);
      while (taken.count(alias)) alias = fmt::format("{}__velmora_scoped_{}", name, ++counter);
      taken.insert(alias);
      for (Stmt* statement : statements) {
        if (!skipped(statement)) move_binding_in_statement(statement, arena_, name, alias);
      }
    }
  }

  // The parameter-hole check of a def, then each nested list.
  void compound(Stmt* statement) {
    stack_guard_check();
    if (statement->kind == StmtKind::FunctionDef || statement->kind == StmtKind::AsyncFunctionDef) {
      check_mandatory_parameter_holes(*as<FunctionDefStmt>(statement)->args);
    }
    for_each_suite(statement, [this](Seq<Stmt*>& suite, bool required) { list(suite, required); });
  }

  Arena& arena_;
  const LoweredCode& lowered_;
  InterruptPoll poll_{kInterruptPollNodes};
};

}  // namespace

void lower_marker_statements(Seq<Stmt*>& statements, Arena& arena, const LoweredCode& lowered) {
  MarkerLowering(arena, lowered).list(statements, false);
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
