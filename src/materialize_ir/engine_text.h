// Small texts the engine writes and parses itself ("pass", a dotted reference,
// a caller's external literal), each under a pseudo source path.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

inline constexpr std::string_view kPassSourcePath = "<velmora-pass>";
inline constexpr std::string_view kRefSourcePath = "<velmora-ref>";
inline constexpr std::string_view kExternalSourcePath = "<velmora-external>";

// Such a text did not parse. The Python-facing layer raises it as the
// SyntaxError "{message} in {path}".
class EngineTextSyntaxError : public std::exception {
 public:
  EngineTextSyntaxError(std::string message, std::string_view path)
      : message_(std::move(message)), path_(path) {}
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string path_;
};

// Parses `text` as a whole module; throws EngineTextSyntaxError on failure.
pyparse::Module parse_engine_text(std::string_view text, std::string_view path);

}  // namespace velmora
