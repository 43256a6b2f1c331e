/*
 * Keeps, for one source occurrence, where each production a consumer will take sits in the
 * occurrence's tree. productions_of_operation turns an operation key into bits of production
 * kinds. resolve fills the matching slots before the occurrence's edits, storing any failure. site
 * then hands back the links or raises the stored failure when the production is read.
 */
#include "materialize_ir/production_sites.h"

#include "binding/errors.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/production_site.h"
#include "materialize_ir/record_locator.h"
#include "occurrence_store/operation_keys.h"
#include "template_extract/marker_vocabulary.h"

namespace velmora {

namespace {

std::string_view surface_of(ProductionKind kind) {
  switch (kind) {
    case ProductionKind::Expression: return surface::kExpressionProduction;
    case ProductionKind::Funcargs: return surface::kFuncargsProduction;
    case ProductionKind::Parameter: return surface::kParameterProduction;
    // Elif leaves the switch and reaches the final return, so every enumerator gets a surface key.
    case ProductionKind::Elif: break;
  }
  return surface::kElifProduction;
}

// The bit number is also the slot index in sites_: Expression is bit value 1 and slot 0, Elif is
// bit value 8 and slot 3.
constexpr unsigned bit(ProductionKind kind) { return 1u << static_cast<unsigned>(kind); }

}  // namespace

unsigned productions_of_operation(std::string_view key) {
  if (key == operation_key::kReplaceExpression) return bit(ProductionKind::Expression);
  if (key == operation_key::kSpliceCallArguments) {
    // Splicing call arguments takes both productions: 2 | 1 = 3.
    return bit(ProductionKind::Funcargs) | bit(ProductionKind::Expression);
  }
  if (key == operation_key::kSpliceParameters) return bit(ProductionKind::Parameter);
  if (key == operation_key::kAppendClause) return bit(ProductionKind::Elif);
  return 0;
}

void ProductionSites::resolve(const NativeTemplate& source, pyparse::Module& tree, unsigned kinds) {
  for (unsigned index = 0; index < sites_.size(); ++index) {
    // Only bits 0 through 3 are read, one per slot; higher bits in `kinds` are ignored.
    if (!(kinds & (1u << index))) continue;
    auto kind = static_cast<ProductionKind>(index);
    const std::string* path = nullptr;
    try {
      path = &resolve_unique_record_locator(source, surface_of(kind));
    } catch (const SchemaError&) {
      // A failing record lookup leaves the slot unresolved. site() repeats the lookup first, so
      // the same error surfaces there, before the unresolved check.
      continue;  // raised again by the reader's own lookup
    } catch (const StaleHandleError&) {
      continue;
    }
    Site& site = sites_[index];
    // The slot counts as resolved even if the path fails below, so a stored path error is rethrown
    // rather than reported as an internal fault.
    site.resolved = true;
    try {
      switch (kind) {
        case ProductionKind::Expression:
        case ProductionKind::Funcargs: site.links = resolve_expression_site(tree, *path); break;
        case ProductionKind::Parameter: site.links = resolve_function_site(tree, *path); break;
        case ProductionKind::Elif: site.links = resolve_statement_site(tree, *path); break;
      }
    } catch (const SchemaError&) {
      // Path errors are kept and raised only when the production is read, at the same point where
      // copying it would raise them.
      site.error = std::current_exception();
    } catch (const EngineTextSyntaxError&) {
      site.error = std::current_exception();
    }
  }
}

const EditTarget& ProductionSites::site(const NativeTemplate& source, ProductionKind kind) const {
  // This repeats the lookup only for its error; its result is not used.
  resolve_unique_record_locator(source, surface_of(kind));
  const Site& site = sites_[static_cast<unsigned>(kind)];
  // This is reached when `kind` was not among the bits passed to resolve.
  if (!site.resolved) throw InternalFault("a production site was not resolved before its source's edits");
  if (site.error) std::rethrow_exception(site.error);
  return site.links;
}

}  // namespace velmora
