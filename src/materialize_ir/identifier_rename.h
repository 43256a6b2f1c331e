// Renaming one identifier throughout a statement list, in place: the effect
// of an identifier overlay, and how marker lowering moves a template's own
// binding out of the way of a managed import.
//
// A slot matches when its text is the old name, or the old name followed by
// "__velmora_arg__"; a match is replaced whole by the new name. Import module
// paths are renamed piece by piece. Calls `velmora_import(old, ...)` and
// `velmora_pass(old, ...)` are rebound: `outer_bind` keywords dropped,
// `bound=True` set. The functions return how many slots they replaced.
#pragma once

#include <cstdint>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

std::uint64_t rename_identifier_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                              std::string_view old_name, std::string_view new_name);
std::uint64_t rename_identifier_in_statement(pyparse::Stmt* statement, pyparse::Arena& arena,
                                             std::string_view old_name, std::string_view new_name);
std::uint64_t rename_identifier_in_expression(pyparse::Expr* expression, pyparse::Arena& arena,
                                              std::string_view old_name, std::string_view new_name);

// An identifier overlay's rename. Both names must read back as Python names
// (identifiers, not keywords): SchemaError "native identifier overlay name
// `{}` is not a valid identifier" otherwise, before anything changes.
std::uint64_t rename_identifier_overlay(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                        std::string_view old_name, std::string_view new_name);
void check_identifier_overlay_names(std::string_view old_name, std::string_view new_name);

}  // namespace velmora
