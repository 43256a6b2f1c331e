// What one extraction reads besides the tree.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "template_syntax/source_line_index.h"

namespace velmora {

// The name sets are filled by the declared-name prescan before the walk.
struct ExtractionContext {
  const SourceLineIndex& line_index;
  std::set<std::string, std::less<>> imported_names;  // byte order
  std::set<std::string, std::less<>> exported_names;
};

}  // namespace velmora
