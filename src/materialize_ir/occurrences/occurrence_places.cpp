#include "materialize_ir/occurrences/occurrence_places.h"

#include <utility>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

SourcePlaces::Place OccurrencePlaces::locate(const Stmt& statement, const Expr* node) const {
  ExpressionOrigins::Place place{origin_of(statement), statement.range.start};
  if (node) place = runs_.expressions().place_of(statement, *node, place.origin);
  return Place{place.origin ? source_line_index_line_of(*place.origin, place.offset) : 1,
               templates_.key_naming(place.origin)};
}

const SourceLineIndex* OccurrencePlaces::origin_of(const Stmt& wanted) const {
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
