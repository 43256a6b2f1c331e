/*
 * Compiles a template source into a package and registers it in an engine's store, or fetches the
 * package of a stored template. Compilation parses, indexes lines and builds the package without
 * touching the store. Registration therefore stores only a fully built template, and it takes the
 * handle before the push.
 */
#include "template_package_v2/package_compiler.h"

#include <utility>

#include "binding/errors.h"
#include "surface_registry/surface_registry.h"
#include "template_extract/template_source_parse.h"

namespace velmora {

CompiledTemplatePackage compile_template_package_v2(const EngineState& engine, std::string_view source,
                                                    std::optional<std::string_view> filename,
                                                    std::uint32_t line_number) {
  // The bundle is looked up before parsing, so a missing bundle is reported before any syntax
  // error.
  const SurfaceBundle& bundle = registered_surface_bundle(engine);
  CompiledTemplatePackage compiled;
  // `filename` only names the source in errors; an absent one becomes `kPackageDefaultFilename`.
  compiled.module = template_source_parse_and_validate(source, filename.value_or(kPackageDefaultFilename));
  compiled.lines = source_line_index_build(source);
  compiled.package =
      build_template_package(source, compiled.module, compiled.lines, line_number, bundle.bundle_signature);
  return compiled;
}

binding::PyRef register_template_package_v2_source(EngineState& engine, std::string_view source,
                                                   std::optional<std::string_view> filename,
                                                   std::uint32_t line_number) {
  require_open(engine);
  // The locator base is read from the store before the new template is appended to it.
  NativeTemplate stored = package_template(compile_template_package_v2(engine, source, filename, line_number),
                                           template_store_next_locator_base(engine.templates));
  // The handle first: once the template is stored, nothing may fail.
  const std::uint64_t index = engine.templates.size();
  binding::PyRef handle = new_template_handle(engine.owner_id, index, 0);
  engine.templates.push_back(std::move(stored));
  return handle;
}

std::shared_ptr<const TemplatePackage> registered_template_package(const EngineState& engine,
                                                                   const RowIdentity& handle) {
  require_open(engine);
  require_same_owner(engine, handle.owner_id);
  const NativeTemplate& stored = resolve_template_row(engine, handle.index);
  // Templates stored without a package are rejected here rather than returning a null pointer.
  if (!stored.package_v2) throw SchemaError("native template does not carry package-v2 rows");
  return stored.package_v2;
}

}  // namespace velmora
