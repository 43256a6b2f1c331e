#include "template_package_v2/package_compiler.h"

#include <utility>

#include "binding/errors.h"
#include "surface_registry/surface_registry.h"
#include "template_extract/template_source_parse.h"

namespace velmora {

CompiledTemplatePackage compile_template_package_v2(const EngineState& engine, std::string_view source,
                                                    std::optional<std::string_view> filename,
                                                    std::uint32_t line_number) {
  const SurfaceBundle& bundle = registered_surface_bundle(engine);
  CompiledTemplatePackage compiled;
  compiled.module = template_source_parse_and_validate(source, filename.value_or(kPackageDefaultFilename));
  compiled.package = build_template_package(source, compiled.module, line_number, bundle.bundle_signature);
  return compiled;
}

NativeTemplate package_template(CompiledTemplatePackage compiled, std::uint64_t locator_base) {
  auto package = std::make_shared<const TemplatePackage>(std::move(compiled.package));
  const TemplatePackage& p = *package;
  NativeTemplate stored;
  stored.template_key = p.template_key;
  stored.source_summary = p.source_summary;
  stored.locators.reserve(p.locators.size());
  for (const PackageLocatorRow& row : p.locators) {
    TemplateLocator& locator = stored.locators.emplace_back();
    locator.parent_locator_id = row.parent_locator_id;
    locator.ast_path = p.ast_path_at(row.ast_path);
    locator.authored_summary = p.string_at(row.authored_summary);
    locator.materialization_anchor = p.string_at(row.materialization_anchor);
    locator.role_key = p.string_at(row.role_key);
  }
  stored.records.reserve(p.records.size());
  for (const PackageRecordRow& row : p.records) {
    TemplateRecord& record = stored.records.emplace_back();
    record.code_owner = p.path_at(row.owner_path);
    record.inventory_kind = p.string_at(row.inventory_kind);
    if (row.resource_name) record.resource_name = p.string_at(*row.resource_name);
    record.semantic_summary = p.string_at(row.semantic_summary);
    record.surface_key = p.string_at(row.surface_key);
    record.locator_id = row.locator_id;
  }
  stored.package_v2 = std::move(package);
  stored.parser_ir = std::make_shared<const pyparse::Module>(std::move(compiled.module));
  stored.locator_base = locator_base;
  return stored;
}

binding::PyRef register_template_package_v2_source(EngineState& engine, std::string_view source,
                                                   std::optional<std::string_view> filename,
                                                   std::uint32_t line_number) {
  require_open(engine);
  NativeTemplate stored =
      package_template(compile_template_package_v2(engine, source, filename, line_number),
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
  if (!stored.package_v2) throw SchemaError("native template does not carry package-v2 rows");
  return stored.package_v2;
}

}  // namespace velmora
