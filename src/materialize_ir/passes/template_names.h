// The names a template's tree spells where Python reads or binds a name:
// what a fresh alias must differ from.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "materialize_ir/passes/lowered_code.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// Whether `name` is spelled as an alias may be: it holds "_velmora_scoped_",
// or it is underscores alone. No other name can stand in an alias's way.
bool could_be_alias(std::string_view name);

// Adds every name of `statements` (spliced runs looked into, not expanded)
// that could be an alias: names read and bound, defs, classes, parameters,
// type parameters, import bindings, handler and capture names, global and
// nonlocal declarations; a name followed by "__velmora_arg__" adds itself
// and the name without it. A private name inside a class adds the spelling
// Python mangles it to as well (copied into `arena`): `global __p` in class
// `x` binds the module's `_x__p`. Attribute and keyword names are no names
// of a scope and are left out.
// Adds each identifier-like word of `text` (the source of an expression, an
// overlay's name) that could be an alias; a word inside a string literal
// too, which only makes an alias avoid one name more.
void collect_alias_like_words(std::string_view text, std::unordered_set<std::string>& names);

void collect_template_names(pyparse::Seq<pyparse::Stmt*>& statements, const LoweredRuns* runs,
                            std::unordered_set<std::string_view>& names, pyparse::Arena& arena);

}  // namespace velmora
