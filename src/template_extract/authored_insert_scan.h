// Finds the first call of the bare name "velmora_insert" in a module: such calls
// are written by the toolkit into the source it emits and never by authors.
// This walk has an order of its own (a def's body before its decorators).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

struct AuthoredInsertScan {
  std::optional<pyparse::ByteRange> first_hit;  // set at most once
};

void authored_insert_scan_statement(AuthoredInsertScan& scan, const pyparse::Stmt& statement);
void authored_insert_scan_expression(AuthoredInsertScan& scan, const pyparse::Expr& expression);

// The first hit over the module's statements, or nothing.
std::optional<pyparse::ByteRange> authored_insert_first_hit(const pyparse::Module& module);

// False only when no identifier of `source` can read "velmora_insert": the text
// is pure ASCII and lacks those bytes. Non-ASCII text may spell the name with
// look-alike characters that identifier normalisation folds into it.
bool authored_insert_possible(std::string_view source);

// 1-based line of the first authored insert of `module` (parsed from `source`),
// or 0 when there is none.
std::uint64_t authored_insert_line(std::string_view source, const pyparse::Module& module);

}  // namespace velmora
