#include "template_extract/template_source_parse.h"

#include <string>

#include "parser_ir/parse_front_end.h"
#include "pyparse/interrupt_check.h"
#include "template_extract/template_rules.h"

namespace velmora {

pyparse::Module template_source_parse_and_validate(std::string_view source,
                                                   std::string_view filename) {
  pyparse::Module module;
  std::string error;
  // The interpreter lock is held: a long parse can stop for a signal.
  if (!parse_source_timed(std::string(source), std::string(filename), module, error, pyparse::check_interrupt)) {
    raise_syntax_error_in_file(error, filename);
  }
  template_rules_check(module, source);
  return module;
}

}  // namespace velmora
