// Fixed texts of the package: schema id, scope and marker kinds, row kinds
// and flag names. Flags are stored as views of these constants.
#pragma once

#include <string_view>

namespace velmora::package {

// This is the value written under "schema" in every package snapshot.
inline constexpr std::string_view kSchema = "velmora.lower-template-package.v2";

namespace scope_kind {
// The four scope kinds: module, plain function, async function and class body.
inline constexpr std::string_view kModule = "module";
inline constexpr std::string_view kFunction = "function";
inline constexpr std::string_view kAsyncFunction = "async_function";
inline constexpr std::string_view kClass = "class";
}  // namespace scope_kind

// Marker kinds and source names of the recorders that are not call markers.
namespace marker_kind {
// These are marker kinds of the recorders that are not call markers, as the comment above says.
inline constexpr std::string_view kUnroll = "unroll";
inline constexpr std::string_view kInsert = "insert";
inline constexpr std::string_view kElif = "elif";
inline constexpr std::string_view kParams = "params";
inline constexpr std::string_view kBindExternal = "bind_external";
inline constexpr std::string_view kArgIdentifier = "arg_identifier";
inline constexpr std::string_view kKeepIdentifier = "keep_identifier";
inline constexpr std::string_view kParamHoleIdentifier = "param_hole_identifier";
}  // namespace marker_kind
namespace source_name {
// These source names carry the "velmora_" prefix, while the matching marker kinds above do not.
inline constexpr std::string_view kArgIdentifier = "velmora_arg_identifier";
inline constexpr std::string_view kKeepIdentifier = "velmora_keep_identifier";
inline constexpr std::string_view kParamHoleIdentifier = "velmora_param_hole_identifier";
}  // namespace source_name

namespace flag {
// Marker rows.
inline constexpr std::string_view kCallContext = "call_context";
// Flags are stored as views of these constants, and PackagePyValues::flags caches their strs by
// the address of the view. A flag should therefore be one of these constants, not a copy of its
// text.
inline constexpr std::string_view kIsStatementMarker = "is_statement_marker";
inline constexpr std::string_view kIsMetadataMarker = "is_metadata_marker";
inline constexpr std::string_view kExplicitBindEnabled = "explicit_bind_enabled";
inline constexpr std::string_view kOuterBindEnabled = "outer_bind_enabled";
inline constexpr std::string_view kDefinitionalContext = "definitional_context";
inline constexpr std::string_view kIdentifierContext = "identifier_context";
inline constexpr std::string_view kDecoratorContext = "decorator_context";
// Pyimport and managed-import rows.
inline constexpr std::string_view kFromImport = "from_import";
// Flags used by pyimport and managed-import rows.
inline constexpr std::string_view kPlainImport = "plain_import";
inline constexpr std::string_view kDynamicModule = "dynamic_module";
// Comment rows.
inline constexpr std::string_view kStripForExecutable = "strip_for_executable";
// Flags used by comment rows.
inline constexpr std::string_view kPreserveForCommentedSource = "preserve_for_commented_source";
// Ref rows.
inline constexpr std::string_view kValueForm = "value_form";
// The ref scan gives this flag to ref rows of the attribute form, and kValueForm to rows of the
// bare call form.
inline constexpr std::string_view kSentinelAttribute = "sentinel_attribute";
// Unroll rows.
inline constexpr std::string_view kStatementContext = "statement_context";
// The for-statement flag of unroll rows.
inline constexpr std::string_view kForStatement = "for_statement";
inline constexpr std::string_view kHasElse = "has_else";
inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kSimpleTarget = "simple_target";
inline constexpr std::string_view kUnsupportedTarget = "unsupported_target";
inline constexpr std::string_view kLiteralDomain = "literal_domain";
inline constexpr std::string_view kExternalDomainCandidate = "external_domain_candidate";
}  // namespace flag

namespace ref {
// These are the two ref_kind values. The second has the same text as flag::kSentinelAttribute but
// is a separate constant.
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kSentinelAttribute = "sentinel_attribute";
// These are the context values of ref rows. The bare call form is always "load", and the attribute
// form takes the attribute's own context.
inline constexpr std::string_view kLoad = "load";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kDelete = "delete";
// Attribute names of the sentinel form.
inline constexpr std::string_view kSentinelValue = "velmora_v";
inline constexpr std::string_view kSentinelUnderscore = "_";
}  // namespace ref

}  // namespace velmora::package
