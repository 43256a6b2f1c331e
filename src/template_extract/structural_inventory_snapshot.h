// The structural-inventory snapshot "velmora.structural-inventory.v1" in its
// template form, and the module function that extracts one from a source.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/py_ref.h"
#include "template_extract/inventory_record.h"

namespace velmora {

struct EngineState;

inline constexpr std::string_view kStructuralInventorySchema = "velmora.structural-inventory.v1";

// A new `materialization` dict: artifact_requests [], debug_views {},
// hygiene_stream [], operation_stream [], root_occurrence_id None.
binding::PyRef empty_materialization_section();

// The one-entry `occurrences` list of the template form.
binding::PyRef inventory_occurrence_list();

// The `records` list: one record dict per inventory record, in order.
binding::PyRef inventory_record_list(const std::vector<InventoryRecord>& records);

// The body of `extract_template_snapshot` after argument conversion: checks the
// engine, parses, validates, extracts and builds the snapshot.
binding::PyRef extract_template_snapshot(const EngineState& engine, std::string_view source,
                                         std::string_view filename, std::uint32_t line_number);

}  // namespace velmora
