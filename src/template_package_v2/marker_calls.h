// Marker calls: which calls of a plain name are markers, and the row, flags and
// pending pyimport or comment each leaves.
#pragma once

#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_package_v2/marker_site.h"

namespace velmora {

// Records the call of `name` at `site` when it is a marker call; does nothing
// for any other name. Throws SchemaError "boundary keyword `{}` must be a
// literal True/False", or "native pyimport names must name at least one
// name" for a pyimport's `names=()`, before appending anything.
void record_call_marker(std::string_view name, const pyparse::CallExpr& call, const MarkerSite& site);

// The first positional argument's name for the markers that declare a name,
// when it is a plain name; "" otherwise.
std::string_view marker_identifier_argument(std::string_view name,
                                            const pyparse::Seq<pyparse::Expr*>& arguments);

// The literal value of the first keyword called `name`; false when there is
// none. Any other value throws SchemaError.
bool read_boundary_keyword(const pyparse::Seq<pyparse::Keyword*>& keywords, std::string_view name);

// The names of the plain-name elements, in order; other elements are skipped.
std::vector<std::string_view> pyimport_sequence_names(const pyparse::Seq<pyparse::Expr*>& elements);

}  // namespace velmora
