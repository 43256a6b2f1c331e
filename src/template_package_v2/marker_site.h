// Where a marker stands, as every marker recorder receives it, and the one way
// a recorder appends its row.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "template_package_v2/marker_collector.h"
#include "template_package_v2/package_interning.h"
#include "template_package_v2/scope_table.h"

namespace velmora {

struct MarkerSite {
  std::string_view path;            // the site itself
  std::string_view statement_path;  // the innermost statement holding it
  const ScopeInfo& scope;           // the innermost scope holding `path`
  TemplatePackage& package;
  MarkerCollector& collector;

  // A site whose path is its statement's path is a statement marker.
  bool is_statement_site() const { return path == statement_path; }

  // Appends the marker row with the collector's next source order, raises
  // that counter and returns the new marker id.
  std::uint64_t record(std::string_view marker_kind, std::string_view source_name,
                       std::string_view resource_name, FlagList flags) const {
    const std::uint64_t id = append_marker(package, collector.next_source_order, marker_kind, source_name,
                                           path, statement_path, scope, resource_name, std::move(flags));
    ++collector.next_source_order;
    return id;
  }
};

}  // namespace velmora
