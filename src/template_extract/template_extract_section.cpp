// The template-extraction section of the module: extract_template_snapshot and
// compile_validate_source.
#include <string>

#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "module/sections.h"
#include "template_extract/compile_validate_source.h"
#include "template_extract/structural_inventory_snapshot.h"

namespace velmora {

using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// The filename passed on when the Python caller gives None or leaves `filename` out.
constexpr const char* kExtractDefaultFilename = "<velmora-native>";

// The engine is borrowed shared, so extraction only reads it, and `line_number` defaults to 1 when
// omitted; the argument positions 0 to 3 used below follow this parameter list.
const binding::Function kExtractTemplateSnapshot{
    "extract_template_snapshot",
    {engine_param("engine", binding::Borrow::Shared), Param::text("source"),
     Param::optional_text("filename"), Param::u32("line_number", 1)},
    [](Call& call) -> PyRef {
      return extract_template_snapshot(call.get<EngineState>(0), call.text(1),
                                       call.optional_text(2).value_or(kExtractDefaultFilename),
                                       call.u32(3));
    }};

const binding::Function kCompileValidateSource{
    "compile_validate_source", {Param::text("source"), Param::optional_text("filename")},
    [](Call& call) -> PyRef {
      // `compile_validate_source` reports a bad source only by throwing, so when it returns, the
      // Python call yields None.
      compile_validate_source(call.text(0),
                              call.optional_text(1).value_or(kCompileValidateDefaultFilename));
      return binding::py_none();
    }};

}  // namespace

// Adds both functions of this section to `module`, extraction first.
void register_template_extract_functions(PyObject* module) {
  binding::add_function<kExtractTemplateSnapshot>(module);
  binding::add_function<kCompileValidateSource>(module);
}

}  // namespace velmora
