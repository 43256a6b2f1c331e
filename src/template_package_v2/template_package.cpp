/*
 * Interns and stores package texts and resolves ids and enclosing scopes. TextLookup keeps per-id
 * hashes and an open-addressing slot array of id + 1, and it checks candidates against the text
 * table the caller passes. TextArena copies texts into heap blocks that never move, so its views
 * stay valid. The free functions map string ids through the package and pick the innermost scope
 * row that encloses a syntax-tree path.
 */
#include "template_package_v2/template_package.h"

#include <algorithm>
#include <bit>

namespace velmora {

TextLookup::Probe TextLookup::find(const std::vector<std::string_view>& table, std::string_view text) const {
  // The hash comes back on a miss too, so the caller can append the text and pass the same hash to
  // add.
  Probe probe{std::hash<std::string_view>{}(text), std::nullopt};
  if (slots_.empty()) return probe;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = probe.hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    // A zero slot means the text is absent. add keeps at least half the slots zero, so the probe
    // always stops.
    if (slot == 0) return probe;
    const std::uint64_t id = slot - 1;
    if (hashes_[id] == probe.hash && table[id] == text) {
      probe.id = id;
      return probe;
    }
  }
}

void TextLookup::add(std::size_t hash, std::uint64_t id) {
  hashes_.resize(id + 1);
  hashes_[id] = hash;
  // The first add also grows, because slots_ starts empty. With 16 slots, the ninth entry (18 >
  // 16) triggers a rebuild.
  if (2 * hashes_.size() > slots_.size()) {
    grow();  // places every entry, this one included
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = id + 1;
}

void TextLookup::grow() {
  // The size is a power of two so masking works, with at least 16 slots and four per entry: 9
  // entries give bit_ceil(36) = 64.
  slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 4 * hashes_.size())), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t id = 0; id < hashes_.size(); ++id) {
    std::size_t i = hashes_[id] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = id + 1;
  }
}

std::string_view TextArena::store(std::string_view text) {
  static constexpr std::size_t kBlock = 4096;
  // An empty text opens no block. A text longer than what remains gets a new block of max(4096,
  // its size), and the old block's tail is left unused.
  if (text.size() > left_) {
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  char* stored = next_;
  std::copy(text.begin(), text.end(), stored);
  next_ += text.size();
  left_ -= text.size();
  return {stored, text.size()};
}

std::vector<std::string_view> string_ids_to_strs(const TemplatePackage& package,
                                                 std::span<const std::uint64_t> ids) {
  std::vector<std::string_view> texts;
  texts.reserve(ids.size());
  for (std::uint64_t id : ids) texts.emplace_back(package.string_at(id));
  return texts;
}

std::vector<std::string_view> binding_set_strs(const TemplatePackage& package, std::uint64_t binding_set_id) {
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
  // The '/' check keeps "body[1]" from enclosing "body[10]".
  return ast_path.size() > scope_path.size() && ast_path.starts_with(scope_path) &&
         ast_path[scope_path.size()] == '/';
}

std::optional<std::uint64_t> package_find_enclosing_scope(const TemplatePackage& package,
                                                          std::string_view ast_path) {
  const ScopeRow* scope = innermost_enclosing(
      package.scopes, ast_path,
      [&](const ScopeRow& row) -> std::string_view { return package.ast_path_at(row.ast_path); });
  if (!scope) return std::nullopt;
  return scope->scope_id;
}

}  // namespace velmora
