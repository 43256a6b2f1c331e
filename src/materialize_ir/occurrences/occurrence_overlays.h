// The overlays of one occurrence, applied to its tree in overlay order, as
// the recursive materializer's step after edge application. An identifier
// overlay renames its target record's name (with "__velmora_arg__" for
// "identifier_suffix") to its label; an external overlay substitutes the
// caller's literal for its label; any other kind fails.
//
// The identifier overlays cost one walk of the tree, however many
// (identifier_rename.h: IdentifierRenames), and so do the external overlays
// (external_binding.h), each with the output of walking once per overlay in
// turn: thousands of overlays on one large template stay linear. A rename
// read after some externals goes before them where the two orders give one
// result (it renames no name an external binds or its literal spells, and
// makes none an external binds); else the overlays read so far act first.
// Each literal is noted in `origins` as standing where its external's name
// stood; `places` names where the code stands in a refusal. Errors come in
// overlay order, after the overlays before them.
#pragma once

#include <cstdint>
#include <span>

#include "engine/engine_state.h"
#include "materialize_ir/occurrences/occurrence_materializer.h"
#include "materialize_ir/passes/expression_origins.h"
#include "materialize_ir/passes/source_places.h"

namespace velmora {

// Errors: StaleHandleError "unknown native occurrence handle", "unknown
// native template handle", "unknown native template record" (an identifier
// overlay's target); SchemaError "native identifier overlay name `{}` is not
// a valid identifier", "native materializer is missing external literal",
// "native recursive materializer cannot apply `{}` overlay", and those of
// parsing an external literal, and the refusal of external binding.
void apply_occurrence_overlays(const EngineState& engine, const AssemblyState& state,
                               const ExternalLiteralMap& external_literals, std::span<const std::uint64_t> overlays,
                               pyparse::Seq<pyparse::Stmt*>& statements, pyparse::Arena& arena,
                               ExpressionOrigins& origins, const SourcePlaces& places);

}  // namespace velmora
