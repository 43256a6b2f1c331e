/*
 * Constructs InventoryRecords and the strings inside them. Every record gets an authored summary
 * like "name at line N" and a semantic summary like "kind name=… owner=… build_path=.". The family
 * constructors differ only in their kind, surface and anchor constants, and in each of them the
 * role key equals the kind. Also provides owner-path helpers, the context-to-hole table lookup,
 * and a linear search for an existing identifier supply.
 */
#include "template_extract/inventory_record.h"


#include "template_extract/decimal_text.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

// For kind K, name n and owner {"f","g"}, the result is "K name=n owner=f/g build_path=.". An
// empty owner gives "owner=.".
std::string semantic_summary(std::string_view inventory_kind, std::string_view resource_name,
                             const std::vector<std::string>& code_owner) {
  std::string text;
  std::size_t owner_size = 1;
  // Each entry is counted with one separator. The fixed 32 covers the literals " name=", " owner="
  // and " build_path=.", which total 26 characters.
  for (const auto& entry : code_owner) owner_size += entry.size() + 1;
  text.reserve(inventory_kind.size() + resource_name.size() + owner_size + 32);
  text.append(inventory_kind).append(" name=").append(resource_name).append(" owner=");
  if (code_owner.empty()) {
    text.push_back('.');
  } else {
    for (std::size_t i = 0; i < code_owner.size(); ++i) {
      if (i) text.push_back('/');
      text.append(code_owner[i]);
    }
  }
  text.append(" build_path=.");
  return text;
}

// The kind is passed twice, once as the role key and once as the kind. Note that `anchor` sits in
// the materialization-anchor position.
InventoryRecord family_record(std::string_view ast_path, std::string_view resource_name,
                              std::uint64_t line, std::string_view inventory_kind,
                              std::string_view surface_key, std::string_view anchor,
                              std::vector<std::string> code_owner) {
  return inventory_record_new(ast_path, authored_summary_at_line(resource_name, line),
                              inventory_kind, anchor, inventory_kind, resource_name, surface_key,
                              std::move(code_owner));
}

// Indexed by MarkerContext; the expression and call-argument rows are equal.
constexpr HoleVocabulary kHoleTable[5] = {
    {kind::kHoleBlock, surface::kBlockHole, anchor::kSpliceBodyAtMarker},
    {kind::kHoleExpr, surface::kExpressionHole, anchor::kReplaceExpression},
    {kind::kHoleExpr, surface::kExpressionHole, anchor::kReplaceExpression},
    {kind::kHolePositionalVariadic, surface::kFuncargsHole, anchor::kSpliceCallArguments},
    {kind::kHoleNamedVariadic, surface::kFuncargsHole, anchor::kSpliceCallArguments},
};

}  // namespace

std::string authored_summary_at_line(std::string_view name, std::uint64_t line) {
  static constexpr std::string_view kMiddle = " at line ";
  std::string text;
  // The 20 extra characters hold the longest 64-bit decimal, 18446744073709551615.
  text.reserve(name.size() + kMiddle.size() + 20);
  text.append(name).append(kMiddle);
  append_decimal(text, line);
  return text;
}

InventoryRecord inventory_record_new(std::string_view ast_path, std::string authored_summary,
                                     std::string_view role_key,
                                     std::string_view materialization_anchor,
                                     std::string_view inventory_kind,
                                     std::string_view resource_name, std::string_view surface_key,
                                     std::vector<std::string> code_owner) {
  InventoryRecord record;
  record.ast_path.assign(ast_path);
  record.authored_summary = std::move(authored_summary);
  record.role_key.assign(role_key);
  record.materialization_anchor.assign(materialization_anchor);
  record.inventory_kind.assign(inventory_kind);
  record.resource_name.assign(resource_name);
  record.semantic_summary = semantic_summary(inventory_kind, resource_name, code_owner);
  record.surface_key.assign(surface_key);
  record.code_owner = std::move(code_owner);
  return record;
}

const HoleVocabulary& hole_vocabulary_for_context(MarkerContext context) {
  return kHoleTable[static_cast<std::size_t>(context)];
}

InventoryRecord marker_hole_record_new(std::string_view ast_path, std::string_view resource_name,
                                       std::uint64_t line, MarkerContext context,
                                       std::vector<std::string> code_owner) {
  const HoleVocabulary& row = hole_vocabulary_for_context(context);
  return family_record(ast_path, resource_name, line, row.inventory_kind, row.surface_key,
                       row.materialization_anchor, std::move(code_owner));
}

InventoryRecord external_bind_record_new(std::string_view ast_path, std::string_view resource_name,
                                         std::uint64_t line, std::vector<std::string> code_owner) {
  return family_record(ast_path, resource_name, line, kind::kExternalBind,
                       surface::kExternalDemand, anchor::kBindExternal, std::move(code_owner));
}

InventoryRecord identifier_demand_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner) {
  return family_record(ast_path, resource_name, line, kind::kIdentifierDemand,
                       surface::kIdentifierDemand, anchor::kRewriteIdentifier,
                       std::move(code_owner));
}

InventoryRecord identifier_supply_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner) {
  return family_record(ast_path, resource_name, line, kind::kIdentifierSupply,
                       surface::kIdentifierSupply, anchor::kRewriteIdentifier,
                       std::move(code_owner));
}

InventoryRecord expression_supply_record_new(std::string_view ast_path,
                                             std::string_view resource_name, std::uint64_t line,
                                             std::vector<std::string> code_owner) {
  return family_record(ast_path, resource_name, line, kind::kProductionSupply,
                       surface::kExpressionProduction, anchor::kCopyExpression,
                       std::move(code_owner));
}

// Scans every record pushed so far, comparing names byte for byte, so the cost grows with the
// inventory size.
bool identifier_supply_exists(const std::vector<InventoryRecord>& records, std::string_view name) {
  for (const auto& record : records) {
    if (record.inventory_kind == kind::kIdentifierSupply && record.resource_name == name) {
      return true;
    }
  }
  return false;
}

// At most one suffix is removed, tried in the order argument, param-hole, keep. A name with none
// of them is returned unchanged.
std::string owner_path_entry(std::string_view name) {
  std::string_view stem = name;
  if (strip_suffix(name, marker::kArgSuffix, stem) ||
      strip_suffix(name, marker::kParamHoleSuffix, stem) ||
      strip_suffix(name, marker::kKeepSuffix, stem)) {
    return std::string(stem);
  }
  return std::string(name);
}

// Works on a copy, so the caller's owner path is left untouched.
OwnerPath owner_path_extend(const OwnerPath& owner_path, std::string_view name) {
  OwnerPath extended(owner_path);
  extended.push_back(owner_path_entry(name));
  return extended;
}

// Produces "body[0]", "body[1]", and so on, each paired with its statement pointer. This follows
// the same bracket form that the walk's paths use.
std::vector<std::pair<std::string, const pyparse::Stmt*>> top_level_statement_paths(
    const pyparse::Seq<pyparse::Stmt*>& statements) {
  std::vector<std::pair<std::string, const pyparse::Stmt*>> paths;
  paths.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::string path = "body[";
    append_decimal(path, i);
    path.push_back(']');
    paths.emplace_back(std::move(path), statements[i]);
  }
  return paths;
}

}  // namespace velmora
