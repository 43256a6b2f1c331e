// The two placement rules every template source must pass before its inventory
// is walked: where `velmora_pyimport(...)` statements may stand, and where an
// `if velmora_elif(...):` marker may stand and what its body may hold.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

// Checks `statements` and the statement lists nested in them. Throws SchemaError.
void pyimport_prefix_check(const pyparse::Seq<pyparse::Stmt*>& statements,
                           const SourceLineIndex& line_index);

// Checks one statement; `in_elif_position` is true only for the first statement
// of an if's else branch. Throws SchemaError.
void elif_marker_check(const pyparse::Stmt& statement, bool in_elif_position,
                       const SourceLineIndex& line_index);

// An expression statement calling "velmora_pyimport", "velmora_export",
// "velmora_import" or "velmora_keep" by bare name.
bool is_metadata_marker_statement(const pyparse::Stmt& statement);

// Both rules over a parsed template, pyimport rule first. Throws SchemaError.
void template_rules_check(const pyparse::Module& module, std::string_view source);

}  // namespace velmora
