// Filling a parameter hole: a parameter named "{hole}__velmora_param_hole__"
// of a def receives the parameters of a parameter production.
#pragma once

#include <string_view>

#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

// The hole parameter of one def, held by identity. `links` ends at the
// parameter; `function` is the def it belongs to.
struct ParameterHoleTarget {
  enum class List : std::uint8_t { Posonly, Args, Kwonly };
  EditTarget links;
  pyparse::FunctionDefStmt* function = nullptr;
  List list = List::Args;
};

// A parameter of posonlyargs, args or kwonlyargs is named hole + the suffix.
bool has_parameter_hole(const pyparse::Arguments& arguments, std::string_view hole);

// The parameters of the first def (depth first, a def before its body) that
// has the hole; null when none has.
const pyparse::Arguments* find_parameter_hole_function(const pyparse::Seq<pyparse::Stmt*>& statements,
                                                       std::string_view hole);

// The parameter the splice replaces: the one the locator
// (body[i]/.../args/args[j] or .../args/posonlyargs[j]) names when it leads to
// a def having the hole, else the hole found by name.
ParameterHoleTarget resolve_parameter_hole(pyparse::Module& module, std::string_view locator,
                                           std::string_view hole);

// Replaces the target parameter by the positional parameters (posonlyargs,
// then args) of `parameters` - or, for a keyword-only hole, by its kwonlyargs -
// then merges the tail. `parameters` must live in the module's arena.
void splice_parameters(pyparse::Module& module, const ParameterHoleTarget& target,
                       const pyparse::Arguments& parameters);

// What CPython refuses of a def's parameters, in its words: SchemaError
// "parameter without a default follows parameter with a default" (among the
// positional ones), then "duplicate argument '{}' in function definition"
// (the first name met again, in CPython's order). Hole parameters are left
// out: one is filled or refused in its turn, and filling it changes nothing
// of which of the others follow which. A def with many holes is checked once
// they are filled, not at each.
void check_parameters(const pyparse::Arguments& arguments);

// One splice as a step of its own: the hole resolved, then refused before any
// change where check_parameters would refuse the def it makes, then spliced.
void splice_parameters_at_hole(pyparse::Module& module, std::string_view locator, std::string_view hole,
                               const pyparse::Arguments& parameters);

// The spliced vararg, kwonlyargs (when `with_keyword_only`) and kwarg join the
// target's; a second vararg or kwarg is a SchemaError.
void merge_parameter_tail(pyparse::Arguments& target, const pyparse::Arguments& spliced,
                          pyparse::Arena& arena, bool with_keyword_only = true);

}  // namespace velmora
