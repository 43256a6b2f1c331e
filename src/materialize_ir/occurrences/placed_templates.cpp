/*
 * Lazily gathers the templates of the root occurrence and of every occurrence reachable from it
 * through incoming edges. It keeps their line tables paired with keys only when more than one
 * distinct key is present, so that key_naming can tell which template an error's line table
 * belongs to.
 */
#include "materialize_ir/occurrences/placed_templates.h"

#include <algorithm>

namespace velmora {

void PlacedTemplates::read() const {
  // Set first, so that an out-of-range root or a single key is not read again.
  read_ = true;
  const std::size_t count = state_.occurrences.size();
  if (root_ >= count) return;
  std::vector<std::vector<std::uint64_t>> sources(count);
  for (const EdgeRow& edge : state_.edges) {
    if (edge.target.occurrence < count && edge.source_occurrence < count) {
      sources[edge.target.occurrence].push_back(edge.source_occurrence);
    }
  }
  std::vector<bool> reached(count, false);
  std::vector<std::uint64_t> pending{root_};
  reached[root_] = true;
  std::vector<const NativeTemplate*> templates;
  while (!pending.empty()) {
    const std::uint64_t occurrence = pending.back();
    pending.pop_back();
    const std::uint64_t id = state_.occurrences[occurrence].template_id;
    if (id < engine_.templates.size()) templates.push_back(&engine_.templates[id]);
    for (std::uint64_t source : sources[occurrence]) {
      // `reached` limits each occurrence to one visit, so cyclic edges still end the walk.
      if (!reached[source]) {
        reached[source] = true;
        pending.push_back(source);
      }
    }
  }
  const bool several = std::any_of(templates.begin(), templates.end(), [&](const NativeTemplate* placed) {
    return placed->template_key != templates.front()->template_key;
  });
  if (!several) return;
  for (const NativeTemplate* placed : templates) keys_.emplace_back(placed->source_lines.get(), placed->template_key);
}

std::string_view PlacedTemplates::key_naming(const SourceLineIndex* lines) const {
  if (!read_) read();
  for (const auto& [table, key] : keys_) {
    if (table == lines && lines) return key;
  }
  return {};
}

}  // namespace velmora
