/*
 * Builds a template's inventory in two passes. First the declared-name prescan fills the context's
 * import and export sets. Then each top-level statement is walked under a path of "body[i]", with
 * records appended in walk order. After the walk, whole-template productions are appended. These
 * are decided by the statements that are not metadata markers, and by a single root function when
 * there is exactly one.
 */
#include "template_extract/inventory_extract.h"

#include <string>

#include "template_extract/declared_names.h"
#include "template_extract/extraction_context.h"
#include "template_extract/inventory_walk_state.h"
#include "template_extract/statement_walk.h"
#include "template_extract/template_rules.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::StmtKind;

// The role key repeats the kind and the owner path is empty, so the semantic summary reads
// "owner=.".
void append_production(std::vector<InventoryRecord>& records, std::string ast_path,
                       std::string_view inventory_kind, std::string_view anchor_text,
                       std::string_view surface_key, std::string_view resource_name,
                       std::uint64_t line) {
  records.push_back(inventory_record_new(ast_path, authored_summary_at_line(resource_name, line),
                                         inventory_kind, anchor_text, inventory_kind,
                                         resource_name, surface_key, {}));
}

// Only a plain FunctionDef counts; an async def with the prefix is not a root.
bool is_root_def(const pyparse::Stmt& s) {
  return s.kind == StmtKind::FunctionDef &&
         as<pyparse::FunctionDefStmt>(&s)->name.starts_with(marker::kRootDefPrefix);
}

// The first statement that is not a metadata marker, else the first one.
const pyparse::Stmt* first_substantial(const pyparse::Seq<pyparse::Stmt*>& statements) {
  for (const pyparse::Stmt* s : statements) {
    if (!is_metadata_marker_statement(*s)) return s;
  }
  return statements.empty() ? nullptr : statements[0];
}

std::uint64_t block_production_line(const pyparse::Module& module,
                                     const SourceLineIndex& line_index,
                                     std::uint32_t line_number) {
  if (module.body.empty()) return line_number;
  const pyparse::Stmt* root = nullptr;
  std::size_t roots = 0;
  for (const pyparse::Stmt* s : module.body) {
    if (is_root_def(*s)) {
      root = s;
      ++roots;
    }
  }
  // `root` is non-null here, because roots == 1 means the loop assigned it.
  const pyparse::Stmt* chosen = roots == 1
                                    ? first_substantial(as<pyparse::FunctionDefStmt>(root)->body)
                                    : first_substantial(module.body);
  if (!chosen) return line_number;
  std::uint64_t line = statement_start_line(*chosen, line_index);
  return line == 1 ? line_number : line;
}

}  // namespace

std::vector<InventoryRecord> inventory_extract(std::string_view source,
                                               const pyparse::Module& module,
                                               std::uint32_t line_number) {
  return inventory_extract(module, source_line_index_build(source), line_number);
}

std::vector<InventoryRecord> inventory_extract(const pyparse::Module& module, const SourceLineIndex& lines,
                                               std::uint32_t line_number) {
  ExtractionContext context{lines, {}, {}};
  // The prescan runs before the walk so that a keep marker sees declarations placed later in the
  // source.
  for (const pyparse::Stmt* s : module.body) declared_names_collect_statement(*s, context);

  std::vector<InventoryRecord> records;
  InventoryWalk walk{context, records, {}, {}};
  walk.path.reserve(256);
  for (std::size_t i = 0; i < module.body.size(); ++i) {
    // The path is rebuilt from "body" for each statement, for example "body[3]", so nothing left
    // by an earlier statement carries over.
    walk.path.assign("body");
    PathSegment::append_index(walk.path, i);
    inventory_extract_statement(walk, *module.body[i]);
  }

  // Whole-template productions, decided by the statements that are not metadata.
  const pyparse::Stmt* single = nullptr;
  std::size_t single_index = 0;
  std::size_t substantial = 0;
  // `single` keeps the first non-metadata statement and is cleared unless it is the only one. For
  // example, a metadata statement plus `x + 1` counts as one.
  for (std::size_t i = 0; i < module.body.size(); ++i) {
    if (is_metadata_marker_statement(*module.body[i])) continue;
    if (++substantial == 1) {
      single = module.body[i];
      single_index = i;
    }
  }
  if (substantial != 1) single = nullptr;

  const pyparse::Expr* single_value = expression_statement_value(single);
  const bool funcargs = single_value && is_call_of(single_value, marker::kFuncargs);
  if (single_value) {
    std::string value_path = "body";
    PathSegment::append_index(value_path, single_index);
    value_path.append("/value");
    const std::uint64_t line = source_line_index_line_of(context.line_index, single->range.start);
    // A lone funcargs expression gets the funcargs production. A lone insert call gets no
    // expression production, since the walk already recorded its own supply.
    if (funcargs) {
      append_production(records, std::move(value_path), kind::kProductionFuncargs,
                        anchor::kCopyCallArguments, surface::kFuncargsProduction, "__funcargs__",
                        line);
    } else if (!is_call_of(single_value, marker::kInsert)) {
      append_production(records, std::move(value_path), kind::kProductionExpression,
                        anchor::kCopyExpression, surface::kExpressionProduction, "__expr__", line);
    }
  }
  // A template that is just the params function is treated as parameters only.
  const bool params_only =
      single &&
      (single->kind == StmtKind::FunctionDef || single->kind == StmtKind::AsyncFunctionDef) &&
      as<pyparse::FunctionDefStmt>(single)->name == marker::kParams;
  // Every other template also gets a block production. So a lone `x + 1` yields both "__expr__"
  // and "__block__", while a lone funcargs call yields only "__funcargs__".
  if (!funcargs && !params_only) {
    append_production(records, ".", kind::kProductionBlock, anchor::kCopyBlock,
                      surface::kBlockProduction, "__block__",
                      block_production_line(module, context.line_index, line_number));
  }
  return records;
}

}  // namespace velmora
