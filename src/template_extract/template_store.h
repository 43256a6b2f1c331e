// The engine's store of templates: plain data, owned by the EngineState.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

struct TemplatePackage;  // compiled package v2 (defined by the package compiler)

struct TemplateLocator {
  std::optional<std::uint64_t> parent_locator_id;  // local id; absent for extracted locators
  std::string ast_path;
  std::string authored_summary;
  std::string materialization_anchor;
  std::string role_key;
};

struct TemplateRecord {
  std::vector<std::string> code_owner;
  std::string inventory_kind;
  std::string resource_name;
  std::string semantic_summary;
  std::string surface_key;
  std::uint64_t locator_id = 0;  // local id in the same template
};

struct NativeTemplate {
  std::string template_key;
  std::string source_summary;
  std::vector<TemplateLocator> locators;
  std::vector<TemplateRecord> records;
  std::shared_ptr<const TemplatePackage> package_v2;    // only for templates registered from source
  std::shared_ptr<const pyparse::Module> parser_ir;     // syntax tree of the source, same condition
  // Line starts of the source, which is not kept, for the errors of
  // materialization that name a line; present with parser_ir.
  std::shared_ptr<const SourceLineIndex> source_lines;
  std::uint64_t locator_base = 0;  // locators of all templates stored before this one
};

// Append-only: a template's position is its id and its handle index.
using TemplateStore = std::vector<NativeTemplate>;

// The `locator_base` of the next template: the locators of all stored templates.
inline std::uint64_t template_store_next_locator_base(const TemplateStore& store) {
  if (store.empty()) return 0;
  const NativeTemplate& last = store.back();
  return last.locator_base + last.locators.size();
}

}  // namespace velmora
