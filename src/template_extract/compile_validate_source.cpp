/*
 * Validates an authored template source, then refuses it with a SchemaError naming the line of the
 * first authored insert-marker call. Parse and template-rule errors are raised before the insert
 * check runs.
 */
#include "template_extract/compile_validate_source.h"

#include <string>

#include "binding/errors.h"
#include "template_extract/authored_insert_scan.h"
#include "template_extract/decimal_text.h"
#include "template_extract/template_source_parse.h"

namespace velmora {

void compile_validate_source(std::string_view source, std::string_view filename) {
  pyparse::Module module = template_source_parse_and_validate(source, filename);
  const std::uint64_t line = authored_insert_line(source, module);
  // Zero means no authored insert was found.
  if (line == 0) return;
  std::string message(
      "velmora_insert(...) is internal emitted-source metadata and cannot be authored directly at "
      "line ");
  append_decimal(message, line);
  throw SchemaError(message);
}

}  // namespace velmora
