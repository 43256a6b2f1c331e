// AST paths: the texts that address one node of a module's syntax tree
// ("body[2]/orelse[0]/value/args[1]"), and how a statement path descends
// through the suites of compound statements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

// One piece of a path: a field name (may be empty) and an optional index.
// The name views the path text.
struct AstPathSegment {
  std::string_view name;
  std::optional<std::uint64_t> index;
};

using AstPath = std::vector<AstPathSegment>;
using PathSpan = std::span<const AstPathSegment>;

// "" and "." are the module root (no segments); otherwise the text split at
// every "/", empty pieces kept. Throws SchemaError for a malformed piece.
AstPath parse_ast_path(std::string_view text);
AstPathSegment parse_ast_path_segment(std::string_view piece);

// The segment's index, or SchemaError "{name} path segment requires an index".
std::uint64_t require_segment_index(const AstPathSegment& segment);

// "body", "orelse", "handlers", "cases" or "finalbody".
bool is_suite_field_name(std::string_view name);

// Python `ast` class names.
const char* statement_kind_name(const pyparse::Stmt* statement);
const char* expression_kind_name(const pyparse::Expr* expression);

// Whether the finally block of a try (or try*) must keep a statement. A try
// needs handlers or a finally block: without handlers, an emptied finally
// block would leave a try with neither. With handlers it may be left empty,
// which is a try without a finally clause.
inline bool finally_block_required(const pyparse::TryStmt& block) { return block.handlers.empty(); }

// A suite that a path enters at its first segment: the statement list, and
// which segment carries the statement index (0: the same one, for body,
// orelse and finalbody; 1: the next one, for handlers[i]/body and cases[i]/body).
// `required` is false for orelse lists and for a finally block that
// finally_block_required() lets go: they may be left empty, every other suite
// must keep at least one statement.
struct SuiteSelection {
  pyparse::Seq<pyparse::Stmt*>* suite = nullptr;
  std::size_t index_segment = 0;
  bool required = true;
};

// None when the statement's kind has no suite of the segment's name; throws
// SchemaError for a bad handler or case step. `segments` must not be empty.
std::optional<SuiteSelection> select_statement_suite(pyparse::Stmt* statement, PathSpan segments);

// The statement selected inside a suite, where it sits, and the segments after
// its index segment.
struct SuiteStep {
  pyparse::Stmt* statement = nullptr;
  pyparse::Seq<pyparse::Stmt*>* suite = nullptr;
  std::uint32_t position = 0;
  bool required = true;
  PathSpan rest;
};

// select_statement_suite, then the statement at the index segment's index
// ("{} path segment requires an index", "statement index is out of range").
std::optional<SuiteStep> step_into_suite(pyparse::Stmt* statement, PathSpan segments);

}  // namespace velmora
