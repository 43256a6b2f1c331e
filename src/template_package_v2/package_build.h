// Building the package of a parsed and validated template source: inventory,
// header, locator and record rows, scopes, the marker scan, pyimport,
// managed-import and comment rows, then the ref and unroll scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_extract/template_store.h"
#include "template_package_v2/template_package.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// A package together with the syntax tree and the line table of the same source.
struct CompiledTemplatePackage {
  TemplatePackage package;
  pyparse::Module module;
  SourceLineIndex lines;
};

// The package of `source`, whose tree is `module` and whose line table is
// `lines`. `line_number` is the line
// the caller gives for the source's first line. Throws the SchemaError of the
// first broken inventory, marker, ref or unroll rule, or what the installed
// interrupt check throws; nothing survives it.
TemplatePackage build_template_package(std::string_view source, const pyparse::Module& module,
                                       const SourceLineIndex& lines, std::uint32_t line_number,
                                       std::string_view bundle_signature);

// The stored template made of a compiled package: its key, summary, locators
// and records from the package, the package, the tree and the line table
// themselves. Throws
// only what the installed interrupt check throws.
NativeTemplate package_template(CompiledTemplatePackage compiled, std::uint64_t locator_base);

}  // namespace velmora
