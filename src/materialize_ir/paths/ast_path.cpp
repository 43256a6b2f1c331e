/*
 * Turns path text into segments and descends from a compound statement into one of its statement
 * lists. parse_ast_path splits the text at every slash and hands each piece to
 * parse_ast_path_segment, which separates a field name from an optional bracketed decimal index; a
 * malformed piece raises SchemaError through schema_fail. select_statement_suite maps a
 * statement's kind and the first segment's name to one of its lists, with branch_body handling the
 * two-segment handlers[i]/body and cases[i]/body forms. step_into_suite then reads the statement
 * index and returns the chosen statement with the segments still left.
 */
#include "materialize_ir/paths/ast_path.h"

#include "materialize_ir/schema_fail.h"

namespace velmora {

using namespace pyparse;

namespace {

// Decimal digits after an optional "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  // A leading "+" is dropped before the digits are checked, so "+3" gives 3, while "+" alone
  // leaves an empty text and fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = std::uint64_t(c - '0');
    // value*10+digit fits only while value <= (UINT64_MAX - digit) / 10. With digit 5 that bound
    // is 1844674407370955161, which yields exactly UINT64_MAX; with digit 6 the bound is one
    // lower, so the same value is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

AstPathSegment parse_ast_path_segment(std::string_view piece) {
  // Only the first "[" splits the piece: "args[1]" gives name "args" and index 1, and a piece with
  // no "[" at all, such as "value", is a plain field with no index.
  std::size_t open = piece.find('[');
  if (open == std::string_view::npos) return AstPathSegment{piece, std::nullopt};
  // "args[" and "args[1" fail here; "args[]" passes this check, but its empty digit text then
  // fails in parse_index.
  if (open + 1 == piece.size() || piece.back() != ']') {
    schema_fail("invalid native AST path segment `{}`", piece);
  }
  // The length piece.size() - open - 2 drops both brackets: for "body[12]" (size 8, open 4) it
  // takes the 2 characters "12".
  std::optional<std::uint64_t> index = parse_index(piece.substr(open + 1, piece.size() - open - 2));
  if (!index) schema_fail("invalid native AST path index `{}`", piece);
  return AstPathSegment{piece.substr(0, open), index};
}

AstPath parse_ast_path(std::string_view text) {
  AstPath segments;
  // The root returns no segments at all, so any caller that reads segments[0] must rule out the
  // root first.
  if (text.empty() || text == ".") return segments;
  // Pieces are one more than the slashes, because empty pieces are kept: "a//b" gives three
  // segments, the middle one with an empty name.
  std::size_t count = 1;
  for (char c : text) count += c == '/';
  segments.reserve(count);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view piece = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    segments.push_back(parse_ast_path_segment(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::uint64_t require_segment_index(const AstPathSegment& segment) {
  if (!segment.index) schema_fail("{} path segment requires an index", segment.name);
  return *segment.index;
}

bool is_suite_field_name(std::string_view name) {
  return name == "body" || name == "orelse" || name == "handlers" || name == "cases" ||
         name == "finalbody";
}

const char* statement_kind_name(const Stmt* statement) { return stmt_kind_name(statement->kind); }
const char* expression_kind_name(const Expr* expression) { return expr_kind_name(expression->kind); }

namespace {

// The handler's or case's body entered by `segments[0]` (handlers[i] or
// cases[i]) and `segments[1]` (body).
template <class Branch, class BodyOf>
SuiteSelection branch_body(Seq<Branch>& branches, PathSpan segments, const char* range_text,
                           BodyOf body_of) {
  std::uint64_t index = require_segment_index(segments[0]);
  if (index >= branches.size()) schema_fail(range_text);
  // Only the name of segments[1] is checked here; its index is read later by the caller, through
  // index_segment 1.
  if (segments.size() < 2 || segments[1].name != "body") {
    schema_fail("branch statement path must enter its body");
  }
  // index_segment 1 places the statement index on the "body" segment. A handler's or case's body
  // is always required to keep a statement.
  return SuiteSelection{&body_of(branches[index]), 1, true};
}

}  // namespace

std::optional<SuiteSelection> select_statement_suite(Stmt* statement, PathSpan segments) {
  std::string_view name = segments[0].name;
  // index_segment 0 means the statement index sits on the same segment as the field name, as in
  // "body[3]".
  auto plain = [](Seq<Stmt*>& suite, bool required) { return SuiteSelection{&suite, 0, required}; };
  switch (statement->kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      if (name == "body") return plain(as<FunctionDefStmt>(statement)->body, true);
      break;
    case StmtKind::ClassDef:
      if (name == "body") return plain(as<ClassDefStmt>(statement)->body, true);
      break;
    case StmtKind::With:
    case StmtKind::AsyncWith:
      if (name == "body") return plain(as<WithStmt>(statement)->body, true);
      break;
    case StmtKind::For:
    case StmtKind::AsyncFor: {
      auto* loop = as<ForStmt>(statement);
      if (name == "body") return plain(loop->body, true);
      if (name == "orelse") return plain(loop->orelse, false);
      break;
    }
    case StmtKind::While: {
      auto* loop = as<WhileStmt>(statement);
      if (name == "body") return plain(loop->body, true);
      if (name == "orelse") return plain(loop->orelse, false);
      break;
    }
    case StmtKind::If: {
      auto* branch = as<IfStmt>(statement);
      if (name == "body") return plain(branch->body, true);
      if (name == "orelse") return plain(branch->orelse, false);
      break;
    }
    case StmtKind::Try:
    case StmtKind::TryStar: {
      auto* block = as<TryStmt>(statement);
      if (name == "body") return plain(block->body, true);
      if (name == "orelse") return plain(block->orelse, false);
      // A finally block is required only when the try has no handlers, so that the try keeps at
      // least one clause.
      if (name == "finalbody") return plain(block->finalbody, finally_block_required(*block));
      if (name == "handlers") {
        return branch_body(block->handlers, segments, "handler index is out of range",
                           [](ExceptHandler* handler) -> Seq<Stmt*>& { return handler->body; });
      }
      break;
    }
    case StmtKind::Match:
      if (name == "cases") {
        return branch_body(as<MatchStmt>(statement)->cases, segments, "case index is out of range",
                           [](MatchCase& match_case) -> Seq<Stmt*>& { return match_case.body; });
      }
      break;
    default:
      break;
  }
  // An unknown name, or a kind with no suites, yields no selection and leaves the error text to
  // the caller.
  return std::nullopt;
}

std::optional<SuiteStep> step_into_suite(Stmt* statement, PathSpan segments) {
  std::optional<SuiteSelection> selection = select_statement_suite(statement, segments);
  if (!selection) return std::nullopt;
  const AstPathSegment& index_segment = segments[selection->index_segment];
  std::uint64_t index = require_segment_index(index_segment);
  // The index is checked against the list's current size, not the size it had when the path was
  // written.
  if (index >= selection->suite->size()) schema_fail("statement index is out of range");
  // rest starts after the index segment: for "handlers[0]/body[2]/value" it is just "value".
  return SuiteStep{(*selection->suite)[index], selection->suite, std::uint32_t(index),
                   selection->required, segments.subspan(selection->index_segment + 1)};
}

}  // namespace velmora
