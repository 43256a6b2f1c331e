// One marker site of a template: where it is (the locator half) and what it is
// (the record half), plus the makers that fill in each record family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

// Names of the enclosing def and class statements, outermost first.
using OwnerPath = std::vector<std::string>;

struct InventoryRecord {
  std::string ast_path;
  std::string authored_summary;
  std::string role_key;  // always equal to inventory_kind
  std::string materialization_anchor;
  std::string inventory_kind;
  std::string resource_name;
  std::string semantic_summary;
  std::string surface_key;
  std::vector<std::string> code_owner;
};

// Where a marker call stands; it picks the kind of hole a call opens.
enum class MarkerContext : std::uint8_t {
  statement = 0,
  expression = 1,
  call_argument = 2,
  starred = 3,
  double_starred = 4,
};

// "{name} at line {line}".
std::string authored_summary_at_line(std::string_view name, std::uint64_t line);

// Builds a record and computes its semantic summary; `code_owner` is taken over.
InventoryRecord inventory_record_new(std::string_view ast_path, std::string authored_summary,
                                     std::string_view role_key,
                                     std::string_view materialization_anchor,
                                     std::string_view inventory_kind,
                                     std::string_view resource_name, std::string_view surface_key,
                                     std::vector<std::string> code_owner);

InventoryRecord marker_hole_record_new(std::string_view ast_path, std::string_view resource_name,
                                       std::uint64_t line, MarkerContext context,
                                       std::vector<std::string> code_owner);
InventoryRecord external_bind_record_new(std::string_view ast_path, std::string_view resource_name,
                                         std::uint64_t line, std::vector<std::string> code_owner);
InventoryRecord identifier_demand_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner);
InventoryRecord identifier_supply_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner);
InventoryRecord expression_supply_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner);

// Anchor and surface key that belong to a hole kind ("hole.block", "hole.params",
// "hole.elif", ...); used when a decorator shell reopens an earlier hole.
struct HoleVocabulary {
  std::string_view inventory_kind;
  std::string_view surface_key;
  std::string_view materialization_anchor;
};
const HoleVocabulary& hole_vocabulary_for_context(MarkerContext context);

// True when some record is an "identifier.supply" named `name`.
bool identifier_supply_exists(const std::vector<InventoryRecord>& records, std::string_view name);

// The owner-path entry of a def or class named `name`: at most one marker suffix removed.
std::string owner_path_entry(std::string_view name);
// A copy of `owner_path` extended by the entry of `name`.
OwnerPath owner_path_extend(const OwnerPath& owner_path, std::string_view name);

// ("body[i]", statement) for the module's statements in order.
std::vector<std::pair<std::string, const pyparse::Stmt*>> top_level_statement_paths(
    const pyparse::Seq<pyparse::Stmt*>& statements);

}  // namespace velmora
