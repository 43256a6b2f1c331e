/*
 * Exposes two module functions: one stores an engine's single surface bundle, the other returns
 * its snapshot dict. Registration borrows the engine exclusively, parses the dict and builds the
 * snapshot before checking for an existing bundle, so a parse failure or a second registration
 * leaves the engine unchanged. The snapshot function borrows the engine shared and fails through
 * registered_surface_bundle when nothing is registered.
 */
#include "binding/binding.h"
#include "engine/engine_handle.h"
#include "surface_registry/surface_registry.h"

namespace velmora {

using namespace binding;

namespace {

const Function kRegisterSurfaceBundle{
    "register_surface_bundle",
    {engine_param("engine", Borrow::Exclusive), Param::dict("bundle")},
    [](Call& call) -> PyRef {
      EngineState& engine = call.get_mut<EngineState>(0);
      require_open(engine);
      SurfaceBundle bundle = parse_surface_bundle(call.object(1));
      // Built from the parsed bundle before it is moved into the engine; this dict is also the
      // return value.
      PyRef snapshot = surface_bundle_to_dict(bundle);
      // A second registration is refused even if it is identical; the first bundle stays in place.
      if (engine.surface_bundle) throw SchemaError("surface bundle is already registered");
      engine.surface_bundle = std::move(bundle);
      return snapshot;
    }};

const Function kSurfaceBundleSnapshot{
    "surface_bundle_snapshot", {engine_param("engine", Borrow::Shared)}, [](Call& call) -> PyRef {
      const EngineState& engine = call.get<EngineState>(0);
      require_open(engine);
      return surface_bundle_to_dict(registered_surface_bundle(engine));
    }};

}  // namespace

const SurfaceBundle& registered_surface_bundle(const EngineState& engine) {
  if (!engine.surface_bundle) throw SchemaError("surface bundle has not been registered");
  return *engine.surface_bundle;
}

void register_surface_bundle_section(PyObject* module) {
  add_function<kRegisterSurfaceBundle>(module);
  add_function<kSurfaceBundleSnapshot>(module);
}

}  // namespace velmora
