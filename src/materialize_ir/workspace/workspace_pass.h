// A lowering or overlay pass over a workspace's tree that Ctrl-C can stop
// without leaving the tree half done. The pass works on a copy, which takes
// the tree's place when the pass ends, and also when it fails with an error of
// its own (a pass keeps what it did before its error, as on the tree itself).
// Stopped by a signal handler's exception, or out of memory, the call drops
// the copy: the workspace keeps its tree as it was before the call. The copy
// also leaves behind what earlier edits left unreachable in the old arena.
#pragma once

#include <utility>

#include "binding/errors.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/workspace/workspace.h"
#include "pyparse/stack_limit.h"

namespace velmora {

template <class Pass>
decltype(auto) run_pass_on_copy(MaterializationWorkspace& row, Pass&& pass) {
  pyparse::StackLimit::refresh_current_thread();  // a pass is one call from Python
  pyparse::InterruptPoll poll(kInterruptPollNodes);  // stopped while it copies, the tree is as it was too
  pyparse::Module copy = row.tree.clone(poll);
  const std::size_t copied_bytes = copy.arena->bytes_used();
  auto keep_copy = [&] {
    row.tree = std::move(copy);
    row.compacted_bytes = copied_bytes;
  };
  try {
    decltype(auto) result = std::forward<Pass>(pass)(copy);
    keep_copy();
    return result;
  } catch (const SchemaError&) {
    keep_copy();
    throw;
  } catch (const EngineTextSyntaxError&) {
    keep_copy();
    throw;
  }
}

}  // namespace velmora
