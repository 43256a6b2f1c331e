// Renaming one identifier throughout a statement list, in place: the effect
// of an identifier overlay. Hygiene (hygiene/scope_hygiene.h) chooses its slots by
// Python's scopes itself and takes from here how an import moves its binding
// and how a marker call is rebound.
//
// A slot matches when its text is the old name, or the old name followed by
// "__velmora_arg__"; a match is replaced whole by the new name. An overlay
// renames import module paths piece by piece; hygiene leaves what an import
// imports alone and moves only its binding. Calls `velmora_import(old, ...)` and
// `velmora_pass(old, ...)` are rebound: `outer_bind` keywords dropped,
// `bound=True` set. The functions return how many slots they replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyparse/syntax_tree.h"

namespace velmora {

std::uint64_t rename_identifier_in_statements(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                                              std::string_view old_name, std::string_view new_name);
std::uint64_t rename_identifier_in_statement(pyparse::Stmt* statement, pyparse::Arena& arena,
                                             std::string_view old_name, std::string_view new_name);
// How hygiene moves an import's binding out of the way of a managed import:
// as rename_identifier_in_statement, except that an import statement
// keeps what it imports and only its binding moves (`import a` becomes
// `import a as new`, `from m import a` becomes `from m import a as new`, an
// `as` name is renamed), so that the module still runs.
std::uint64_t move_binding_in_statement(pyparse::Stmt* statement, pyparse::Arena& arena,
                                        std::string_view old_name, std::string_view new_name);
// Drops `outer_bind` keywords, sets every `bound` to True and appends
// `bound=True` when there was none: a `velmora_import(name)` or
// `velmora_pass(name)` call whose name was renamed binds the new name.
void rebind_marker_call_keywords(pyparse::Seq<pyparse::Keyword*>& keywords, pyparse::Arena& arena);
std::uint64_t rename_identifier_in_expression(pyparse::Expr* expression, pyparse::Arena& arena,
                                              std::string_view old_name, std::string_view new_name);

// The names of an identifier overlay's rename must read back as Python names
// (identifiers, not keywords): SchemaError "native identifier overlay name
// `{}` is not a valid identifier" otherwise. Checked before the rename.
void check_identifier_overlay_names(std::string_view old_name, std::string_view new_name);

// Renames to apply one after the other, with the result of applying each
// in its turn, at the cost of one walk instead of one per rename: a text's
// final name is found in one map built backwards from the last rename (the
// final name of a rename's old name is the final name of its new name). A
// rename that changes the names the marker rule reads (`velmora_import`,
// `velmora_pass`, the keywords `bound` and `outer_bind`) or makes a dotted
// name gets a walk of its own, so that the rule sees them as it would in turn.
class IdentifierRenames {
 public:
  using Rename = std::pair<std::string, std::string>;  // old name, new name

  void add(std::string old_name, std::string new_name) {
    renames_.emplace_back(std::move(old_name), std::move(new_name));
  }
  bool empty() const { return renames_.empty(); }

  // Applies the renames added so far and forgets them.
  void apply(pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena);

 private:
  std::vector<Rename> renames_;
};

}  // namespace velmora
