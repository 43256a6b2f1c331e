// The package v2 functions of the module: the three of the package section and
// `lower_template_package_v2_from_registered_template` of the handle section.
#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "engine/handles.h"
#include "module/sections.h"
#include "template_package_v2/package_compiler.h"
#include "template_package_v2/package_lowering.h"
#include "template_package_v2/package_snapshot.h"

namespace velmora {

using binding::Call;
using binding::Param;
using binding::PyRef;

namespace {

// Compiles and returns a snapshot without storing anything, so a shared engine borrow is enough.
// `line_number` defaults to 1.
const binding::Function kExtractTemplatePackageV2Snapshot{
    "extract_template_package_v2_snapshot",
    {engine_param("engine", binding::Borrow::Shared), Param::text("source"), Param::optional_text("filename"),
     Param::u32("line_number", 1)},
    [](Call& call) -> PyRef {
      const EngineState& engine = call.get<EngineState>(0);
      // This check is needed here because `compile_template_package_v2` checks only for a bundle,
      // not that the engine is open.
      require_open(engine);
      CompiledTemplatePackage compiled =
          compile_template_package_v2(engine, call.text(1), call.optional_text(2), call.u32(3));
      return package_snapshot_dict(compiled.package);
    }};

// Registration appends to the engine's store, so it takes the engine exclusively.
const binding::Function kRegisterTemplatePackageV2Source{
    "register_template_package_v2_source",
    {engine_param("engine", binding::Borrow::Exclusive), Param::text("source"),
     Param::optional_text("filename"), Param::u32("line_number", 1)},
    [](Call& call) -> PyRef {
      return register_template_package_v2_source(call.get_mut<EngineState>(0), call.text(1),
                                                 call.optional_text(2), call.u32(3));
    }};

// Snapshots the package of an already stored template; the handle's owner and index are checked
// before the package is read.
const binding::Function kTemplatePackageV2Snapshot{
    "template_package_v2_snapshot",
    {engine_param("engine", binding::Borrow::Shared), template_param()},
    [](Call& call) -> PyRef {
      return package_snapshot_dict(
          *registered_template_package(call.get<EngineState>(0), call.get<RowIdentity>(1)));
    }};

// Lowering reads only the stored package, so a shared borrow suffices.
const binding::Function kLowerTemplatePackageV2{
    "lower_template_package_v2_from_registered_template",
    {engine_param("engine", binding::Borrow::Shared), template_param()},
    [](Call& call) -> PyRef {
      return lower_template_package_v2(call.get<EngineState>(0), call.get<RowIdentity>(1));
    }};

}  // namespace

// The lowering function is added on its own, apart from the three package functions added below.
void add_lower_template_package_v2(PyObject* module) {
  binding::add_function<kLowerTemplatePackageV2>(module);
}

// Adds the compile-only snapshot, registration and stored-snapshot functions, in that order.
void register_template_package_v2_functions(PyObject* module) {
  binding::add_function<kExtractTemplatePackageV2Snapshot>(module);
  binding::add_function<kRegisterTemplatePackageV2Source>(module);
  binding::add_function<kTemplatePackageV2Snapshot>(module);
}

}  // namespace velmora
