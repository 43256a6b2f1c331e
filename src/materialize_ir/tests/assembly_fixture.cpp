/*
 * Builds test assemblies. Templates are parsed from source text into the engine's template store,
 * and occurrences are placed from them. Edges and overlays point at a record of a target
 * occurrence, found by resource name. fill runs add_template, place and edge in that order, and
 * materialize builds the occurrence tree from a root using the CPython builtin names.
 */
#include "materialize_ir/tests/assembly_fixture.h"

#include "materialize_ir/cpython_builtin_names.h"

#include <gtest/gtest.h>

#include <memory>

#include "materialize_ir/tests/test_support.h"
#include "occurrence_store/assembly_rows.h"
#include "template_extract/inventory_extract.h"
#include "template_extract/template_key.h"

namespace velmora::testing {

std::uint64_t Assembly::add_template(std::string_view source) {
  auto tree = std::make_shared<pyparse::Module>(parse(source));
  NativeTemplate row;
  row.template_key = template_key_for_source(source);
  // Each inventory record gets exactly one locator and one record, so record i's locator_id is the
  // index of the locator pushed just before it.
  for (const InventoryRecord& record : inventory_extract(source, *tree, 1)) {
    row.locators.push_back(TemplateLocator{std::nullopt, record.ast_path, record.authored_summary,
                                           record.materialization_anchor, record.role_key});
    row.records.push_back(TemplateRecord{record.code_owner, record.inventory_kind, record.resource_name,
                                         record.semantic_summary, record.surface_key, row.locators.size() - 1});
  }
  // The parsed tree is moved into the row only after inventory_extract has finished reading it.
  row.parser_ir = std::move(tree);
  row.source_lines = std::make_shared<const SourceLineIndex>(source_line_index_build(source));
  engine.templates.push_back(std::move(row));
  // Template ids are positions in engine.templates, so the first template added has id 0;
  // occurrence ids work the same way.
  return engine.templates.size() - 1;
}

std::uint64_t Assembly::place(std::uint64_t template_id, bool root) {
  OccurrenceRow row;
  row.template_id = template_id;
  // A non-root placement hangs under occurrence 0. The first occurrence never gets a parent,
  // whatever `root` says.
  if (!root && !state.occurrences.empty()) row.parent_occurrence = 0;
  state.occurrences.push_back(row);
  return state.occurrences.size() - 1;
}

std::uint64_t Assembly::record(std::uint64_t occurrence, std::string_view resource_name) const {
  const NativeTemplate& row = engine.templates[state.occurrences[occurrence].template_id];
  // The first record with this resource name wins. If none matches, the test is marked failed and
  // index 0 is returned so the test can keep running.
  for (std::uint64_t i = 0; i < row.records.size(); ++i) {
    if (row.records[i].resource_name == resource_name) return i;
  }
  ADD_FAILURE() << "no record named " << resource_name;
  return 0;
}

std::uint64_t Assembly::edge(std::string_view key, std::uint64_t target, std::string_view hole, std::uint64_t source,
                             std::int64_t order) {
  // `hole` is the resource name of the record on the target occurrence that the edge points at.
  return append_edge_row(state, RecordRef{target, record(target, hole)}, source, key, order);
}

std::uint64_t Assembly::overlay(std::string_view kind, std::string_view label, std::uint64_t target,
                                std::string_view name) {
  state.overlays.push_back(OverlayRow{std::string(kind), std::string(label), RecordRef{target, record(target, name)}});
  return state.overlays.size() - 1;
}

std::uint64_t Assembly::fill(std::string_view key, std::uint64_t target, std::string_view hole, std::string_view source,
                             std::int64_t order) {
  // The new template is placed before the edge is added, so the fresh occurrence id becomes the
  // edge's source.
  std::uint64_t occurrence = place(add_template(source));
  edge(key, target, hole, occurrence, order);
  return occurrence;
}

FinishedTree Assembly::materialize(std::uint64_t root, const ExternalLiteralMap& externals,
                                   bool skip_lowered_sources) const {
  MaterializeOptions options;
  options.skip_lowered_sources = skip_lowered_sources;
  // The builtin names always come from cpython_builtins(); only skip_lowered_sources varies
  // between callers.
  options.builtins = &cpython_builtins();
  return materialize_occurrence_tree(engine, state, root, externals, options);
}

}  // namespace velmora::testing
