/*
 * Parses text the engine wrote as a whole module under a pseudo path; a parser failure becomes
 * EngineTextSyntaxError carrying the parser's message and that path.
 */
#include "materialize_ir/engine_text.h"

#include "pyparse/parser.h"

namespace velmora {

pyparse::Module parse_engine_text(std::string_view text, std::string_view path) {
  pyparse::Module module;
  std::string error;
  if (!pyparse::parse_python_module(text, path, module, error)) {
    throw EngineTextSyntaxError(std::move(error), path);
  }
  return module;
}

}  // namespace velmora
