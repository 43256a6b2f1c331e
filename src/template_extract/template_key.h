// The identity text of a template source.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// "template:" followed by the first 16 lowercase hex digits of the SHA-256 of
// the source bytes. Depends on the bytes alone.
std::string template_key_for_source(std::string_view source);

}  // namespace velmora
