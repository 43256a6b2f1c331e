// The marker scan: the first walk over a template's syntax tree. It appends a
// marker row for every marker site it meets, in walk order (which fixes the
// marker ids), and collects the pending pyimports and comments.
#pragma once

#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_package_v2/marker_collector.h"
#include "template_package_v2/scope_table.h"
#include "template_package_v2/template_package.h"

namespace velmora {

// Scans every top-level statement i at "body[i]", in order. Throws the first
// SchemaError of a marker call, or "template source nests too deeply to walk".
void scan_module_markers(const pyparse::Seq<pyparse::Stmt*>& statements, const std::vector<ScopeInfo>& scopes,
                         TemplatePackage& package, MarkerCollector& collector);

}  // namespace velmora
