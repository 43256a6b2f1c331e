// The identity text of a template source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// "template:" followed by the first 16 lowercase hex digits of the SHA-256 of
// the source bytes. Depends on the bytes alone.
std::string template_key_for_source(std::string_view source);

// "compile line={line_number} records={record_count}": the source summary of a
// template compiled with `line_number` into `record_count` inventory records.
std::string template_source_summary(std::uint32_t line_number, std::size_t record_count);

}  // namespace velmora
