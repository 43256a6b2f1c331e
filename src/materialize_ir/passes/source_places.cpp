/*
 * Formats a place as error messages name it: a line alone, or a line with its template's key.
 */
#include "materialize_ir/passes/source_places.h"

#include <fmt/format.h>

namespace velmora {

std::string SourcePlaces::text(const Place& place) {
  // An empty key means the composed templates share one key, so only the line is given.
  if (place.template_key.empty()) return fmt::format("line {}", place.line);
  return fmt::format("line {} of template `{}`", place.line, place.template_key);
}

}  // namespace velmora
