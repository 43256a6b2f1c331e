// What an import statement binds, as comparable keys: managed imports and the
// template's own imports are told apart, and equal ones merged, by these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

// One binding of an import statement. `written` is the binding as the
// statement spells it: two imports of equal bindings are one import.
// `target` is the name with what it is bound to: `import a.b` binds `a` to
// the package `a`, as `import a` does, so the two never collide; yet neither
// is the other (only the first imports `a.b`), and both stay. A relative
// from-import's keys are empty: it never equals a managed import.
struct ImportBinding {
  std::string_view name;
  std::string written;
  std::string target;
};

// Appends the bindings of an Import or ImportFrom statement, in alias order.
void add_import_bindings(const pyparse::Stmt* statement, std::vector<ImportBinding>& bindings);

inline bool is_import(const pyparse::Stmt* statement) {
  return statement->kind == pyparse::StmtKind::Import || statement->kind == pyparse::StmtKind::ImportFrom;
}

}  // namespace velmora
