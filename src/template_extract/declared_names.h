// The declared-name prescan: names given to `velmora_import(...)` and
// `velmora_export(...)` calls, collected before the walk so that a
// `velmora_keep(x)` statement sees declarations that come later in the source.
#pragma once

#include "pyparse/syntax_tree.h"
#include "template_extract/extraction_context.h"

namespace velmora {

// True when `expression` is or contains a call of the bare name "velmora_import"
// or "velmora_export" (lambda parameter defaults are not looked at).
bool expression_has_declaration_call(const pyparse::Expr& expression);

// Adds the declared names found in `statement` to the context's name sets.
void declared_names_collect_statement(const pyparse::Stmt& statement, ExtractionContext& context);
void declared_names_collect_expression(const pyparse::Expr& expression,
                                       ExtractionContext& context);

}  // namespace velmora
