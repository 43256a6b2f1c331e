// Compiling template sources with an engine's bundle, and the package
// templates of the engine's store: registration, and finding the package of a
// stored template.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "binding/py_ref.h"
#include "engine/engine_state.h"
#include "engine/handles.h"
#include "template_package_v2/package_build.h"

namespace velmora {

inline constexpr std::string_view kPackageDefaultFilename = "<velmora-native>";

// Checks in order: a registered bundle ("surface bundle has not been
// registered"), then parsing and validation (SyntaxError "{} in {}" naming
// `filename`, "<velmora-native>" when absent), then the package rules.
// Parses with the interpreter lock held; reads only the bundle's signature.
CompiledTemplatePackage compile_template_package_v2(const EngineState& engine, std::string_view source,
                                                    std::optional<std::string_view> filename,
                                                    std::uint32_t line_number);

// The body of `register_template_package_v2_source`: compiles and appends one
// template; returns its handle. A failure stores nothing.
binding::PyRef register_template_package_v2_source(EngineState& engine, std::string_view source,
                                                   std::optional<std::string_view> filename,
                                                   std::uint32_t line_number);

// The package of the template `handle` names. Checks in order: engine open,
// same owner, index in range (stale-handle errors), then that the template
// carries a package ("native template does not carry package-v2 rows").
std::shared_ptr<const TemplatePackage> registered_template_package(const EngineState& engine,
                                                                   const RowIdentity& handle);

}  // namespace velmora
