// libFuzzer target: any byte string must parse or fail cleanly. A parsed tree
// is dumped (a recursive walk over every node, which the depth cap keeps
// shallow) and cloned, and the node counts taken while parsing must be those
// of the tree; a failure must read "... at byte offset N" with N within the
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pyparse/parser.h"
#include "pyparse/tools/ast_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  pyparse::Module module;
  std::string error;
  pyparse::NodeTally tally;
  if (pyparse::parse_python_module(source, "<fuzz>", module, error, tally)) {
    if (!(tally == pyparse::tally_module(module))) std::abort();
    std::string text;
    pyparse::dump::dump_module(module, source, true, text);
    pyparse::Module copy = module.clone();
    std::string again;
    pyparse::dump::dump_module(copy, source, true, again);
    if (again != text) std::abort();
  } else {
    const std::string marker = " at byte offset ";
    std::size_t at = error.rfind(marker);
    if (at == std::string::npos || at == 0) std::abort();
    std::size_t offset = std::strtoull(error.c_str() + at + marker.size(), nullptr, 10);
    if (offset > size) std::abort();
  }
  return 0;
}
