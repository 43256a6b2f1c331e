#include "materialize_ir/occurrences/occurrence_lines.h"

#include <utility>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

std::uint64_t OccurrenceLines::line_of(const Stmt& statement) const {
  // Offset 0 is on line 1 of any source: a statement the passes made needs no walk.
  if (statement.range.start == 0) return 1;
  const SourceLineIndex* origin = origin_of(statement);
  return origin ? source_line_index_line_of(*origin, statement.range.start) : 1;
}

const SourceLineIndex* OccurrenceLines::origin_of(const Stmt& wanted) const {
  // Lists still to search, each with the origin of the statement it is in:
  // a work list, not recursion, as trees may nest deeper than the stack allows.
  std::vector<std::pair<const Seq<Stmt*>*, const SourceLineIndex*>> pending{{&statements_, own_}};
  while (!pending.empty()) {
    auto [list, origin] = pending.back();
    pending.pop_back();
    bool found = false;
    const SourceLineIndex* found_origin = nullptr;
    runs_.for_each_statement(*list, origin, [&](Stmt* statement, const SourceLineIndex* from) {
      if (statement == &wanted) {
        found = true;
        found_origin = from;
        return;
      }
      for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.emplace_back(&suite, from); });
    });
    if (found) return found_origin;
  }
  // Not in the tree as it stands (a list being rebuilt holds it): where a run
  // brought it from, else the occurrence's own.
  return runs_.origin_of(&wanted, own_);
}

}  // namespace velmora
