// Where a statement of a tree being lowered stands in the template source it
// came from, for the errors that name a line. A tree holds the statements of
// several templates (the sources spliced into it), and a node carries byte
// offsets into the text it was parsed from only.
#pragma once

#include <cstdint>

#include "pyparse/syntax_tree.h"

namespace velmora {

class StatementLines {
 public:
  virtual ~StatementLines() = default;

  // The 1-based line on which `statement` starts in its template's source;
  // a statement the passes made, which stands in no source, is on line 1.
  virtual std::uint64_t line_of(const pyparse::Stmt& statement) const = 0;
};

}  // namespace velmora
