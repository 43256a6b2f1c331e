// The compiled package v2 of one template source: interning tables and the
// row tables that describe what the package compiler found. Plain data, no
// Python: the template store, the materialization plan and the materializer
// read it.
//
// Every id is the 0-based position of its entry in its table. Rows refer to
// texts by string id, to syntax-tree paths by ast-path id, to owner paths and
// dotted names by path id and to sets of names by binding-set id. Tables only
// grow while the package is compiled; a compiled package is never changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Flag names are fixed vocabulary texts with static storage (see
// package_vocabulary.h); a row keeps views of them, in the order written.
using FlagList = std::vector<std::string_view>;

struct BindingSetRow {
  std::uint64_t binding_set_id = 0;
  std::vector<std::uint64_t> names;  // string ids, ordered by name text, no name twice
};

// One per inventory record; locator i belongs to record i.
struct PackageLocatorRow {
  std::uint64_t locator_id = 0;
  std::uint64_t ast_path = 0;  // ast-path id
  std::uint64_t role_key = 0;
  std::uint64_t authored_summary = 0;
  std::uint64_t materialization_anchor = 0;
  std::optional<std::uint64_t> parent_locator_id;  // absent in every compiled row
};

// One per inventory record, in inventory order.
struct PackageRecordRow {
  std::uint64_t template_record_id = 0;
  std::uint64_t surface_key = 0;
  std::uint64_t locator_id = 0;  // equal to template_record_id
  std::uint64_t inventory_kind = 0;
  std::uint64_t owner_path = 0;  // path id: the inventory's code_owner
  std::uint64_t semantic_summary = 0;
  std::optional<std::uint64_t> resource_name;  // absent when the name is empty
};

// One lexical scope; the module scope is 0.
struct ScopeRow {
  std::uint64_t scope_id = 0;
  std::uint64_t scope_kind = 0;                  // "module", "function", "async_function", "class"
  std::uint64_t ast_path = 0;                    // the defining statement; "" for the module
  std::uint64_t owner_path = 0;                  // enclosing definition names as written, then its own
  std::uint64_t local_bindings = 0;              // binding-set id
  std::uint64_t arguments = 0;                   // binding-set id
  std::optional<std::uint64_t> parent_scope_id;  // absent only for the module scope
  std::optional<std::uint32_t> start_line;       // present in every compiled row
};

// One recognised marker site.
struct MarkerRow {
  std::uint64_t marker_id = 0;
  std::uint64_t marker_kind = 0;
  std::uint64_t source_name = 0;
  std::uint64_t ast_path = 0;
  std::optional<std::uint64_t> statement_path;  // ast-path id; present in every compiled row
  std::uint64_t owner_path = 0;                 // path id of the holding scope's owner path
  std::uint64_t scope_id = 0;
  std::uint64_t source_order = 0;  // equal to marker_id in every compiled package
  std::optional<std::uint64_t> resource_name;
  std::uint64_t operation_key = 0;  // same string id as source_name
  FlagList flags;
};

// One per velmora_pyimport(...) call.
struct PyimportMarkerRow {
  std::uint64_t pyimport_marker_id = 0;
  std::uint64_t marker_id = 0;
  std::optional<std::uint64_t> module_path;  // path id
  std::vector<std::uint64_t> names;          // string ids, as written
  std::optional<std::uint64_t> as_name;
  FlagList flags;
};

// One per local name a pyimport binds.
struct ManagedImportRow {
  std::uint64_t managed_import_id = 0;
  std::uint64_t marker_id = 0;
  std::uint64_t source_order = 0;
  std::uint64_t scope_id = 0;
  std::optional<std::uint64_t> module_path;  // path id
  std::uint64_t final_local_name = 0;
  std::optional<std::uint64_t> original_symbol;  // absent when the module itself is bound
  FlagList flags;
};

// One per velmora_comment(...) call with a string literal.
struct CommentMarkerRow {
  std::uint64_t comment_marker_id = 0;
  std::uint64_t marker_id = 0;
  std::uint64_t payload = 0;
  FlagList flags;
};

// One per velmora_ref use (value or sentinel form).
struct RefMarkerRow {
  std::uint64_t ref_marker_id = 0;
  std::uint64_t marker_id = 0;
  std::uint64_t ref_kind = 0;
  std::uint64_t context = 0;  // "load", "store" or "delete"
  std::optional<std::uint64_t> sentinel_attr;
  std::optional<std::uint64_t> literal_path;  // path id
  FlagList flags;
};

// One per `for` statement over velmora_for(...).
struct UnrollMarkerRow {
  std::uint64_t unroll_marker_id = 0;
  std::uint64_t marker_id = 0;
  std::uint64_t statement_path = 0;  // ast-path ids from here to orelse_path
  std::uint64_t target_ast_path = 0;
  std::uint64_t iter_ast_path = 0;
  std::uint64_t domain_ast_path = 0;  // "" when the call has no single domain argument
  std::uint64_t body_path = 0;
  std::optional<std::uint64_t> orelse_path;
  std::uint64_t target_bindings = 0;  // binding-set id
  std::uint64_t domain_shape = 0;
  FlagList flags;
};

// The ids of a table of distinct texts by content: an open-addressing index
// over the table itself, so the texts are stored once and a probe allocates
// nothing. The table is passed to every call (the index keeps no pointer to it).
class TextLookup {
 public:
  struct Probe {
    std::size_t hash = 0;
    std::optional<std::uint64_t> id;  // absent when the text is not in the table
  };
  Probe find(const std::vector<std::string_view>& table, std::string_view text) const;
  // Records entry `id`, the text just appended to the table with `hash`.
  void add(std::size_t hash, std::uint64_t id);
  std::size_t size() const { return hashes_.size(); }

 private:
  void grow();
  std::vector<std::size_t> hashes_;   // by id
  std::vector<std::uint64_t> slots_;  // 0 when empty, else id + 1; a power of two long
};

// Lists of texts in element order, a prefix first; compares owned and viewed lists.
struct TextListLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// Owns the bytes of a package's texts in a few large blocks. The views it
// hands out stay valid while it lives, also when it is moved.
class TextArena {
 public:
  std::string_view store(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

struct TemplatePackage {
  TemplatePackage() = default;
  TemplatePackage(TemplatePackage&&) = default;
  TemplatePackage& operator=(TemplatePackage&&) = default;
  // The tables view the package's own arena: a copy would view the original's.
  TemplatePackage(const TemplatePackage&) = delete;
  TemplatePackage& operator=(const TemplatePackage&) = delete;

  // The header texts, kept apart from `string_table`: interning merges equal
  // texts, so a bundle signature equal to the key or to the summary would leave
  // fewer than three leading entries there.
  std::string surface_bundle_signature;
  std::string template_key;
  std::string source_summary;

  // Every text of the tables below, stored once.
  TextArena texts;
  std::vector<std::string_view> string_table;             // no two entries equal
  std::vector<std::vector<std::string_view>> path_table;  // owner paths and dotted names
  std::vector<std::string_view> ast_path_table;           // "" is the module root
  std::vector<BindingSetRow> binding_sets;

  std::vector<PackageLocatorRow> locators;
  std::vector<PackageRecordRow> records;
  std::vector<ScopeRow> scopes;
  std::vector<MarkerRow> markers;
  std::vector<PyimportMarkerRow> pyimport_markers;
  std::vector<ManagedImportRow> managed_imports;
  std::vector<CommentMarkerRow> comment_markers;
  std::vector<RefMarkerRow> ref_markers;
  std::vector<UnrollMarkerRow> unroll_markers;

  // Value to id, exactly the entries of their tables. Ids follow first use, so
  // these lookups decide no order: texts are hashed, lists kept ordered.
  TextLookup string_lookup;
  std::map<std::vector<std::string_view>, std::uint64_t, TextListLess> path_lookup;
  TextLookup ast_path_lookup;
  std::map<std::vector<std::string_view>, std::uint64_t, TextListLess> binding_set_lookup;  // sorted names

  std::string_view string_at(std::uint64_t id) const { return string_table.at(id); }
  std::string_view ast_path_at(std::uint64_t id) const { return ast_path_table.at(id); }
  const std::vector<std::string_view>& path_at(std::uint64_t id) const { return path_table.at(id); }
};

// The texts of `ids`, in the given order (views of the table entries).
std::vector<std::string_view> string_ids_to_strs(const TemplatePackage& package,
                                                 std::span<const std::uint64_t> ids);

// The names of a binding set, in set (byte) order (views of the table entries).
std::vector<std::string_view> binding_set_strs(const TemplatePackage& package, std::uint64_t binding_set_id);

// Owned copies of the names of a binding set.
std::set<std::string, std::less<>> package_binding_set_names(const TemplatePackage& package,
                                                             std::uint64_t binding_set_id);

// The scope row whose statement path encloses `ast_path` most closely: its path
// is empty, equal to `ast_path`, or followed by "/" a prefix of it. None only
// for a package without scope rows.
std::optional<std::uint64_t> package_find_enclosing_scope(const TemplatePackage& package,
                                                          std::string_view ast_path);

// Number of non-empty pieces between "/" separators.
std::size_t ast_path_depth(std::string_view ast_path);

// Whether the statement at `scope_path` holds `ast_path` (the empty path holds all).
bool ast_path_encloses(std::string_view scope_path, std::string_view ast_path);

// The entry of `scopes` whose path (`path_of(entry)`) encloses `ast_path` with
// the most segments, the later one on equal depth; null when none encloses it.
template <class Scopes, class PathOf>
const typename Scopes::value_type* innermost_enclosing(const Scopes& scopes, std::string_view ast_path,
                                                       PathOf path_of) {
  const typename Scopes::value_type* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& scope : scopes) {
    std::string_view scope_path = path_of(scope);
    if (!ast_path_encloses(scope_path, ast_path)) continue;
    const std::size_t depth = ast_path_depth(scope_path);
    if (!best || depth >= best_depth) {
      best = &scope;
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace velmora
