// What marker lowering reads besides the tree: where its code stands in its
// templates' sources (for errors that name a place), the builtins a module's
// code falls back to (for hygiene), and, for the tree of a source that will
// be spliced into a larger module, whether that module defers annotations.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "materialize_ir/passes/hygiene/builtin_names.h"
#include "materialize_ir/passes/source_places.h"

namespace velmora {

struct LoweringContext {
  const SourcePlaces& places;
  const BuiltinNames& builtins;
  // Whether the module the tree composes into imports annotations from the
  // future (its leading future imports, not the tree's own); unset where
  // the tree is that module, whose start is read as it stands.
  std::optional<bool> module_defers_annotations = std::nullopt;
  // Whether the tree's top level will be spliced into a scope of a larger
  // module (the tree of a source): that scope decides the managed imports
  // of all its code at once, and the top level's stay markers until then.
  bool top_level_joins_consumer = false;
  // Names an alias must differ from beyond the tree's own: those the rest of
  // the composed module may spell (what overlays and external literals
  // bring, and the aliases made in other trees), where the tree is part of
  // one; each alias made is added. Asked for only once an alias is made:
  // most trees make none, and the set is read from every overlay.
  std::function<std::unordered_set<std::string>&()> composed_names;
};

}  // namespace velmora
