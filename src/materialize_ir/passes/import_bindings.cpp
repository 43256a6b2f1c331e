/*
 * Turns each alias of an Import or ImportFrom statement into an ImportBinding whose keys join the
 * module path, the imported name and the bound name.
 */
#include "materialize_ir/passes/import_bindings.h"

#include <optional>

namespace velmora {

using namespace pyparse;

namespace {

// The module path, the imported name (from-imports) and the bound name.
std::string import_binding(std::string_view module, std::optional<std::string_view> imported, std::string_view bound) {
  std::string key(module);
  // NUL separates the parts, and the "i" or "f" prefix keeps an `import` key from ever equalling a
  // from-import's: ("a.b", none, "a") gives "ia.b\0a".
  key += '\0';
  if (imported) key.append(*imported).push_back('\0');
  key += bound;
  return imported ? "f" + key : "i" + key;
}

}  // namespace

void add_import_bindings(const Stmt* statement, std::vector<ImportBinding>& bindings) {
  if (statement->kind == StmtKind::Import) {
    for (const Alias* alias : as<ImportStmt>(statement)->names) {
      if (alias->asname) {
        std::string key = import_binding(alias->name, std::nullopt, *alias->asname);
        bindings.push_back(ImportBinding{*alias->asname, key, key});
        continue;
      }
      // With no dot, find gives npos and substr keeps the whole name. `import a.b` and `import a`
      // thus share the target "ia\0a".
      std::string_view package = alias->name.substr(0, alias->name.find('.'));
      bindings.push_back(ImportBinding{package, import_binding(alias->name, std::nullopt, package),
                                       import_binding(package, std::nullopt, package)});
    }
    return;
  }
  const auto* import = as<ImportFromStmt>(statement);
  // A relative import gets empty keys.
  bool relative = !import->module || import->level.value_or(0) != 0;
  for (const Alias* alias : import->names) {
    std::string_view name = alias->asname ? *alias->asname : alias->name;
    std::string key = relative ? std::string() : import_binding(*import->module, alias->name, name);
    bindings.push_back(ImportBinding{name, key, key});
  }
}

}  // namespace velmora
