#include "materialize_ir/occurrences/occurrence_overlays.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "materialize_ir/occurrences/claimed_markers.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/schema_fail.h"
#include "occurrence_store/assembly_rows.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// The name an identifier overlay renames, after the checks of its target.
std::string renamed_name(const EngineState& engine, const AssemblyState& state, const OverlayRow& overlay) {
  const RecordRef& target = overlay.target;
  if (target.occurrence >= state.occurrences.size()) throw StaleHandleError("unknown native occurrence handle");
  std::uint64_t template_id = state.occurrences[target.occurrence].template_id;
  if (template_id >= engine.templates.size()) throw StaleHandleError("unknown native template handle");
  const NativeTemplate& template_row = engine.templates[template_id];
  if (target.record >= template_row.records.size()) throw StaleHandleError("unknown native template record");
  std::string old_name = template_row.records[target.record].resource_name;
  if (overlay.kind == kIdentifierSuffixOverlayKind) old_name += marker::kArgSuffix;
  check_identifier_overlay_names(old_name, overlay.source_label);
  return old_name;
}

// The identifiers a literal spells where a rename would rename them: names,
// keyword names of calls, lambda parameters.
class RenamedIdentifiers : public ChildVisitor<RenamedIdentifiers> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  explicit RenamedIdentifiers(std::unordered_set<std::string_view>& found) : found_(found) {}

 private:
  friend class ChildVisitor<RenamedIdentifiers>;

  void expression(Expr*& slot) {
    if (slot->kind == ExprKind::Name) found_.insert(as<NameExpr>(slot)->id);
    if (slot->kind == ExprKind::Call) {
      for (const Keyword* keyword : as<CallExpr>(slot)->keywords) {
        if (keyword->arg) found_.insert(*keyword->arg);
      }
    }
    expression_children(slot);
  }
  void parameter(Arg& parameter) {
    found_.insert(parameter.arg);
    walk_optional(parameter.annotation);
  }

  std::unordered_set<std::string_view>& found_;
};

// The overlays read but not applied yet: a run of renames, then a run of
// externals, each run one walk (each literal copied into the tree's arena as
// it is read, so that a long run keeps no parse of its own alive). A rename
// read after some of the externals joins the renames, before them, where it
// commutes with each: it renames no name an external binds and makes none,
// renames nothing a literal spells, and leaves alone the names by which
// externals are found (the marker callees, the `external` keyword). Else the
// runs are applied first. Thousands of identifier and external overlays
// read in turn then cost two walks.
class PendingOverlays {
 public:
  PendingOverlays(Seq<Stmt*>& statements, Arena& arena, const ExternalSetting& setting)
      : statements_(statements), arena_(arena), setting_(setting) {}

  void add_rename(std::string old_name, std::string_view new_name) {
    if (!commutes(old_name, new_name)) apply();
    renames_.add(std::move(old_name), std::string(new_name));
  }
  void add_external(std::string_view name, const ExternalLiteral& literal, std::uint64_t overlay) {
    Expr* copy = clone_expr(literal.expression, arena_);
    externals_.push_back(ExternalValue{name, copy, overlay});
    external_names_.insert(name);
    RenamedIdentifiers(literal_names_).walk(copy);
  }
  void apply() {
    renames_.apply(statements_, arena_);
    if (externals_.empty()) return;
    bind_externals_in_statements(statements_, arena_, externals_, setting_);
    externals_.clear();
    external_names_.clear();
    literal_names_.clear();
  }

 private:
  bool commutes(std::string_view old_name, std::string_view new_name) const {
    if (externals_.empty()) return true;
    for (std::string_view name : {old_name, new_name}) {
      if (is_one_of(name, {marker::kBindExternal, marker::kRef, std::string_view("external")})) return false;
    }
    if (new_name.find('.') != std::string_view::npos) return false;
    const std::string marked = std::string(old_name) + std::string(marker::kArgSuffix);
    for (std::string_view renamed : {old_name, std::string_view(marked)}) {
      if (external_names_.count(renamed) || literal_names_.count(renamed)) return false;
    }
    return !external_names_.count(new_name);
  }

  Seq<Stmt*>& statements_;
  Arena& arena_;
  const ExternalSetting& setting_;
  IdentifierRenames renames_;
  std::vector<ExternalValue> externals_;
  std::unordered_set<std::string_view> external_names_;
  std::unordered_set<std::string_view> literal_names_;
};

}  // namespace

void apply_occurrence_overlays(const EngineState& engine, const AssemblyState& state,
                               const ExternalLiteralMap& external_literals, std::span<const std::uint64_t> overlays,
                               Seq<Stmt*>& statements, Arena& arena, ExpressionOrigins& origins,
                               const SourcePlaces& places) {
  const std::vector<ClaimedMarker> claimed = claimed_markers(engine, state, overlays);
  std::unordered_set<const Stmt*> declared;
  const ExternalSetting setting{&places, &origins, claimed, &declared};
  PendingOverlays pending(statements, arena, setting);
  for (std::uint64_t id : overlays) {
    const OverlayRow& overlay = state.overlays[id];
    try {
      if (overlay.kind == kIdentifierOverlayKind || overlay.kind == kIdentifierSuffixOverlayKind) {
        pending.add_rename(renamed_name(engine, state, overlay), overlay.source_label);
        continue;
      }
      if (overlay.kind != kExternalOverlayKind) {
        schema_fail("native recursive materializer cannot apply `{}` overlay", overlay.kind);
      }
      auto literal_text = external_literals.find(id);
      if (literal_text == external_literals.end()) schema_fail("native materializer is missing external literal");
      pending.add_external(overlay.source_label, parse_external_literal(literal_text->second), id);
    } catch (...) {
      pending.apply();  // the overlays before it act first
      throw;
    }
  }
  pending.apply();
}

}  // namespace velmora
