// What marker lowering reads besides the tree: where its statements stand in
// their templates' sources (for errors that name a line), and the builtins a
// module's code falls back to (for hygiene).
#pragma once

#include "materialize_ir/passes/builtin_names.h"
#include "materialize_ir/passes/statement_lines.h"

namespace velmora {

struct LoweringContext {
  const StatementLines& lines;
  const BuiltinNames& builtins;
};

}  // namespace velmora
