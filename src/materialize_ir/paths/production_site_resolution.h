// Where a source template's production sits in the source's own tree.
//
// A production is named by a locator of the template, a path into the tree as
// registered. The source's own edits and passes then lengthen and shorten its
// statement lists (a filled block hole, a removed `velmora_export(x)`), so the
// path is resolved once, on the fresh copy of the template, into a site held
// by node identity (edit_target.h), and the production is read through the
// site when a consumer takes it.
#pragma once

#include <string_view>

#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Each resolves `path` by the rules and texts of the copy it stands for:
// clone_expression_at_path, clone_statement_at_path, function_at_parameter_path.
EditTarget resolve_expression_site(pyparse::Module& module, std::string_view path);
EditTarget resolve_statement_site(pyparse::Module& module, std::string_view path);
EditTarget resolve_function_site(pyparse::Module& module, std::string_view path);

// What a site holds now. An expression site ending in a field reads whatever
// expression that field holds (a pass may have replaced the one that stood
// there); every other link must still hold its node, else SchemaError
// kRemovedTargetMessage.
pyparse::Expr* expression_at_site(const pyparse::Module& module, const EditTarget& site);
pyparse::Stmt* statement_at_site(const pyparse::Module& module, const EditTarget& site);

}  // namespace velmora
