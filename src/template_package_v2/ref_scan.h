// The ref scan: the second walk over a template's syntax tree, after the
// marker scan. It appends a ref row for every use of velmora_ref (the value
// form velmora_ref(...) and the sentinel forms velmora_ref(...)._ and
// velmora_ref(...).velmora_v) and, as it reaches them, the unroll rows of the
// for statements over velmora_for(...). Each row points to the marker row the
// marker scan recorded for the same call.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_package_v2/template_package.h"

namespace velmora {

// Scans every top-level statement i at "body[i]", in order. Throws SchemaError
// "unsupported velmora_ref statement context" for a bare velmora_ref
// expression statement, the missing-marker error of a call the marker scan did
// not record, or "template source nests too deeply to walk".
void scan_module_refs(const pyparse::Seq<pyparse::Stmt*>& statements, TemplatePackage& package);

// The dotted name spelled by a velmora_ref call: its single positional string
// argument (and no keywords) split at every ".", each piece an identifier.
std::optional<std::vector<std::string_view>> literal_dotted_path(const pyparse::CallExpr& call);

}  // namespace velmora
