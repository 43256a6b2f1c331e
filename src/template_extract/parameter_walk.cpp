/*
 * Walks the parameter list of a def or lambda in a fixed order: positional-only, ordinary,
 * keyword-only, then the `*` parameter and the `**` parameter. Each parameter is visited under its
 * own path segment, where its name is checked for the parameter-hole and marked-name suffixes
 * before its annotation is walked. Defaults are walked only after the parameter's segment has
 * closed, so they sit at "/args/defaults[n]" or "/args/kw_defaults[i]" directly below the def's
 * path. Records are appended to walk.records in visit order.
 */
#include "template_extract/parameter_walk.h"

#include "template_extract/expression_walk.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

void default_value(InventoryWalk& walk, const pyparse::Expr& value, std::string_view field,
                   std::size_t index) {
  // The segment is opened on the def's path, so the default's expressions are recorded beside the
  // parameters and not under the parameter they belong to.
  PathSegment segment(walk.path, field, index);
  inventory_extract_expression(walk, value, MarkerContext::expression);
}

// Positional-only and ordinary parameters share one numbering of their defaults.
void positional_parameters(InventoryWalk& walk, const pyparse::Seq<pyparse::ParameterEntry>& entries,
                           std::string_view field, std::size_t& next_default) {
  // next_default counts only parameters that have a default. For posonly (a, b=1) and args (c,
  // d=2), the defaults of b and d land at defaults[0] and defaults[1].
  for (std::size_t i = 0; i < entries.size(); ++i) {
    {
      PathSegment segment(walk.path, field, i);
      inventory_extract_parameter(walk, *entries[i].parameter);
    }
    if (entries[i].default_value) {
      default_value(walk, *entries[i].default_value, "/args/defaults", next_default++);
    }
  }
}

}  // namespace

void inventory_extract_parameter(InventoryWalk& walk, const pyparse::Arg& parameter) {
  std::string_view stem;
  // The hole suffix is tried before the marked-name suffix, so a name that carries both only opens
  // a parameter hole. The record's resource name and summary use the stem with the suffix removed.
  if (strip_suffix(parameter.arg, marker::kParamHoleSuffix, stem)) {
    walk.records.push_back(inventory_record_new(
        walk.path, authored_summary_at_line(stem, walk.line_of(parameter.range.start)),
        kind::kHoleParams, anchor::kSpliceParameters, kind::kHoleParams, stem,
        surface::kParameterHole, walk.owner_copy()));
  } else if (strip_suffix(parameter.arg, marker::kArgSuffix, stem)) {
    walk.append_demand(stem, walk.line_of(parameter.range.start));
  }
  walk_expression_at(walk, parameter.annotation, "/annotation");
}

void inventory_extract_arguments(InventoryWalk& walk, const pyparse::Arguments& arguments) {
  // One counter runs across both positional groups, which is why it is passed by reference into
  // both calls.
  std::size_t next_default = 0;
  positional_parameters(walk, arguments.posonlyargs, "/args/posonlyargs", next_default);
  positional_parameters(walk, arguments.args, "/args/args", next_default);
  for (std::size_t i = 0; i < arguments.kwonlyargs.size(); ++i) {
    const pyparse::ParameterEntry& entry = arguments.kwonlyargs[i];
    {
      PathSegment segment(walk.path, "/args/kwonlyargs", i);
      inventory_extract_parameter(walk, *entry.parameter);
    }
    // Keyword-only defaults reuse the parameter's own index, so kw_defaults[i] stays paired with
    // kwonlyargs[i] even when earlier keyword-only parameters have no default.
    if (entry.default_value) default_value(walk, *entry.default_value, "/args/kw_defaults", i);
  }
  if (arguments.vararg) {
    PathSegment segment(walk.path, "/args/vararg");
    inventory_extract_parameter(walk, *arguments.vararg);
  }
  if (arguments.kwarg) {
    PathSegment segment(walk.path, "/args/kwarg");
    inventory_extract_parameter(walk, *arguments.kwarg);
  }
}

}  // namespace velmora
