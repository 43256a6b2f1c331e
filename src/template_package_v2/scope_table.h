// The lexical scopes of a template source: the module and every def, async def
// and class statement the scope walk reaches, with their parameters and the
// names bound in them. The marker scans look up the innermost scope of each
// site; the compiler interns the scopes into scope rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// One collected scope. The name lists view the syntax tree's arena (or static
// texts), so the scope list must not outlive the tree it was collected from.
struct ScopeInfo {
  std::optional<std::uint64_t> parent_scope_id;  // absent for the module scope
  std::string_view scope_kind;                   // "module", "function", "async_function", "class"
  std::string ast_path;                          // the defining statement; "" for the module
  std::vector<std::string_view> owner_path;      // enclosing names as written, then its own
  std::vector<std::string_view> local_bindings;  // sorted (byte order), no duplicates
  std::vector<std::string_view> arguments;       // sorted, no duplicates; empty for module and class
  std::optional<std::uint32_t> start_line;
  std::uint64_t scope_id = 0;  // position in the scope list
};

// Names gathered by the binding walks; sorted and deduplicated when read back.
using NameCollection = std::vector<std::string_view>;

// The scope list of a module: the module scope (start line `line_number`) and
// the definitions below it in pre-order. Throws SchemaError "template source
// nests too deeply to walk" when the thread's stack runs low.
std::vector<ScopeInfo> collect_module_scopes(const pyparse::Seq<pyparse::Stmt*>& statements,
                                             const SourceLineIndex& line_index, std::uint32_t line_number);

// Parameter names of a definition, sorted, no duplicates.
std::vector<std::string_view> collect_parameter_names(const pyparse::Arguments* arguments);

// `seed` and every name the statements bind, sorted, no duplicates.
std::vector<std::string_view> collect_local_bindings(const pyparse::Seq<pyparse::Stmt*>& statements,
                                                     NameCollection seed);

void collect_statement_bindings(const pyparse::Stmt& statement, NameCollection& names);
void collect_expression_bindings(const pyparse::Expr& expression, NameCollection& names);
// Names a target binds: names, the elements of tuples and lists, starred values.
void collect_target_names(const pyparse::Expr& target, NameCollection& names);

// The name an import alias binds: its as name; else the text up to the first
// "." (plain import) or the name itself (from-import, "*" for a star import).
std::string_view import_alias_bound_name(const pyparse::Alias& alias, bool from_import);

// Sorts and deduplicates a collection in place (byte order).
void sort_unique_names(NameCollection& names);

// The innermost scope holding `ast_path`: the matching scope (empty path, equal
// path, or path followed by "/" a prefix of it) of greatest depth, the later
// one on equal depth. The module scope matches every path.
const ScopeInfo& find_innermost_scope(const std::vector<ScopeInfo>& scopes, std::string_view ast_path);

}  // namespace velmora
