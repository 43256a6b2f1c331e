/*
 * Finds, for each external overlay whose source label at least two external overlays share, the
 * byte range of the marker call that its target record locates in the template of its target
 * occurrence. claimed_markers first counts external overlays per label through NameIds. It then
 * resolves each qualifying overlay's record locator in that template's parser IR and passes the
 * locator to marker_call, which tries the ref-call form and then the direct declaration form.
 * Targets that read as nothing are dropped, and the result is sorted by range and then by overlay
 * id.
 */
#include "materialize_ir/occurrences/claimed_markers.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "materialize_ir/passes/bound_externals.h"
#include "materialize_ir/passes/name_ids.h"
#include "materialize_ir/paths/record_locator.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/schema_fail.h"
#include "occurrence_store/assembly_rows.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// A locator ending in this suffix names a call's first positional argument, so stripping it gives
// the locator of the call itself: `X/args[0]` becomes `X`.
constexpr std::string_view kFirstArgument = "/args[0]";

// Only the first `external` keyword is consulted. Its value must be either a call that
// bound_external reduces to a name or a bare name, and its id must equal `name`. Any other value
// kind gives false.
bool names_external(const CallExpr* ref, std::string_view name) {
  for (const Keyword* keyword : ref->keywords) {
    if (keyword->arg != "external") continue;
    const Expr* value = keyword->value;
    const NameExpr* named = value->kind == ExprKind::Call ? bound_external(value)
                            : value->kind == ExprKind::Name ? as<NameExpr>(value)
                                                            : nullptr;
    return named && named->id == name;
  }
  return false;
}

// The call of the marker of `name` that the record at `locator` locates in `module`.
std::optional<ByteRange> marker_call(const Seq<Stmt*>& module, std::string_view locator, std::string_view name) {
  // A locator that does not reach an expression of the expected shape throws SchemaError or
  // StaleHandleError. Either one means no marker here, and the result is nullopt rather than an
  // error.
  try {
    // The ref form is tried first: the call sits one path step above the locator, and it must both
    // have the ref marker as callee and name `name` in its `external` keyword.
    if (locator.ends_with(kFirstArgument)) {
      const Expr* call = expression_at_copy_path(module, locator.substr(0, locator.size() - kFirstArgument.size()));
      if (call->kind == ExprKind::Call && callee_is(as<CallExpr>(call), marker::kRef) &&
          names_external(as<CallExpr>(call), name)) {
        return call->range;
      }
    }
    // If the ref form does not match, the locator itself must reach a form that bound_external
    // reduces to a NameExpr with this name.
    const Expr* node = expression_at_copy_path(module, locator);
    const NameExpr* declared = bound_external(node);
    if (declared && declared->id == name) return node->range;
  } catch (const SchemaError&) {
  } catch (const StaleHandleError&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<ClaimedMarker> claimed_markers(const EngineState& engine, const AssemblyState& state,
                                           std::span<const std::uint64_t> overlays) {
  // Only where two externals share a name may one act on a marker of the
  // other's: the markers of a name one external has are all its own.
  NameIds names;
  // Indexed by the id NameIds gives each distinct label; each entry holds how many external
  // overlays carry that label.
  std::vector<std::uint32_t> externals_of_name;
  for (const std::uint64_t id : overlays) {
    const OverlayRow& overlay = state.overlays[id];
    if (overlay.kind != kExternalOverlayKind) continue;
    const auto [name, added] = names.add(overlay.source_label);
    // A new label gets a zero entry before the increment below, so `externals_of_name[name]`
    // exists whenever ids are handed out in the order labels are added.
    if (added) externals_of_name.push_back(0);
    ++externals_of_name[name];
  }
  std::vector<ClaimedMarker> claimed;
  for (const std::uint64_t id : overlays) {
    const OverlayRow& overlay = state.overlays[id];
    // An out-of-range target occurrence is skipped rather than raised, and so are an unknown
    // template and a template without parser IR just below.
    if (overlay.kind != kExternalOverlayKind || overlay.target.occurrence >= state.occurrences.size()) continue;
    // Only labels counted at least twice pass. With labels a, a, b the counts are 2 and 1: both
    // `a` overlays are resolved and the `b` overlay is skipped. The label is always found, because
    // the first loop added every external overlay's label.
    if (externals_of_name[names.find(overlay.source_label)] < 2) continue;
    const std::uint64_t template_id = state.occurrences[overlay.target.occurrence].template_id;
    if (template_id >= engine.templates.size()) continue;
    const NativeTemplate& template_row = engine.templates[template_id];
    if (!template_row.parser_ir) continue;
    try {
      const std::string& locator = resolve_template_record_locator(template_row, overlay.target.record);
      if (const auto call = marker_call(template_row.parser_ir->body, locator, overlay.source_label)) {
        claimed.push_back(ClaimedMarker{*call, overlay.source_label, id});
      }
    } catch (const StaleHandleError&) {
    }
  }
  // Sorting by start, end, then overlay id puts overlays that claim the same call next to each
  // other, lowest id first.
  std::sort(claimed.begin(), claimed.end(), [](const ClaimedMarker& a, const ClaimedMarker& b) {
    return std::tuple(a.call.start, a.call.end, a.overlay) < std::tuple(b.call.start, b.call.end, b.overlay);
  });
  return claimed;
}

}  // namespace velmora
