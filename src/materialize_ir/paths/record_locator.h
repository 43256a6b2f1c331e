// The AST path of a template record: by record index, or of the one record
// with a given surface key (a source template's production).
#pragma once

#include <cstdint>
#include <string_view>

#include "template_extract/template_store.h"

namespace velmora {

// StaleHandleError "unknown native template record handle" or "unknown native locator".
const std::string& resolve_template_record_locator(const NativeTemplate& template_row,
                                                   std::uint64_t record_index);

// SchemaError "native template has no `{}` record" / "native template has
// multiple `{}` records"; StaleHandleError "unknown native locator".
const std::string& resolve_unique_record_locator(const NativeTemplate& template_row,
                                                 std::string_view surface_key);

}  // namespace velmora
