/*
 * Maps a template record to the AST path of its locator, either by record index or as the single
 * record with a given surface key. Both the record and its locator_id are bounds-checked, and
 * StaleHandleError is thrown when either is out of range.
 */
#include "materialize_ir/paths/record_locator.h"

#include "materialize_ir/schema_fail.h"

namespace velmora {

namespace {

const std::string& locator_path(const NativeTemplate& template_row, const TemplateRecord& record) {
  if (record.locator_id >= template_row.locators.size()) throw StaleHandleError("unknown native locator");
  return template_row.locators[record.locator_id].ast_path;
}

}  // namespace

const std::string& resolve_template_record_locator(const NativeTemplate& template_row,
                                                   std::uint64_t record_index) {
  if (record_index >= template_row.records.size()) {
    throw StaleHandleError("unknown native template record handle");
  }
  return locator_path(template_row, template_row.records[record_index]);
}

const std::string& resolve_unique_record_locator(const NativeTemplate& template_row,
                                                 std::string_view surface_key) {
  const auto& records = template_row.records;
  // `found == records.size()` means no match yet. A second match fails at once, so for keys a, b,
  // a the scan stops at index 2 with the "multiple" error.
  std::size_t found = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].surface_key != surface_key) continue;
    if (found != records.size()) schema_fail("native template has multiple `{}` records", surface_key);
    found = i;
  }
  if (found == records.size()) schema_fail("native template has no `{}` record", surface_key);
  return locator_path(template_row, records[found]);
}

}  // namespace velmora
