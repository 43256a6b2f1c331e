// What marker lowering reads besides the tree: where its code stands in its
// templates' sources (for errors that name a place), and the builtins a
// module's code falls back to (for hygiene).
#pragma once

#include "materialize_ir/passes/hygiene/builtin_names.h"
#include "materialize_ir/passes/source_places.h"

namespace velmora {

struct LoweringContext {
  const SourcePlaces& places;
  const BuiltinNames& builtins;
};

}  // namespace velmora
