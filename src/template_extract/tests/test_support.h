// Helpers shared by the template-extraction tests: parse a source and render
// records compactly so expectations read as one line per record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "pyparse/parser.h"
#include "template_extract/inventory_extract.h"
#include "template_extract/template_rules.h"

namespace velmora::testing {

inline pyparse::Module parse(std::string_view source) {
  pyparse::Module module;
  std::string error;
  if (!pyparse::parse_python_module(source, "<test>", module, error)) {
    ADD_FAILURE() << "parse failed: " << error << "\n" << source;
  }
  return module;
}

// "kind name @path L<line> [owner]" with the owner joined by "/".
inline std::string render(const InventoryRecord& r) {
  std::string owner;
  for (std::size_t i = 0; i < r.code_owner.size(); ++i) {
    if (i) owner += '/';
    owner += r.code_owner[i];
  }
  std::string_view summary = r.authored_summary;
  std::string_view line = summary.substr(summary.rfind(' ') + 1);
  return r.inventory_kind + " " + r.resource_name + " @" + r.ast_path + " L" + std::string(line) +
         " [" + owner + "]";
}

// Records of the walk only, whole-template productions dropped.
inline std::vector<std::string> walk_records(std::string_view source, std::uint32_t line_number = 1) {
  pyparse::Module module = parse(source);
  std::vector<std::string> out;
  for (const auto& r : inventory_extract(source, module, line_number)) {
    if (r.inventory_kind == "production.block" || r.inventory_kind == "production.expression" ||
        r.inventory_kind == "production.funcargs") {
      continue;  // whole-template productions: never made by the walk
    }
    out.push_back(render(r));
  }
  return out;
}

inline std::vector<std::string> all_records(std::string_view source, std::uint32_t line_number = 1) {
  pyparse::Module module = parse(source);
  std::vector<std::string> out;
  for (const auto& r : inventory_extract(source, module, line_number)) out.push_back(render(r));
  return out;
}

// The SchemaError message of extracting `source`, or "" when it passes.
inline std::string extract_error(std::string_view source) {
  pyparse::Module module = parse(source);
  try {
    inventory_extract(source, module, 1);
  } catch (const SchemaError& e) {
    return e.message();
  }
  return "";
}

// The SchemaError message of the template rules, or "" when they pass.
inline std::string rules_error(std::string_view source) {
  pyparse::Module module = parse(source);
  try {
    template_rules_check(module, source);
  } catch (const SchemaError& e) {
    return e.message();
  }
  return "";
}

}  // namespace velmora::testing
