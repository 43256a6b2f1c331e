/*
 * Dispatches each statement by kind, records the markers it carries, and descends into its
 * children in a fixed order, so the order of records follows the template's structure. Defs and
 * classes push their name onto the owner path for everything below them, including their decorator
 * shells. A `velmora_insert(name, ...)` decorator reopens a hole by copying the vocabulary of the
 * first earlier record of that name whose kind is an elif, parameter or block hole, so that hole
 * must already be recorded when the decorated statement is reached. Paths grow through PathSegment
 * scopes and shrink when those scopes end.
 */
#include "template_extract/statement_walk.h"

#include "binding/errors.h"
#include "template_extract/direct_call_markers.h"
#include "template_extract/expression_walk.h"
#include "template_extract/parameter_walk.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::StmtKind;

void walk_statement_list_at(InventoryWalk& walk, const pyparse::Seq<pyparse::Stmt*>& statements,
                            std::string_view field) {
  // The field segment, for example "/body", stays on the path while the list appends "[i]" for
  // each statement.
  PathSegment segment(walk.path, field);
  inventory_extract_statement_list(walk, statements);
}

// Anchor and surface key of a hole that a decorator shell may reopen.
const HoleVocabulary* reopenable_hole(std::string_view inventory_kind) {
  // The three vocabularies are function-local statics, so the returned pointers stay valid after
  // the call. Any other kind, such as a demand or a production, yields nullptr and cannot be
  // reopened.
  static constexpr HoleVocabulary kElif{kind::kHoleElif, surface::kElifTarget,
                                        anchor::kAppendClause};
  static constexpr HoleVocabulary kParams{kind::kHoleParams, surface::kParameterHole,
                                          anchor::kSpliceParameters};
  static constexpr HoleVocabulary kBlock{kind::kHoleBlock, surface::kBlockHole,
                                         anchor::kSpliceBodyAtMarker};
  if (inventory_kind == kind::kHoleElif) return &kElif;
  if (inventory_kind == kind::kHoleParams) return &kParams;
  if (inventory_kind == kind::kHoleBlock) return &kBlock;
  return nullptr;
}

// `velmora_insert(name, ...)` decorators reopen the first earlier hole of that name.
// Runs with the owner path already extended by the decorated statement.
void insert_shells(InventoryWalk& walk, const pyparse::Seq<pyparse::Expr*>& decorators) {
  for (std::size_t i = 0; i < decorators.size(); ++i) {
    const pyparse::Expr* decorator = decorators[i];
    // Decorators that are not insert calls are left for decorators_walk, which runs after the
    // body.
    if (!is_call_of(decorator, marker::kInsert)) continue;
    const auto& call = *as<pyparse::CallExpr>(decorator);
    insert_arguments_check(call, /*expression_form=*/false);
    // The shell's name comes from the call's arguments. The search below compares it against
    // resource_name in every record made so far.
    std::string_view name = marker_name_argument(call.args, marker::kInsert);
    const HoleVocabulary* hole = nullptr;
    // A matching record of a kind that cannot be reopened does not stop the search. The loop keeps
    // going until it finds a reopenable one or runs out of records.
    for (const auto& record : walk.records) {
      if (record.resource_name != name) continue;
      hole = reopenable_hole(record.inventory_kind);
      if (hole) break;
    }
    // When no earlier reopenable hole has this name, the decorator adds no record and raises no
    // error.
    if (!hole) continue;
    // The shell record's path ends in "/decorator_list[i]", and its code_owner already includes
    // the decorated def or class. Its kind, anchor and surface key are copied from the hole it
    // reopens.
    PathSegment segment(walk.path, "/decorator_list", i);
    walk.records.push_back(inventory_record_new(
        walk.path, authored_summary_at_line(name, walk.line_of(decorator->range.start)),
        hole->inventory_kind, hole->materialization_anchor, hole->inventory_kind, name,
        hole->surface_key, walk.owner_copy()));
  }
}

// Every decorator except the `velmora_insert(...)` shells, after the body.
void decorators_walk(InventoryWalk& walk, const pyparse::Seq<pyparse::Expr*>& decorators) {
  for (std::size_t i = 0; i < decorators.size(); ++i) {
    // Insert shells are skipped here, so their call arguments are never walked as expressions.
    if (is_call_of(decorators[i], marker::kInsert)) continue;
    PathSegment segment(walk.path, "/decorator_list", i);
    inventory_extract_expression(walk, *decorators[i], MarkerContext::expression);
  }
}

// Productions are recorded at the def's own path with an empty code_owner, whatever owner path is
// in force. The role key is the inventory kind.
void production_record(InventoryWalk& walk, std::string_view inventory_kind,
                       std::string_view anchor_text, std::string_view surface_key,
                       std::string_view resource_name, std::uint64_t line) {
  walk.records.push_back(inventory_record_new(walk.path,
                                              authored_summary_at_line(resource_name, line),
                                              inventory_kind, anchor_text, inventory_kind,
                                              resource_name, surface_key, {}));
}

void function_def(InventoryWalk& walk, const pyparse::FunctionDefStmt& def) {
  // The line is taken once, from the start of the def, and is shared by whichever production or
  // demand record gets made.
  const std::uint64_t line = walk.line_of(def.range.start);
  std::string_view stem;
  bool params_production = false;
  // At most one of these three branches records something, and it does so before the owner path is
  // extended. A demand for a marked def name therefore carries the enclosing owner path, not the
  // def's own.
  if (def.name == marker::kElif) {
    production_record(walk, kind::kProductionElif, anchor::kCopyClause,
                      surface::kElifProduction, marker::kElif, line);
  } else if (def.name == marker::kParams) {
    production_record(walk, kind::kProductionSupply, anchor::kCopyParameters,
                      surface::kParameterProduction, marker::kParams, line);
    params_production = true;
  } else if (strip_suffix(def.name, marker::kArgSuffix, stem)) {
    walk.append_demand(stem, line);
  }
  // Everything recorded from here on, including insert shells, carries this def's entry at the end
  // of its code_owner. The entry is removed when the function returns.
  OwnerScope owner(walk.owner, def.name);
  // A parameter production only contributes its parameters. Its decorators and body are not walked
  // and cannot open shells.
  if (params_production) {
    inventory_extract_arguments(walk, *def.args);
    return;
  }
  // Shells run before the parameters and body, so they can only reopen holes that were recorded
  // earlier in the walk. The ordinary decorators are recorded last, after the body.
  insert_shells(walk, def.decorator_list);
  inventory_extract_arguments(walk, *def.args);
  walk_statement_list_at(walk, def.body, "/body");
  decorators_walk(walk, def.decorator_list);
}

void class_def(InventoryWalk& walk, const pyparse::ClassDefStmt& cls) {
  std::string_view stem;
  // As with defs, the demand for a marked class name is made before the class's own owner entry is
  // pushed.
  if (strip_suffix(cls.name, marker::kArgSuffix, stem)) {
    walk.append_demand(stem, walk.line_of(cls.range.start));
  }
  OwnerScope owner(walk.owner, cls.name);
  walk_expression_list_at(walk, cls.bases, "/bases");
  for (std::size_t i = 0; i < cls.keywords.size(); ++i) {
    const pyparse::Keyword& keyword = *cls.keywords[i];
    // A keyword named with the marker suffix yields a demand at ".../keywords[i]". A keyword with
    // no name, one written as `**mapping`, makes no demand.
    PathSegment segment(walk.path, "/keywords", i);
    if (keyword.arg && strip_suffix(*keyword.arg, marker::kArgSuffix, stem)) {
      walk.append_demand(stem, walk.line_of(keyword.range.start));
    }
    // This segment nests inside the keyword segment, so the value is walked at
    // ".../keywords[i]/value". Both segments are undone at the end of each iteration, innermost
    // first.
    PathSegment value(walk.path, "/value");
    inventory_extract_expression(walk, *keyword.value, MarkerContext::expression);
  }
  // Shells see the class's bases and keyword values as earlier records, because those are walked
  // first.
  insert_shells(walk, cls.decorator_list);
  walk_statement_list_at(walk, cls.body, "/body");
  decorators_walk(walk, cls.decorator_list);
}

void if_statement(InventoryWalk& walk, const pyparse::IfStmt& stmt) {
  // A test that is an elif marker call becomes an elif-hole record at "/test". The call's
  // arguments are not walked as expressions.
  if (is_call_of(stmt.test, marker::kElif)) {
    const auto& call = *as<pyparse::CallExpr>(stmt.test);
    std::string_view name = marker_name_argument(call.args, marker::kElif);
    PathSegment segment(walk.path, "/test");
    walk.records.push_back(inventory_record_new(
        walk.path, authored_summary_at_line(name, walk.line_of(call.range.start)),
        kind::kHoleElif, anchor::kAppendClause, kind::kHoleElif, name, surface::kElifTarget,
        walk.owner_copy()));
  } else {
    walk_expression_at(walk, stmt.test, "/test");
  }
  // The body and else branch are walked either way. An `elif` chain arrives as a nested If inside
  // orelse, so each of its tests gets the same check.
  walk_statement_list_at(walk, stmt.body, "/body");
  walk_statement_list_at(walk, stmt.orelse, "/orelse");
}

void with_statement(InventoryWalk& walk, const pyparse::WithStmt& stmt) {
  // Only the first with-item is checked for the block-hole marker. The context expressions of the
  // items are never walked as expressions in either case; only the body is.
  if (!stmt.items.empty() && is_call_of(stmt.items[0].context_expr, marker::kHole)) {
    const pyparse::WithItem& item = stmt.items[0];
    const pyparse::Expr* binding = item.optional_vars;
    // A hole written without `as`, or bound to a tuple, attribute or any other name, is rejected
    // before any record is made.
    if (!binding || binding->kind != ExprKind::Name ||
        as<pyparse::NameExpr>(binding)->id != marker::kFallback) {
      throw SchemaError("defaulted block holes require `as velmora_fallback`");
    }
    std::string_view name =
        marker_name_argument(as<pyparse::CallExpr>(item.context_expr)->args, marker::kHole);
    // The block-hole record uses the with statement's own path and its starting line, not the path
    // and line of the marker call.
    walk.records.push_back(inventory_record_new(
        walk.path, authored_summary_at_line(name, walk.line_of(stmt.range.start)),
        kind::kHoleBlock, anchor::kSpliceBodyAtMarker, kind::kHoleBlock, name,
        surface::kBlockHole, walk.owner_copy()));
  }
  walk_statement_list_at(walk, stmt.body, "/body");
}

// The walk order is body, then each handler's type and body at "/handlers[i]", then the else
// branch and the finally branch. Handler names are not checked for markers.
void try_statement(InventoryWalk& walk, const pyparse::TryStmt& stmt) {
  walk_statement_list_at(walk, stmt.body, "/body");
  for (std::size_t i = 0; i < stmt.handlers.size(); ++i) {
    const pyparse::ExceptHandler& handler = *stmt.handlers[i];
    PathSegment segment(walk.path, "/handlers", i);
    walk_expression_at(walk, handler.type, "/type");
    walk_statement_list_at(walk, handler.body, "/body");
  }
  walk_statement_list_at(walk, stmt.orelse, "/orelse");
  walk_statement_list_at(walk, stmt.finalbody, "/finalbody");
}

// Demands for marked names and `as` names of one alias, at the alias's path.
void import_alias(InventoryWalk& walk, const pyparse::Alias& alias) {
  const std::uint64_t line = walk.line_of(alias.range.start);
  std::string_view stem;
  // The imported name and the `as` name are checked independently. An alias such as `x_arg as
  // y_arg` therefore yields two demands, both at the alias's path and line.
  if (strip_suffix(alias.name, marker::kArgSuffix, stem)) {
    walk.append_demand(stem, line);
  }
  if (alias.asname && strip_suffix(*alias.asname, marker::kArgSuffix, stem)) {
    walk.append_demand(stem, line);
  }
}

void import_aliases(InventoryWalk& walk, const pyparse::Seq<pyparse::Alias*>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    PathSegment segment(walk.path, "/names", i);
    import_alias(walk, *names[i]);
  }
}

}  // namespace

// Statements are visited at "{walk.path}[i]", in source order.
void inventory_extract_statement_list(InventoryWalk& walk,
                                      const pyparse::Seq<pyparse::Stmt*>& statements) {
  // The path is cut back to this mark after each statement, so the next index replaces the
  // previous one. For example, "body[2]/body[0]" becomes "body[2]/body[1]".
  const std::size_t mark = walk.path.size();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    PathSegment::append_index(walk.path, i);
    inventory_extract_statement(walk, *statements[i]);
    walk.path.resize(mark);
  }
}

void inventory_extract_statement(InventoryWalk& walk, const pyparse::Stmt& statement) {
  // Runs before any statement is dispatched, so it applies at every statement level of the
  // descent.
  walk_step();
  switch (statement.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      // Async defs share the FunctionDefStmt layout and follow the same marker rules.
      function_def(walk, *as<pyparse::FunctionDefStmt>(&statement));
      return;
    case StmtKind::ClassDef:
      class_def(walk, *as<pyparse::ClassDefStmt>(&statement));
      return;
    case StmtKind::Return:
      walk_expression_at(walk, as<pyparse::ReturnStmt>(&statement)->value, "/value");
      return;
    case StmtKind::Delete:
      walk_expression_list_at(walk, as<pyparse::DeleteStmt>(&statement)->targets, "/targets");
      return;
    case StmtKind::Assign: {
      const auto& stmt = *as<pyparse::AssignStmt>(&statement);
      // Targets are walked before the value, so a record found in a target comes first.
      walk_expression_list_at(walk, stmt.targets, "/targets");
      walk_expression_at(walk, stmt.value, "/value");
      return;
    }
    case StmtKind::AugAssign: {
      const auto& stmt = *as<pyparse::AugAssignStmt>(&statement);
      walk_expression_at(walk, stmt.target, "/target");
      walk_expression_at(walk, stmt.value, "/value");
      return;
    }
    case StmtKind::AnnAssign: {
      const auto& stmt = *as<pyparse::AnnAssignStmt>(&statement);
      walk_expression_at(walk, stmt.target, "/target");
      walk_expression_at(walk, stmt.annotation, "/annotation");
      walk_expression_at(walk, stmt.value, "/value");
      return;
    }
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      const auto& stmt = *as<pyparse::ForStmt>(&statement);
      walk_expression_at(walk, stmt.target, "/target");
      walk_expression_at(walk, stmt.iter, "/iter");
      walk_statement_list_at(walk, stmt.body, "/body");
      walk_statement_list_at(walk, stmt.orelse, "/orelse");
      return;
    }
    case StmtKind::While: {
      const auto& stmt = *as<pyparse::WhileStmt>(&statement);
      walk_expression_at(walk, stmt.test, "/test");
      walk_statement_list_at(walk, stmt.body, "/body");
      walk_statement_list_at(walk, stmt.orelse, "/orelse");
      return;
    }
    case StmtKind::If:
      if_statement(walk, *as<pyparse::IfStmt>(&statement));
      return;
    case StmtKind::With:
      with_statement(walk, *as<pyparse::WithStmt>(&statement));
      return;
    case StmtKind::AsyncWith:
      // Async with-statements are not checked for the block-hole marker; only their bodies are
      // walked.
      walk_statement_list_at(walk, as<pyparse::WithStmt>(&statement)->body, "/body");
      return;
    case StmtKind::Match: {
      const auto& stmt = *as<pyparse::MatchStmt>(&statement);
      // Only the body of each case is walked, at "/cases[i]/body". The case patterns and guards
      // make no records.
      for (std::size_t i = 0; i < stmt.cases.size(); ++i) {
        PathSegment segment(walk.path, "/cases", i);
        walk_statement_list_at(walk, stmt.cases[i].body, "/body");
      }
      return;
    }
    case StmtKind::Raise: {
      const auto& stmt = *as<pyparse::RaiseStmt>(&statement);
      walk_expression_at(walk, stmt.exc, "/exc");
      walk_expression_at(walk, stmt.cause, "/cause");
      return;
    }
    case StmtKind::Try:
    case StmtKind::TryStar:
      try_statement(walk, *as<pyparse::TryStmt>(&statement));
      return;
    case StmtKind::Assert: {
      const auto& stmt = *as<pyparse::AssertStmt>(&statement);
      walk_expression_at(walk, stmt.test, "/test");
      walk_expression_at(walk, stmt.msg, "/msg");
      return;
    }
    case StmtKind::Import:
      import_aliases(walk, as<pyparse::ImportStmt>(&statement)->names);
      return;
    case StmtKind::ImportFrom: {
      const auto& stmt = *as<pyparse::ImportFromStmt>(&statement);
      std::string_view stem;
      // A marked module name in a from-import yields a demand at the statement's path and line,
      // before the demands of its aliases.
      if (stmt.module && strip_suffix(*stmt.module, marker::kArgSuffix, stem)) {
        walk.append_demand(stem, walk.line_of(stmt.range.start));
      }
      import_aliases(walk, stmt.names);
      return;
    }
    case StmtKind::Expr: {
      PathSegment segment(walk.path, "/value");
      // This is the only place that passes the statement context, so a marker call that stands
      // alone as a statement opens a statement-level hole.
      inventory_extract_expression(walk, *as<pyparse::ExprStmt>(&statement)->value,
                                   MarkerContext::statement);
      return;
    }
    // These kinds add no records and are not descended into.
    case StmtKind::TypeAlias:
    case StmtKind::Global:
    case StmtKind::Nonlocal:
    case StmtKind::Pass:
    case StmtKind::Break:
    case StmtKind::Continue:
      return;
  }
}

}  // namespace velmora
