#include "template_package_v2/template_package.h"

namespace velmora {

std::vector<std::string_view> string_ids_to_strs(const TemplatePackage& package,
                                                 std::span<const std::uint64_t> ids) {
  std::vector<std::string_view> texts;
  texts.reserve(ids.size());
  for (std::uint64_t id : ids) texts.emplace_back(package.string_at(id));
  return texts;
}

std::vector<std::string_view> binding_set_strs(const TemplatePackage& package,
                                               std::uint64_t binding_set_id) {
  return string_ids_to_strs(package, package.binding_sets.at(binding_set_id).names);
}

std::set<std::string, std::less<>> package_binding_set_names(const TemplatePackage& package,
                                                             std::uint64_t binding_set_id) {
  std::set<std::string, std::less<>> names;
  for (std::string_view name : binding_set_strs(package, binding_set_id)) names.emplace(name);
  return names;
}

std::size_t ast_path_depth(std::string_view ast_path) {
  std::size_t depth = 0;
  bool in_piece = false;
  for (char c : ast_path) {
    if (c == '/') {
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      ++depth;
    }
  }
  return depth;
}

bool ast_path_encloses(std::string_view scope_path, std::string_view ast_path) {
  if (scope_path.empty() || scope_path == ast_path) return true;
  return ast_path.size() > scope_path.size() && ast_path.starts_with(scope_path) &&
         ast_path[scope_path.size()] == '/';
}

std::optional<std::uint64_t> package_find_enclosing_scope(const TemplatePackage& package,
                                                          std::string_view ast_path) {
  const ScopeRow* scope = innermost_enclosing(
      package.scopes, ast_path, [&](const ScopeRow& row) -> std::string_view {
        return package.ast_path_at(row.ast_path);
      });
  if (!scope) return std::nullopt;
  return scope->scope_id;
}

}  // namespace velmora
