// Helpers shared by the package compiler tests: parse a source, run the scans
// on it, and render rows compactly so expectations read as one line per row.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "template_extract/tests/test_support.h"
#include "template_package_v2/identifier_markers.h"
#include "template_package_v2/marker_collector.h"
#include "template_package_v2/marker_scan.h"
#include "template_package_v2/package_build.h"
#include "template_package_v2/ref_scan.h"
#include "template_package_v2/scope_table.h"
#include "template_package_v2/template_package.h"
#include "template_package_v2/unroll_markers.h"

namespace velmora::testing {

// A named source and the rows expected of it, one rendered row a line.
struct SourceCase {
  const char* name;
  const char* source;
  std::vector<std::string> rows;
};

inline std::string join(const std::vector<std::string_view>& texts, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

inline std::vector<std::string_view> path_texts(const TemplatePackage& p, std::uint64_t path_id) {
  return p.path_at(path_id);
}

// Package texts as strings, for building expectations with +.
inline std::string text(const TemplatePackage& p, std::uint64_t string_id) {
  return std::string(p.string_at(string_id));
}
inline std::string ast_path(const TemplatePackage& p, std::uint64_t ast_path_id) {
  return std::string(p.ast_path_at(ast_path_id));
}

// "kind name @path S=statement scope owner res [flags]"
inline std::string render_marker(const TemplatePackage& p, const MarkerRow& m) {
  std::string out = text(p, m.marker_kind) + " " + text(p, m.source_name) + " @" + ast_path(p, m.ast_path) +
                    " S=" + ast_path(p, m.statement_path.value()) + " scope=" + std::to_string(m.scope_id) +
                    " owner=" + join(path_texts(p, m.owner_path), "/");
  if (m.resource_name) out += " res=" + text(p, *m.resource_name);
  return out + " [" + join(m.flags) + "]";
}

// "#marker_id kind context sentinel=x literal=a.b [flags]"
inline std::string render_ref(const TemplatePackage& p, const RefMarkerRow& r) {
  std::string out = "#" + std::to_string(r.marker_id) + " " + text(p, r.ref_kind) + " " + text(p, r.context);
  if (r.sentinel_attr) out += " sentinel=" + text(p, *r.sentinel_attr);
  if (r.literal_path) out += " literal=" + join(path_texts(p, *r.literal_path), ".");
  return out + " [" + join(r.flags) + "]";
}

// "#marker_id stmt target iter domain=.. body orelse=.. bind=a,b shape=.. [flags]"
inline std::string render_unroll(const TemplatePackage& p, const UnrollMarkerRow& u) {
  std::string out = "#" + std::to_string(u.marker_id) + " " + ast_path(p, u.statement_path) + " " +
                    ast_path(p, u.target_ast_path) + " " + ast_path(p, u.iter_ast_path) +
                    " domain=" + ast_path(p, u.domain_ast_path) + " " + ast_path(p, u.body_path);
  if (u.orelse_path) out += " orelse=" + ast_path(p, *u.orelse_path);
  out += " bind=" + join(binding_set_strs(p, u.target_bindings)) + " shape=" + text(p, u.domain_shape);
  return out + " [" + join(u.flags) + "]";
}

// The marker scan alone (no inventory rules), over a parsed source.
struct Scanned {
  pyparse::Module module;
  std::vector<ScopeInfo> scopes;
  TemplatePackage package;
  MarkerCollector collector;

  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (const MarkerRow& m : package.markers) out.push_back(render_marker(package, m));
    return out;
  }
  std::vector<std::string> refs() const {
    std::vector<std::string> out;
    for (const RefMarkerRow& r : package.ref_markers) out.push_back(render_ref(package, r));
    return out;
  }
  std::vector<std::string> unrolls() const {
    std::vector<std::string> out;
    for (const UnrollMarkerRow& u : package.unroll_markers) out.push_back(render_unroll(package, u));
    return out;
  }
};

inline std::unique_ptr<Scanned> scan_markers(std::string_view source) {
  auto s = std::make_unique<Scanned>();
  s->module = parse(source);
  s->scopes = collect_module_scopes(s->module.body, source_line_index_build(source), 1);
  scan_module_markers(s->module.body, s->scopes, s->package, s->collector);
  return s;
}

// The marker scan, then the ref and unroll scan.
inline std::unique_ptr<Scanned> scan_all(std::string_view source) {
  auto s = scan_markers(source);
  scan_module_refs(s->module.body, s->package);
  return s;
}

// The SchemaError message of `run`, or "" when it passes.
template <class Run>
std::string schema_error_of(Run&& run) {
  try {
    run();
  } catch (const SchemaError& e) {
    return e.message();
  }
  return "";
}

}  // namespace velmora::testing
