/*
 * Walks path segments from a module's statement list to the statement or expression they address,
 * pushing a TreeLink to the Recorder at each step, so the caller ends up with the chain an
 * EditTarget holds. walk_expression_path enters a module statement, then any suites, then exactly
 * one statement field, then expression fields; walk_statement_path enters a module statement and
 * then suites only. Each family bundles the error texts used at every step, and for expressions
 * two bitmasks of the statement and expression fields a path may enter, so one walk serves callers
 * with different rules.
 */
#include "materialize_ir/paths/path_walk.h"

#include "materialize_ir/schema_fail.h"

namespace velmora::path_walk {

using namespace pyparse;

namespace {

// Return value, delete targets, assign value and targets, and the value of an expression
// statement.
constexpr std::uint16_t kAllStatementFields =
    kReturnValue | kDeleteTargets | kAssignValue | kAssignTargets | kExprValue;
// Binary-operation operands, call function and arguments, attribute value, and list or tuple
// elements; comparisons, keyword values, subscripts and starred values are left out.
constexpr std::uint16_t kLocatorExpressionFields =
    kBinOpOperands | kCallFunc | kCallArgs | kAttributeValue | kSequenceElements;

}  // namespace

const ExpressionFamily kLocatorFamily = {
    nullptr,
    "native locator expected body segment, got `{}`",
    "body locator segment requires an index",
    "native locator body index is out of range",
    nullptr,
    nullptr,
    "return locator value is missing",
    "native locator cannot resolve statement field `{}` on {}",
    "native locator cannot resolve expression field `{}` on {}",
    "{} locator segment requires an index",
    "native locator expression index is out of range",
    kAllStatementFields,
    kLocatorExpressionFields,
};

// This family leaves out delete targets but has the widest set of expression fields: comparators,
// keyword values, subscript value and slice, and starred value.
const ExpressionFamily kMutableFamily = {
    "expression path cannot be the module root",
    "native expression path expected body segment, got `{}`",
    "body expression segment requires an index",
    "native expression body index is out of range",
    "statement suite path does not select a body",
    "expression path must include a statement expression field",
    "return expression value is missing",
    "native expression path cannot enter statement field `{}` on {}",
    "native expression path cannot enter field `{}` on {}",
    "{} expression segment requires an index",
    "native expression index is out of range",
    kReturnValue | kAssignValue | kAssignTargets | kExprValue,
    kBinOpOperands | kCompareOperands | kCallFunc | kCallArgs | kCallKeywordValues | kAttributeValue |
        kSubscriptParts | kStarredValue | kSequenceElements,
};

// This family takes the locator's field sets and the locator's wording for element errors.
const ExpressionFamily kCopyFamily = {
    "expression path must resolve to an expression node",
    "native expression path expected body segment, got `{}`",
    "body expression segment requires an index",
    "native expression body index is out of range",
    "statement suite path does not select a body",
    "expression path must include a statement expression field",
    "return expression value is missing",
    "native expression path cannot enter statement field `{}` on {}",
    "native expression path cannot enter field `{}` on {}",
    "{} locator segment requires an index",
    "native locator expression index is out of range",
    kAllStatementFields,
    kLocatorExpressionFields,
};

// The narrowest family: no statement field here is a list, so call args are the only elements it
// can enter, and its element texts name them.
const ExpressionFamily kCallFamily = {
    "call expression path cannot be the module root",
    "native call path expected body segment, got `{}`",
    "body call segment requires an index",
    "native call body index is out of range",
    "statement suite path does not select a body",
    "call expression path must include a statement expression field",
    "return call value is missing",
    "native call path cannot enter statement field `{}` on {}",
    "native call path cannot enter field `{}` on {}",
    "call args segment requires an index",
    "native call arg index is out of range",
    kReturnValue | kAssignValue | kExprValue,
    kCallFunc | kCallArgs | kAttributeValue,
};

// This family uses the same field sets as the locator family.
const ExpressionFamily kReplacementFamily = {
    "expression replacement requires an expression path",
    "native expression replacement expected body segment, got `{}`",
    "body expression segment requires an index",
    "native expression body index is out of range",
    "statement suite path does not select a body",
    "expression replacement path must include a statement expression field",
    "return expression value is missing",
    "native expression replacement cannot enter statement field `{}` on {}",
    "native expression replacement cannot enter field `{}` on {}",
    "{} expression segment requires an index",
    "native expression index is out of range",
    kAllStatementFields,
    kLocatorExpressionFields,
};

// This family sets the fifth text, so walk_statement_path takes the step_into_suite branch and
// leaves the last three texts unused.
const StatementFamily kStatementCopyFamily = {
    "statement path cannot be the module root",
    "native statement path expected body segment, got `{}`",
    "body statement segment requires an index",
    "native statement body index is out of range",
    "native statement path cannot enter field `{}` on {}",
    nullptr,
    nullptr,
    nullptr,
};

// With no fifth text, walk_statement_path selects suites itself and reports failures with the last
// three texts.
const StatementFamily kSpliceFamily = {
    "statement splice requires a statement path",
    "native statement splice expected body segment, got `{}`",
    "body splice segment requires an index",
    "native splice body index is out of range",
    nullptr,
    "native statement splice cannot enter body on {}",
    "statement splice segment requires an index",
    "native splice body index is out of range",
};

const StatementFamily kReplacementStatementFamily = {
    "statement replacement requires a statement path",
    "native statement replacement expected body segment, got `{}`",
    "body replacement segment requires an index",
    "native replacement body index is out of range",
    nullptr,
    "native statement splice cannot enter body on {}",
    "statement splice segment requires an index",
    "native splice body index is out of range",
};

// The first segment must be body[i] with i inside the module's list, as in "body[0]".
Stmt* enter_module_statement(Seq<Stmt*>& body, const AstPathSegment& first, const char* name_text,
                             const char* index_text, const char* range_text, const Recorder& recorder) {
  if (first.name != "body") schema_fail(name_text, first.name);
  if (!first.index) schema_fail(index_text);
  if (*first.index >= body.size()) schema_fail(range_text);
  auto position = std::uint32_t(*first.index);
  Stmt* statement = body[position];
  // A module statement link keeps no container, since position_of searches module.body directly;
  // its list is never marked as required.
  recorder.push(TreeLink{TreeLink::Kind::ModuleStatement, false, position, nullptr, statement});
  return statement;
}

namespace {

Expr* enter_field(Expr** field, const Recorder& recorder) {
  // The container is the field's address, so a later check sees whether the field still holds this
  // exact node.
  recorder.push(TreeLink{TreeLink::Kind::ExpressionField, false, 0, field, *field});
  return *field;
}

Expr* enter_element(Seq<Expr*>& list, const AstPathSegment& segment, const ExpressionFamily& family,
                    const Recorder& recorder) {
  // Some element_index texts have a "{}" that the segment name fills, as in "targets locator
  // segment requires an index".
  if (!segment.index) schema_fail(family.element_index, segment.name);
  if (*segment.index >= list.size()) schema_fail(family.element_range);
  auto position = std::uint32_t(*segment.index);
  Expr* element = list[position];
  // The link records the list's address and the position at resolve time as its hint.
  recorder.push(TreeLink{TreeLink::Kind::ExpressionElement, false, position, &list, element});
  return element;
}

}  // namespace

Expr* enter_statement_field(Stmt* statement, const AstPathSegment& segment,
                            const ExpressionFamily& family, const Recorder& recorder) {
  std::string_view name = segment.name;
  std::uint16_t allowed = family.statement_fields;
  switch (statement->kind) {
    case StmtKind::Return:
      if (name == "value" && (allowed & kReturnValue)) {
        auto* node = as<ReturnStmt>(statement);
        // A bare `return` has no value to enter.
        if (!node->value) schema_fail(family.return_missing);
        return enter_field(&node->value, recorder);
      }
      break;
    case StmtKind::Delete:
      if (name == "targets" && (allowed & kDeleteTargets)) {
        return enter_element(as<DeleteStmt>(statement)->targets, segment, family, recorder);
      }
      break;
    case StmtKind::Assign: {
      auto* node = as<AssignStmt>(statement);
      if (name == "value" && (allowed & kAssignValue)) return enter_field(&node->value, recorder);
      if (name == "targets" && (allowed & kAssignTargets)) {
        return enter_element(node->targets, segment, family, recorder);
      }
      break;
    }
    case StmtKind::Expr:
      if (name == "value" && (allowed & kExprValue)) {
        return enter_field(&as<ExprStmt>(statement)->value, recorder);
      }
      break;
    default:
      break;
  }
  // Reached when the name is not a field of this kind or the family does not allow it, such as
  // "value" on a Pass; the function depends on schema_fail throwing, since nothing is returned
  // after it.
  schema_fail(family.statement_field, name, statement_kind_name(statement));
}

Expr* enter_expression_field(Expr* expression, PathSpan segments, std::size_t& at,
                             const ExpressionFamily& family, const Recorder& recorder) {
  const AstPathSegment& segment = segments[at];
  std::string_view name = segment.name;
  std::uint16_t allowed = family.expression_fields;
  // at moves past this segment before the switch, and the keyword branch moves it once more to
  // consume its "value" segment.
  ++at;
  switch (expression->kind) {
    case ExprKind::BinOp:
      if (allowed & kBinOpOperands) {
        auto* node = as<BinOpExpr>(expression);
        if (name == "left") return enter_field(&node->left, recorder);
        if (name == "right") return enter_field(&node->right, recorder);
      }
      break;
    case ExprKind::Compare:
      if (allowed & kCompareOperands) {
        auto* node = as<CompareExpr>(expression);
        if (name == "left") return enter_field(&node->left, recorder);
        if (name == "comparators") return enter_element(node->comparators, segment, family, recorder);
      }
      break;
    case ExprKind::Call: {
      auto* node = as<CallExpr>(expression);
      if (name == "func" && (allowed & kCallFunc)) return enter_field(&node->func, recorder);
      if (name == "args" && (allowed & kCallArgs)) return enter_element(node->args, segment, family, recorder);
      if (name == "keywords" && (allowed & kCallKeywordValues)) {
        // These keyword texts are fixed here and are not taken from the family.
        if (!segment.index) schema_fail("call keywords segment requires an index");
        if (*segment.index >= node->keywords.size()) schema_fail("native call keyword index is out of range");
        // keywords[i] must be followed by a bare "value": "keywords[1]/value" enters keyword 1's
        // value, while "keywords[1]" alone or "keywords[1]/value[0]" fails.
        if (at >= segments.size() || segments[at].name != "value" || segments[at].index) {
          schema_fail("native keyword expression path requires a value field");
        }
        ++at;
        auto position = std::uint32_t(*segment.index);
        Keyword* keyword = node->keywords[position];
        // Two links are pushed, one for the keyword in its list and one for its value field, so
        // removing the keyword and replacing its value each detach the target.
        recorder.push(TreeLink{TreeLink::Kind::KeywordElement, false, position, &node->keywords, keyword});
        return enter_field(&keyword->value, recorder);
      }
      break;
    }
    case ExprKind::Attribute:
      if (name == "value" && (allowed & kAttributeValue)) {
        return enter_field(&as<AttributeExpr>(expression)->value, recorder);
      }
      break;
    case ExprKind::Subscript:
      if (allowed & kSubscriptParts) {
        auto* node = as<SubscriptExpr>(expression);
        if (name == "value") return enter_field(&node->value, recorder);
        if (name == "slice") return enter_field(&node->slice, recorder);
      }
      break;
    case ExprKind::Starred:
      if (name == "value" && (allowed & kStarredValue)) {
        return enter_field(&as<StarredExpr>(expression)->value, recorder);
      }
      break;
    case ExprKind::List:
    case ExprKind::Tuple:
      // Lists and tuples share SequenceExpr's elts.
      if (name == "elts" && (allowed & kSequenceElements)) {
        return enter_element(as<SequenceExpr>(expression)->elts, segment, family, recorder);
      }
      break;
    default:
      break;
  }
  schema_fail(family.expression_field, name, expression_kind_name(expression));
}

Expr* walk_expression_path(Seq<Stmt*>& body, PathSpan segments, const ExpressionFamily& family,
                           const Recorder& recorder) {
  // segments[0] is read directly, so segments must not be empty.
  Stmt* statement = enter_module_statement(body, segments[0], family.entry_name, family.entry_index,
                                           family.entry_range, recorder);
  PathSpan rest = segments.subspan(1);
  // Suites are entered while the next name is a suite field: "body[0]/orelse[1]/value" enters the
  // else statement, then stops at "value".
  while (!rest.empty() && is_suite_field_name(rest[0].name)) {
    std::optional<SuiteStep> step = step_into_suite(statement, rest);
    if (!step) schema_fail(family.missing_suite);
    // The link carries required, so later edits know whether this list may be left empty.
    recorder.push(TreeLink{TreeLink::Kind::SuiteStatement, step->required, step->position, step->suite,
                           step->statement});
    statement = step->statement;
    rest = step->rest;
  }
  // A path that ends on a statement names no expression.
  if (rest.empty()) schema_fail(family.ends_on_statement);
  Expr* expression = enter_statement_field(statement, rest[0], family, recorder);
  std::size_t at = 1;
  while (at < rest.size()) expression = enter_expression_field(expression, rest, at, family, recorder);
  return expression;
}

Stmt* walk_statement_path(Seq<Stmt*>& body, PathSpan segments, const StatementFamily& family,
                          const Recorder& recorder) {
  Stmt* statement = enter_module_statement(body, segments[0], family.entry_name, family.entry_index,
                                           family.entry_range, recorder);
  PathSpan rest = segments.subspan(1);
  while (!rest.empty()) {
    // A family with field_text goes through step_into_suite and its fixed index texts; a family
    // without it selects the suite here and reports index errors with its own texts.
    if (family.field_text) {
      std::optional<SuiteStep> step;
      if (is_suite_field_name(rest[0].name)) step = step_into_suite(statement, rest);
      // The segment's name and the statement's kind fill the family text.
      if (!step) schema_fail(family.field_text, rest[0].name, statement_kind_name(statement));
      recorder.push(TreeLink{TreeLink::Kind::SuiteStatement, step->required, step->position, step->suite,
                             step->statement});
      statement = step->statement;
      rest = step->rest;
      continue;
    }
    std::optional<SuiteSelection> selection = select_statement_suite(statement, rest);
    if (!selection) schema_fail(family.no_suite, statement_kind_name(statement));
    const AstPathSegment& index_segment = rest[selection->index_segment];
    if (!index_segment.index) schema_fail(family.suite_index);
    if (*index_segment.index >= selection->suite->size()) schema_fail(family.suite_range);
    auto position = std::uint32_t(*index_segment.index);
    statement = (*selection->suite)[position];
    recorder.push(TreeLink{TreeLink::Kind::SuiteStatement, selection->required, position, selection->suite,
                           statement});
    // For handlers[i]/body[j], index_segment is 1, so two segments are consumed.
    rest = rest.subspan(selection->index_segment + 1);
  }
  return statement;
}

}  // namespace velmora::path_walk
