// Operation keys: what an edge, an overlay or a hygiene step asks the
// materializer to do. The registered surface bundle must list every key a
// materialization plan names.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmora::operation_key {

// Edges, by the kind of the hole they fill.
inline constexpr std::string_view kReplaceExpression = "velmora.operation.replace_expression";
inline constexpr std::string_view kSpliceBodyAtMarker = "velmora.operation.splice_body_at_marker";
inline constexpr std::string_view kSpliceParameters = "velmora.operation.splice_parameters";
inline constexpr std::string_view kSpliceCallArguments = "velmora.operation.splice_call_arguments";
inline constexpr std::string_view kAppendClause = "velmora.operation.append_clause";

// Overlays.
inline constexpr std::string_view kRewriteIdentifier = "velmora.operation.rewrite_identifier";
inline constexpr std::string_view kLowerExternalRef = "velmora.operation.lower_external_ref";
inline constexpr std::string_view kOverlayPrefix = "velmora.operation.overlay.";

// Hygiene steps.
inline constexpr std::string_view kGateNoUnresolved = "velmora.operation.gate_no_unresolved";
inline constexpr std::string_view kKeepName = "velmora.operation.keep_name";
inline constexpr std::string_view kManagedImportRequest = "velmora.operation.managed_import_request";
inline constexpr std::string_view kRenameIfCollides = "velmora.operation.rename_if_collides";
inline constexpr std::string_view kStripMarker = "velmora.operation.strip_marker";

// Every plan requires these, whether or not it holds a step that uses them.
inline constexpr std::array<std::string_view, 5> kHygieneKeys = {
    kGateNoUnresolved, kKeepName, kManagedImportRequest, kRenameIfCollides, kStripMarker};

// The key of an overlay of `kind` (compared exactly): rewrite_identifier for
// "identifier", lower_external_ref for "external", else the overlay prefix
// followed by the kind, written into `buffer`.
inline std::string_view for_overlay(std::string_view kind, std::string& buffer) {
  if (kind == "identifier") return kRewriteIdentifier;
  if (kind == "external") return kLowerExternalRef;
  buffer.assign(kOverlayPrefix);
  buffer.append(kind);
  return buffer;
}

}  // namespace velmora::operation_key
