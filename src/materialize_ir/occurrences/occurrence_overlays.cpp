#include "materialize_ir/occurrences/occurrence_overlays.h"

#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/schema_fail.h"
#include "occurrence_store/assembly_rows.h"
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

// A run of consecutive external overlays, bound in one walk (each literal
// copied into the tree's arena as it is read, so that a long run keeps no
// parse of its own alive).
class ExternalRun {
 public:
  void add(std::string_view name, const ExternalLiteral& literal, Arena& arena) {
    externals_.push_back(ExternalValue{name, clone_expr(literal.expression, arena)});
  }
  void apply(Seq<Stmt*>& statements, Arena& arena, ExpressionOrigins& origins) {
    if (externals_.empty()) return;
    bind_externals_in_statements(statements, arena, externals_, &origins);
    externals_.clear();
  }

 private:
  std::vector<ExternalValue> externals_;
};

}  // namespace

void apply_occurrence_overlays(const EngineState& engine, const AssemblyState& state,
                               const ExternalLiteralMap& external_literals, std::span<const std::uint64_t> overlays,
                               Seq<Stmt*>& statements, Arena& arena, ExpressionOrigins& origins) {
  IdentifierRenames renames;
  ExternalRun externals;
  // The overlays before a failing one act first.
  auto apply_pending = [&] {
    renames.apply(statements, arena);
    externals.apply(statements, arena, origins);
  };
  for (std::uint64_t id : overlays) {
    const OverlayRow& overlay = state.overlays[id];
    if (overlay.kind == kIdentifierOverlayKind || overlay.kind == kIdentifierSuffixOverlayKind) {
      externals.apply(statements, arena, origins);
      std::string old_name;
      try {
        old_name = renamed_name(engine, state, overlay);
      } catch (...) {
        apply_pending();
        throw;
      }
      renames.add(std::move(old_name), overlay.source_label);
      continue;
    }
    renames.apply(statements, arena);
    try {
      if (overlay.kind != kExternalOverlayKind) {
        schema_fail("native recursive materializer cannot apply `{}` overlay", overlay.kind);
      }
      auto literal_text = external_literals.find(id);
      if (literal_text == external_literals.end()) schema_fail("native materializer is missing external literal");
      externals.add(overlay.source_label, parse_external_literal(literal_text->second), arena);
    } catch (...) {
      apply_pending();
      throw;
    }
  }
  apply_pending();
}

}  // namespace velmora
