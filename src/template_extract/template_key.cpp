/*
 * Derives a template's identity text from the SHA-256 of its source bytes and builds its short
 * compile summary, each appended to a fixed prefix.
 */
#include "template_extract/template_key.h"

#include <openssl/evp.h>

#include <new>

#include "binding/errors.h"
#include "template_extract/decimal_text.h"

namespace velmora {

std::string template_key_for_source(std::string_view source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    throw InternalFault("sha-256 digest of a template source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "template:";
  key.reserve(key.size() + 16);
  // Only the first 8 of the 32 digest bytes are used, each as two hex digits with the high nibble
  // first; a byte 0xa7 gives "a7".
  for (int i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0F]);
  }
  return key;
}

std::string template_source_summary(std::uint32_t line_number, std::size_t record_count) {
  std::string text = "compile line=";
  append_decimal(text, line_number);
  text.append(" records=");
  append_decimal(text, record_count);
  return text;
}

}  // namespace velmora
