// Marker sites besides marker calls: identifiers with a marker suffix, the
// velmora_insert(name) decorator, the velmora_elif and velmora_params
// definitions and the external= keyword of velmora_ref. None of them fails;
// a site that does not qualify is skipped.
#pragma once

#include <string_view>
#include <vector>

#include "pyparse/syntax_tree.h"
#include "template_package_v2/marker_site.h"

namespace velmora {

enum class IdentifierContext : bool { identifier, definitional };

// True when `text` is an ASCII identifier: a letter or "_", then letters,
// digits or "_".
bool is_identifier(std::string_view text);

// The pieces of `text` between "." separators, empty pieces kept.
std::vector<std::string_view> split_at_dots(std::string_view text);

// Records `name` when it carries the arg or keep suffix (or, where accepted,
// the parameter-hole suffix) on an identifier stem; true when a row was added.
bool record_identifier_marker(std::string_view name, const MarkerSite& site, IdentifierContext context,
                              bool accept_parameter_hole);

// A decorator velmora_insert(x) with exactly one positional argument.
void record_insert_decorator_marker(const pyparse::Expr& decorator, const MarkerSite& site);

// A def named velmora_elif or velmora_params.
void record_definition_marker(std::string_view def_name, const MarkerSite& site);

// The keyword external=NAME of a velmora_ref call, when its value is a plain name.
void record_bind_external_marker(const pyparse::Keyword& keyword, const MarkerSite& site);

}  // namespace velmora
