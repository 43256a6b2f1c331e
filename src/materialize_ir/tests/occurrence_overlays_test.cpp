// An occurrence's overlays, applied in runs, give what each applied in turn
// on what the ones before it left gives: renames that move before the
// externals read ahead of them only where nothing tells the two orders apart.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "materialize_ir/occurrences/occurrence_overlays.h"
#include "materialize_ir/passes/external_binding.h"
#include "materialize_ir/passes/identifier_rename.h"
#include "materialize_ir/passes/source_text_places.h"
#include "materialize_ir/tests/assembly_fixture.h"
#include "materialize_ir/tests/test_support.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {
namespace {

struct Overlay {
  std::string_view kind;     // "identifier", "identifier_suffix" or "external"
  std::string_view record;   // the name the template spells
  std::string_view label;
  std::string_view literal;  // an external's
};

TEST(OccurrenceOverlays, RenamesAndExternalsActAsEachInTurn) {
  const std::string source =
      "velmora_bind_external(x)\nvelmora_bind_external(y)\n"
      "a__velmora_arg__ = x + y\n"
      "def b__velmora_arg__(x):\n    return a__velmora_arg__(y, k=x)\n"
      "q = velmora_ref('m', external=y)\n"
      "print(a, b, c, x, y, z, external)\n";
  const std::vector<Overlay> sequences[] = {
      // Each rename commutes with the externals before it: two walks.
      {{"identifier", "a", "c", ""}, {"external", "x", "x", "L"}, {"identifier", "b", "d", ""},
       {"external", "y", "y", "M"}, {"identifier", "a", "e", ""}},
      // A rename to a name an external then binds, of a name a literal
      // spells, of an external's own name.
      {{"external", "x", "x", "y"}, {"identifier", "a", "y", ""}, {"external", "y", "y", "z"}},
      {{"external", "x", "x", "f(a, k=b)"}, {"identifier", "a", "c", ""}, {"identifier_suffix", "b", "k", ""}},
      {{"external", "y", "y", "lambda b: b"}, {"identifier", "b", "y", ""}, {"external", "y", "y", "N"}},
      {{"external", "x", "x", "L"}, {"identifier", "a", "x", ""}, {"identifier", "x", "w", ""}},
      // Renames of what external binding reads by its spelling.
      {{"external", "y", "y", "L"}, {"identifier", "a", "external", ""}, {"external", "y", "y", "M"}},
      {{"external", "x", "x", "velmora_ref"}, {"identifier", "a", std::string_view(marker::kRef), ""}},
  };
  for (const auto& sequence : sequences) {
    testing::Assembly a;
    const std::uint64_t root = a.place(a.add_template(source), true);
    std::vector<std::uint64_t> overlays;
    ExternalLiteralMap literals;
    pyparse::Module in_turn = testing::parse(source);
    std::string where;
    for (const Overlay& overlay : sequence) {
      overlays.push_back(a.overlay(overlay.kind, overlay.label, root, overlay.record));
      where += std::string(overlay.label) + " ";
      if (overlay.kind == "external") {
        literals[overlays.back()] = std::string(overlay.literal);
        const ExternalLiteral literal = parse_external_literal(overlay.literal);
        bind_external_in_statements(in_turn.body, *in_turn.arena, overlay.label, *literal.expression);
        continue;
      }
      std::string old_name(overlay.record);
      if (overlay.kind == "identifier_suffix") old_name += marker::kArgSuffix;
      rename_identifier_in_statements(in_turn.body, *in_turn.arena, old_name, overlay.label);
    }
    pyparse::Module in_runs = testing::parse(source);
    ExpressionOrigins origins;
    const SourceTextPlaces places(source);
    apply_occurrence_overlays(a.engine, a.state, literals, overlays, in_runs.body, *in_runs.arena, origins, places);
    EXPECT_EQ(testing::dump(in_runs), testing::dump(in_turn)) << where;
  }
}

}  // namespace
}  // namespace velmora
