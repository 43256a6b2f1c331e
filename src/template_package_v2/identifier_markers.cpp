#include "template_package_v2/identifier_markers.h"

#include "template_package_v2/package_vocabulary.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;

struct IdentifierSuffix {
  std::string_view suffix;
  std::string_view kind;
  std::string_view source_name;
  bool metadata;
};

// Tried in this order; the first whose suffix ends the name over an
// identifier stem wins.
constexpr IdentifierSuffix kArg{marker::kArgSuffix, package::marker_kind::kArgIdentifier,
                                package::source_name::kArgIdentifier, true};
constexpr IdentifierSuffix kKeep{marker::kKeepSuffix, package::marker_kind::kKeepIdentifier,
                                 package::source_name::kKeepIdentifier, true};
constexpr IdentifierSuffix kParamHole{marker::kParamHoleSuffix, package::marker_kind::kParamHoleIdentifier,
                                      package::source_name::kParamHoleIdentifier, false};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool matches(std::string_view name, const IdentifierSuffix& suffix, std::string_view& stem) {
  return strip_suffix(name, suffix.suffix, stem) && is_identifier(stem);
}

}  // namespace

bool is_identifier(std::string_view text) {
  if (text.empty() || !(ascii_letter(text[0]) || text[0] == '_')) return false;
  for (char c : text.substr(1)) {
    if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool record_identifier_marker(std::string_view name, const MarkerSite& site, IdentifierContext context,
                              bool accept_parameter_hole) {
  std::string_view stem;
  const IdentifierSuffix* suffix = nullptr;
  if (matches(name, kArg, stem)) {
    suffix = &kArg;
  } else if (matches(name, kKeep, stem)) {
    suffix = &kKeep;
  } else if (accept_parameter_hole && matches(name, kParamHole, stem)) {
    suffix = &kParamHole;
  } else {
    return false;
  }
  FlagList flags{context == IdentifierContext::definitional ? package::flag::kDefinitionalContext
                                                            : package::flag::kIdentifierContext};
  if (site.is_statement_site()) flags.push_back(package::flag::kIsStatementMarker);
  if (suffix->metadata) flags.push_back(package::flag::kIsMetadataMarker);
  site.record(suffix->kind, suffix->source_name, stem, std::move(flags));
  return true;
}

void record_insert_decorator_marker(const pyparse::Expr& decorator, const MarkerSite& site) {
  if (!is_call_of(&decorator, marker::kInsert)) return;
  const auto& call = *as<pyparse::CallExpr>(&decorator);
  if (call.args.size() != 1) return;
  std::string_view resource;
  if (call.args[0]->kind == ExprKind::Name) resource = as<pyparse::NameExpr>(call.args[0])->id;
  site.record(package::marker_kind::kInsert, marker::kInsert, resource, {package::flag::kDecoratorContext});
}

void record_definition_marker(std::string_view def_name, const MarkerSite& site) {
  std::string_view kind;
  if (def_name == marker::kElif) {
    kind = package::marker_kind::kElif;
  } else if (def_name == marker::kParams) {
    kind = package::marker_kind::kParams;
  } else {
    return;
  }
  FlagList flags{package::flag::kDefinitionalContext};
  if (site.is_statement_site()) flags.push_back(package::flag::kIsStatementMarker);
  site.record(kind, def_name, def_name, std::move(flags));
}

void record_bind_external_marker(const pyparse::Keyword& keyword, const MarkerSite& site) {
  if (keyword.value->kind != ExprKind::Name) return;
  site.record(package::marker_kind::kBindExternal, marker::kBindExternal,
              as<pyparse::NameExpr>(keyword.value)->id, {package::flag::kCallContext});
}

}  // namespace velmora
