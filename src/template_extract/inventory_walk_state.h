// State shared by the statement, expression and parameter walks of one
// extraction. The AST path and the owner path are kept in one buffer each and
// grown and shrunk as the walk descends and returns, so visiting a node costs
// no allocation; a record copies them when it is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "template_extract/decimal_text.h"
#include "template_extract/inventory_record.h"
#include "template_extract/extraction_context.h"

namespace velmora {

struct InventoryWalk {
  const ExtractionContext& context;
  std::vector<InventoryRecord>& records;
  std::string path;  // AST path of the node being visited
  OwnerPath owner;   // owner path in force

  std::uint64_t line_of(std::uint32_t offset) const {
    return source_line_index_line_of(context.line_index, offset);
  }
  OwnerPath owner_copy() const { return owner; }
  // An identifier demand for `name` at the path and owner in force.
  void append_demand(std::string_view name, std::uint64_t line) {
    records.push_back(identifier_demand_record_new(path, name, line, owner_copy()));
  }
};

// Appends one segment to the walk's path for the lifetime of the scope.
class PathSegment {
 public:
  PathSegment(std::string& path, std::string_view field) : path_(path), mark_(path.size()) {
    path_.append(field);
  }
  // "{field}[{index}]"
  PathSegment(std::string& path, std::string_view field, std::size_t index)
      : path_(path), mark_(path.size()) {
    path_.append(field);
    append_index(path_, index);
  }
  ~PathSegment() { path_.resize(mark_); }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;

  static void append_index(std::string& path, std::size_t index) {
    path.push_back('[');
    append_decimal(path, index);
    path.push_back(']');
  }

 private:
  std::string& path_;
  std::size_t mark_;
};

// Extends the walk's owner path by a def or class name for the lifetime of the scope.
class OwnerScope {
 public:
  OwnerScope(OwnerPath& owner, std::string_view name) : owner_(owner) {
    owner_.push_back(owner_path_entry(name));
  }
  ~OwnerScope() { owner_.pop_back(); }
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

 private:
  OwnerPath& owner_;
};

}  // namespace velmora
