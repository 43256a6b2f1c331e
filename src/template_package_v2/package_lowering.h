// Handing a registered package to the toolkit's Python builder: the class
// LowerTemplatePackageV2 of "velmora.lower_engine.package_v2", constructed
// from the header and fed the rows of eight tables, one keyword call per row.
#pragma once

#include "binding/py_ref.h"
#include "engine/engine_state.h"
#include "engine/handles.h"

namespace velmora {

inline constexpr const char* kBuilderModule = "velmora.lower_engine.package_v2";
inline constexpr const char* kBuilderClass = "LowerTemplatePackageV2";

// The body of `lower_template_package_v2_from_registered_template`, run under
// a shared borrow of the engine: checks the handle, imports the builder
// module, then builds and fills the builder, which it returns. What the
// import, the class or a builder method raises reaches the caller unchanged.
// Holds the package itself, never a pointer into the engine's rows, while
// builder code runs.
binding::PyRef lower_template_package_v2(const EngineState& engine, const RowIdentity& template_handle);

}  // namespace velmora
