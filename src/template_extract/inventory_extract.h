// The extraction driver: the structural inventory of one validated template.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_extract/inventory_record.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// The records of `module` (parsed from `source`) in walk order, followed by the
// whole-template productions "__funcargs__", "__expr__" and "__block__" as far as
// they apply. `line_number` only replaces a block-production line of 1.
// Throws SchemaError on the first broken marker rule.
std::vector<InventoryRecord> inventory_extract(std::string_view source,
                                               const pyparse::Module& module,
                                               std::uint32_t line_number);

// The same, with the line table of the source at hand.
std::vector<InventoryRecord> inventory_extract(const pyparse::Module& module, const SourceLineIndex& lines,
                                               std::uint32_t line_number);

}  // namespace velmora
