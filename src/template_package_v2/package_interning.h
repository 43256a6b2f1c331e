// Filling a package: interning texts, syntax-tree paths, owner paths and
// binding sets (ids in order of first use, nothing twice), appending marker,
// ref and managed-import rows, and finding the marker row of a call.
//
// Ids are handed out on first intern, so the order in which a writer interns
// the values of a row decides the tables; each writer documents its order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "template_package_v2/scope_table.h"
#include "template_package_v2/template_package.h"

namespace velmora {

std::uint64_t intern_string(TemplatePackage& package, std::string_view text);
std::uint64_t intern_ast_path(TemplatePackage& package, std::string_view path);
// Interns the segments as strings, first to last, when the path is new.
std::uint64_t intern_path(TemplatePackage& package, std::span<const std::string_view> segments);
std::uint64_t intern_path(TemplatePackage& package, std::span<const std::string> segments);
// Duplicates and any order allowed; the set is stored sorted, its names
// interned in sorted order when it is new.
std::uint64_t intern_binding_set(TemplatePackage& package, std::span<const std::string_view> names);

// Interns kind, source name (also the operation key), the scope's owner path,
// the path, the statement path and a non-empty resource name, in that order;
// appends the row with `source_order` and returns its marker id.
std::uint64_t append_marker(TemplatePackage& package, std::uint64_t source_order,
                            std::string_view marker_kind, std::string_view source_name,
                            std::string_view ast_path, std::string_view statement_path,
                            const ScopeInfo& scope, std::string_view resource_name, FlagList flags);

// Interns kind, context, a non-empty sentinel attribute and the literal path,
// in that order; returns the ref marker id.
std::uint64_t append_ref_marker(TemplatePackage& package, std::uint64_t marker_id, std::string_view ref_kind,
                                std::string_view context, std::string_view sentinel_attr,
                                std::optional<std::span<const std::string_view>> literal_path,
                                FlagList flags);

// Interns the module path, the final local name and the original symbol, in
// that order; returns the managed import id.
std::uint64_t append_managed_import(TemplatePackage& package, std::uint64_t marker_id,
                                    std::uint64_t source_order, std::uint64_t scope_id,
                                    std::optional<std::span<const std::string_view>> module_path,
                                    std::string_view final_local_name,
                                    std::optional<std::string_view> original_symbol, FlagList flags);

// Finds marker rows by source name and path: the lowest marker id whose row
// has both. Built over the rows present at construction; the ref and unroll
// scans, which add no marker rows, look up every call they meet through it.
class MarkerRowIndex {
 public:
  explicit MarkerRowIndex(const TemplatePackage& package);
  // SchemaError "native package marker row is missing for {} at {}" when no row matches.
  std::uint64_t find_marker_id(std::string_view source_name, std::string_view ast_path) const;

 private:
  struct Entry {
    std::uint64_t source_name;  // string id
    std::uint64_t ast_path;     // ast-path id
    std::uint64_t marker_id;
  };
  const TemplatePackage& package_;
  std::vector<Entry> rows_;  // by (source name, path), then marker id
};

}  // namespace velmora
