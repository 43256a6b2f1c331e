// The engine's own small texts (a pass statement, a dotted reference, a
// caller's external literal) that fail to parse reach Python as SyntaxError
// "{message} in {path}".
#pragma once

#include <utility>

#include "materialize_ir/engine_text.h"
#include "parser_ir/parse_front_end.h"

namespace velmora {

template <class Body>
decltype(auto) raising_engine_text_errors(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const EngineTextSyntaxError& error) {
    raise_syntax_error_in_file(error.message(), error.path());
  }
}

}  // namespace velmora
