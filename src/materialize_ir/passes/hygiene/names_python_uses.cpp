#include "materialize_ir/passes/hygiene/names_python_uses.h"

#include <algorithm>
#include <array>

namespace velmora::hygiene {

namespace {

struct NameUse {
  std::string_view name;
  std::string_view use;
};

// Sorted by name. Only what changes how the scope's own code runs: names
// Python merely keeps (`__doc__`, `__file__`, a class's `__module__`) are
// the namespace's like any other, and the managed import's once it binds them.
constexpr std::array<NameUse, 7> kModule = {{
    {"__annotations__", "writes into by its spelling at each annotated assignment of the module"},
    {"__builtins__", "reads by its spelling where a def is made, for the builtins the def's code finds"},
    {"__name__", "reads by its spelling where a def or class is made, for its `__module__`"},
    {"__package__", "reads by its spelling at a relative import, for the package it imports from"},
    {"__path__", "reads by its spelling at a relative import, and where a submodule of the package is imported"},
    {"__spec__", "reads by its spelling at a relative import, for the package it imports from"},
    {"__warningregistry__", "writes into by its spelling at each warning the module's code gives"},
}};

}  // namespace

std::string_view python_use_of(ScopeKind kind, std::string_view name) {
  if (kind != ScopeKind::kModule) return {};
  const auto found = std::lower_bound(kModule.begin(), kModule.end(), name,
                                      [](const NameUse& entry, std::string_view key) { return entry.name < key; });
  return found != kModule.end() && found->name == name ? found->use : std::string_view();
}

}  // namespace velmora::hygiene
