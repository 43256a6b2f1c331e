// A suite (the body of a def, a loop, a branch, a handler, ...) must hold at
// least one statement. Edits and passes that remove statements refill a suite
// they emptied with `pass`, so the tree stays valid Python.
#pragma once

#include "materialize_ir/edits/new_nodes.h"

namespace velmora {

// Appends a `pass` statement (byte range 0 to 0) when `suite` is empty.
inline void keep_suite_non_empty(pyparse::Seq<pyparse::Stmt*>& suite, pyparse::Arena& arena) {
  if (!suite.empty()) return;
  suite.push_back(arena, make_node<pyparse::SimpleStmt>(arena, pyparse::StmtKind::Pass));
}

// A `pass` that keep_suite_non_empty put in: it stands for no source text
// (a parsed `pass` spans its four letters). Only the suite it fills needs it:
// moved into another list, as the body of a default block is, it has no place
// there.
inline bool is_suite_filler(const pyparse::Stmt* statement) {
  return statement->kind == pyparse::StmtKind::Pass && statement->range.start == 0 && statement->range.end == 0;
}

}  // namespace velmora
