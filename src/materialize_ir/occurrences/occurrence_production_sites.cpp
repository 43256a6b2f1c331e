/*
 * Tracks, for one source occurrence, where each production a consumer takes (expression, call
 * arguments, parameter, elif) sits in that occurrence's copied tree. resolve runs on the fresh
 * copy before the occurrence's own edits and keeps, for each site, either its link chain or the
 * error its path raised. The edits then keep the chains current through reroute and
 * statement_replaced. Every read goes through checked, which raises the locator's error first,
 * then the stored one. An expression whose enclosing statement a block splice replaced is read
 * again from the replacement.
 */
#include "materialize_ir/occurrences/occurrence_production_sites.h"

#include "binding/errors.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/paths/path_walk.h"
#include "materialize_ir/paths/production_site_resolution.h"
#include "materialize_ir/paths/record_locator.h"
#include "occurrence_store/operation_keys.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// The surface name under which a production's record locator is looked up; Elif is returned after
// the switch so that every enum value yields a name.
std::string_view surface_of(ProductionKind kind) {
  switch (kind) {
    case ProductionKind::Expression: return surface::kExpressionProduction;
    case ProductionKind::Funcargs: return surface::kFuncargsProduction;
    case ProductionKind::Parameter: return surface::kParameterProduction;
    case ProductionKind::Elif: break;
  }
  return surface::kElifProduction;
}

constexpr unsigned bit(ProductionKind kind) { return 1u << static_cast<unsigned>(kind); }

bool is_statement_link(const TreeLink& link) {
  return link.kind == TreeLink::Kind::ModuleStatement || link.kind == TreeLink::Kind::SuiteStatement;
}

}  // namespace

// Maps an edge's operation key to production bits: a call-argument splice takes both Funcargs and
// Expression (2 | 1 = 3), and an unknown key takes none (0).
unsigned productions_of_operation(std::string_view key) {
  if (key == operation_key::kReplaceExpression) return bit(ProductionKind::Expression);
  if (key == operation_key::kSpliceCallArguments) {
    return bit(ProductionKind::Funcargs) | bit(ProductionKind::Expression);
  }
  if (key == operation_key::kSpliceParameters) return bit(ProductionKind::Parameter);
  if (key == operation_key::kAppendClause) return bit(ProductionKind::Elif);
  return 0;
}

void ProductionSites::resolve(const NativeTemplate& source, Module& tree, unsigned kinds) {
  for (unsigned index = 0; index < sites_.size(); ++index) {
    if (!(kinds & (1u << index))) continue;
    auto kind = static_cast<ProductionKind>(index);
    const std::string* path = nullptr;
    try {
      path = &resolve_unique_record_locator(source, surface_of(kind));
    } catch (const SchemaError&) {
      continue;  // raised again by the reader's own lookup
    } catch (const StaleHandleError&) {
      continue;
    }
    Site& site = sites_[index];
    site.resolved = true;
    try {
      switch (kind) {
        case ProductionKind::Expression:
        case ProductionKind::Funcargs: site.links = resolve_expression_site(tree, *path); break;
        case ProductionKind::Parameter: site.links = resolve_function_site(tree, *path); break;
        case ProductionKind::Elif: site.links = resolve_statement_site(tree, *path); break;
      }
    } catch (const SchemaError&) {
      site.error = std::current_exception();
      continue;
    } catch (const EngineTextSyntaxError&) {
      site.error = std::current_exception();
      continue;
    }
    // Only expression sites follow a replaced enclosing statement; `below` counts the links after
    // the last statement link, so [ModuleStatement, SuiteStatement, field, field] gives 2, with
    // the statement link at index 1.
    if (kind != ProductionKind::Expression && kind != ProductionKind::Funcargs) continue;
    if (parse_ast_path(*path).empty()) continue;  // the module root names no statement
    std::uint32_t below = 0;
    while (below < site.links.size() && !is_statement_link(site.links[site.links.size() - 1 - below])) ++below;
    // A count of 0 means the site is itself a statement, and a full count means no statement holds
    // it; in neither case is there a statement a splice could replace.
    if (below == 0 || below == site.links.size()) continue;
    site.path = *path;
    site.links_below_statement = below;
  }
}

const ProductionSites::Site& ProductionSites::checked(const NativeTemplate& source, ProductionKind kind) const {
  // The lookup comes first so that its error wins, as copying the production would raise it.
  resolve_unique_record_locator(source, surface_of(kind));
  const Site& site = sites_[static_cast<unsigned>(kind)];
  if (!site.resolved) throw InternalFault("a production site was not resolved before its source's edits");
  if (site.error) std::rethrow_exception(site.error);
  return site;
}

Expr* ProductionSites::expression(const NativeTemplate& source, ProductionKind kind, const Module& tree) const {
  const Site& site = checked(source, kind);
  if (site.replacement) return replacement_expression(site, tree);
  return expression_at_site(tree, site.links);
}

Stmt* ProductionSites::statement(const NativeTemplate& source, ProductionKind kind, const Module& tree) const {
  return statement_at_site(tree, checked(source, kind).links);
}

const SourceLineIndex* ProductionSites::origin(ProductionKind kind, const LoweredRuns& runs,
                                               const SourceLineIndex* own) const {
  const Site& site = sites_[static_cast<unsigned>(kind)];
  return site.replacement ? runs.origin_of(site.replacement, site.replacement_origin) : own;
}

Expr* ProductionSites::replacement_expression(const Site& site, const Module& tree) {
  // The list that held the replaced statement must still be in place.
  site.links.locate_prefix(tree, site.links.size() - site.links_below_statement - 1);
  const AstPath segments = parse_ast_path(site.path);
  // The last `below` segments are those under the statement, one per link, so they name the same
  // fields inside the replacement.
  const PathSpan below = PathSpan(segments).last(site.links_below_statement);
  const path_walk::Recorder none;
  Expr* expression = path_walk::enter_statement_field(site.replacement, below[0], path_walk::kCopyFamily, none);
  std::size_t at = 1;
  while (at < below.size()) {
    expression = path_walk::enter_expression_field(expression, below, at, path_walk::kCopyFamily, none);
  }
  return expression;
}

void ProductionSites::reroute(Arena& arena, const void* moved, std::span<const TreeLink> chain) {
  // Sites that failed or were never resolved hold no chain to update.
  for (Site& site : sites_) {
    if (site.resolved && !site.error) site.links.reroute(arena, moved, chain);
  }
}

void ProductionSites::statement_replaced(const Stmt* replaced, Stmt* first, const SourceLineIndex* run_origin) {
  for (Site& site : sites_) {
    // Only expression sites below a statement follow a replacement, and only the first splice that
    // replaces their statement is kept.
    if (site.path.empty() || site.replacement) continue;
    if (site.links[site.links.size() - site.links_below_statement - 1].node == replaced) {
      site.replacement = first;
      site.replacement_origin = run_origin;
    }
  }
}

}  // namespace velmora
