// The walks that follow an AST path from a module's statement list down to a
// statement or an expression. Each operation that takes a path has its own
// family of error texts and its own set of fields it may enter; the walks are
// shared, the families differ. Used by the navigations, the edits and the
// splices; not a public interface.
#pragma once

#include <cstdint>

#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/edit_target.h"

namespace velmora::path_walk {

// Statement fields an expression family may enter.
enum StatementField : std::uint16_t {
  kReturnValue = 1 << 0,
  kDeleteTargets = 1 << 1,
  kAssignValue = 1 << 2,
  kAssignTargets = 1 << 3,
  kExprValue = 1 << 4,
};

// Expression fields an expression family may enter.
enum ExpressionField : std::uint16_t {
  kBinOpOperands = 1 << 0,
  kCompareOperands = 1 << 1,
  kCallFunc = 1 << 2,
  kCallArgs = 1 << 3,
  kCallKeywordValues = 1 << 4,
  kAttributeValue = 1 << 5,
  kSubscriptParts = 1 << 6,
  kStarredValue = 1 << 7,
  kSequenceElements = 1 << 8,
};

struct ExpressionFamily {
  const char* root;               // the path is the module root
  const char* entry_name;         // first segment not "body" ({} its name)
  const char* entry_index;        // first segment without index
  const char* entry_range;        // first index out of range
  const char* missing_suite;      // a suite name the statement does not have
  const char* ends_on_statement;  // no statement field follows the suites
  const char* return_missing;     // `return` without value
  const char* statement_field;    // field not entered ({} name, {} kind)
  const char* expression_field;   // field not entered ({} name, {} kind)
  const char* element_index;      // list element without index ({} name)
  const char* element_range;      // list index out of range
  std::uint16_t statement_fields;
  std::uint16_t expression_fields;
};

extern const ExpressionFamily kLocatorFamily;      // resolve_locator_kind
extern const ExpressionFamily kMutableFamily;      // expression_at_path_mut
extern const ExpressionFamily kCopyFamily;         // clone_expression_at_path
extern const ExpressionFamily kCallFamily;         // call_at_path_mut
extern const ExpressionFamily kReplacementFamily;  // replace_expression_at_path

// Collects the links of a walk into an edit target, when one is given.
struct Recorder {
  EditTarget* target = nullptr;
  pyparse::Arena* arena = nullptr;
  void push(const TreeLink& link) const {
    if (target) target->push(*arena, link);
  }
};

// The first segment of a statement path: body[i] of the module.
pyparse::Stmt* enter_module_statement(pyparse::Seq<pyparse::Stmt*>& body, const AstPathSegment& first,
                                      const char* name_text, const char* index_text,
                                      const char* range_text, const Recorder& recorder);

// Enters the statement field named by `segment`.
pyparse::Expr* enter_statement_field(pyparse::Stmt* statement, const AstPathSegment& segment,
                                     const ExpressionFamily& family, const Recorder& recorder);

// Enters the expression field named by segments[at] (a keyword's value takes
// two segments) and advances `at` past what it used.
pyparse::Expr* enter_expression_field(pyparse::Expr* expression, PathSpan segments, std::size_t& at,
                                      const ExpressionFamily& family, const Recorder& recorder);

// The expression at a non-root path, through suites, one statement field and
// expression fields, by the family's rules.
pyparse::Expr* walk_expression_path(pyparse::Seq<pyparse::Stmt*>& body, PathSpan segments,
                                    const ExpressionFamily& family, const Recorder& recorder);

// Error texts of the walks to a statement.
struct StatementFamily {
  const char* root;
  const char* entry_name;
  const char* entry_index;
  const char* entry_range;
  // Suites are stepped by step_into_suite, and any other segment fails with
  // `field_text` ({} name, {} kind) - the statement copy. Otherwise by
  // select_statement_suite with the three texts below - splices.
  const char* field_text;
  const char* no_suite;     // {} kind
  const char* suite_index;  // index segment without index
  const char* suite_range;  // index out of range
};

extern const StatementFamily kStatementCopyFamily;  // clone_statement_at_path
extern const StatementFamily kSpliceFamily;         // splice_statements_at_path
extern const StatementFamily kReplacementStatementFamily;  // replace_statement_at_path

// The statement at a non-root path; its last link is a statement link.
pyparse::Stmt* walk_statement_path(pyparse::Seq<pyparse::Stmt*>& body, PathSpan segments,
                                   const StatementFamily& family, const Recorder& recorder);

}  // namespace velmora::path_walk
