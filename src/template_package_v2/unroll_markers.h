// Unroll rows: a for statement over velmora_for(...) described for the
// toolkit's Python side (paths of its parts, the names its target binds, the
// shape of its domain, flags). Nothing is unrolled here.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_package_v2/package_interning.h"

namespace velmora {

// Appends the row of `loop` at `path`, whose iterable is a call of the plain
// name velmora_for. Throws the missing-marker SchemaError (velmora_for at
// "{path}/iter") when the marker scan recorded no such call.
void record_unroll_marker(const pyparse::ForStmt& loop, std::string_view path, TemplatePackage& package,
                          const MarkerRowIndex& markers);

// The shape of a velmora_for domain: "range", "call", "name", "list",
// "tuple", or the expression's Python `ast` class name.
std::string_view domain_shape(const pyparse::Expr& domain);

}  // namespace velmora
