// Private to the parser: the token array it works on and the recursive-descent
// parser class whose members are spread over the parser_*.cpp files.
//
// The parser follows CPython 3.12's PEG grammar rule by rule, but avoids its
// backtracking where the outcome is the same: assignment targets are parsed as
// expressions and then checked and switched to Store/Del, and alternatives that
// share a prefix are told apart by lookahead. Node ranges are taken from the
// first and last token of the rule that builds the node, as CPython does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pyparse/interrupt_check.h"
#include "pyparse/node_tally.h"
#include "pyparse/stack_limit.h"
#include "pyparse/syntax_tree.h"
#include "pyparse/token_codes.h"
#include "pyparse/tokenizer.h"

namespace pyparse::detail {

// A parse reserves room for at most this many tokens before it tokenizes,
// whatever the size of its text; a larger token array grows as it fills.
inline constexpr std::size_t kReserveTokens = std::size_t(1) << 20;
// Bytes of parse scratch (token arrays and the parser's buffers) that the
// process keeps between parses, all threads together (see BufferLease).
inline constexpr std::size_t kScratchBound = std::size_t(8) << 20;

// Reusable buffers, kept between parses so that a parse allocates nothing
// but its arena once the buffers have grown.
struct ParserBuffers {
  TokenArray toks;
  std::vector<void*> ptrs;
  std::vector<Keyword*> keywords;
  std::vector<ParameterEntry> params;
  std::vector<WithItem> withitems;
  std::vector<MatchCase> cases;
  std::vector<Comprehension> comps;
  std::vector<CompareOperator> cmpops;
  std::vector<Text> texts;
  struct Piece {
    Expr* expr;          // a FormattedValue, or null for a text piece
    ByteRange range;
    std::uint32_t offset;  // text pieces: value in `strbuf`
    std::uint32_t length;
    bool unicode_kind;   // u-prefixed string
  };
  std::vector<Piece> pieces;
  // A run of prefix operators (prefix_count of them from token `start`), or
  // the base of a `**` (prefix_count 0), waiting for its operand.
  struct PendingOperator {
    Expr* base;
    std::size_t start;
    std::size_t prefix_count;
  };
  std::vector<PendingOperator> pending;
  std::string strbuf;
  std::string tmp;
  std::string tmp2;
  // Identifiers of the current parse, keyed by their source bytes. A slot
  // is in use when its generation is the current one.
  struct InternSlot {
    const char* key = nullptr;
    // The key's first sixteen bytes (name_word()): names no longer than that
    // are told apart without reading the key's text, far back in the source.
    std::uint64_t head[2] = {0, 0};
    std::uint32_t value_source_length = 0;
    std::uint32_t hash = 0;
    std::uint32_t generation = 0;
    Text value;
  };
  std::vector<InternSlot> intern;
  std::size_t intern_used = 0;
  std::uint32_t generation = 0;
  ParserBuffers* next = nullptr;  // the set below it, while it waits for a parse
};

class Parser {
 public:
  // `interrupt`, when given, is called every kInterruptNodes nodes and may
  // throw to end the parse.
  Parser(std::string_view source, Arena& arena, ParserBuffers& buffers, InterruptCheck interrupt = nullptr);

  // Tokenizes the whole text, then parses it into `out`. On failure returns
  // false; error_text() describes the first error.
  bool parse(Module& out);
  // The nodes of the tree parse() built, counted as it built them.
  const NodeTally& tally() const { return tally_; }
  std::string error_text() const;

 private:
  // ---------------------------------------------------------- tokens
  bool tokenize();
  std::uint8_t k() const { return toks_[pos_].kind; }
  std::uint8_t k_at(std::size_t i) const { return toks_[i].kind; }
  std::uint8_t peek_kind(std::size_t ahead = 1) const {
    std::size_t i = pos_ + ahead;
    if (i >= toks_.size()) i = toks_.size() - 1;
    if (i > furthest_) furthest_ = i;
    return toks_[i].kind;
  }
  void advance() {
    ++pos_;
    if (pos_ > furthest_) furthest_ = pos_;
  }
  bool accept(std::uint8_t kind) {
    if (toks_[pos_].kind != kind) return false;
    advance();
    return true;
  }
  bool at_soft(Soft s) const { return toks_[pos_].kind == kName && toks_[pos_].soft == s; }
  // Scratch sizes at a backtracking point, to undo a failed attempt.
  struct Marks {
    std::size_t ptrs, keywords, params, withitems, cases, comps, cmpops, texts, pieces, strbuf;
    NodeTally tally;
  };
  Marks marks() const;
  void rewind(std::size_t pos, const Marks& m);
  std::string_view text(const Tok& t) const { return src_.substr(t.start, t.end - t.start); }
  // Range from the first byte of token `start_tok` to the end of the last
  // token consumed, not counting NEWLINE, INDENT and DEDENT (as CPython).
  ByteRange span(std::size_t start_tok) const { return ByteRange{toks_[start_tok].start, last_end()}; }
  std::uint32_t last_end() const {
    // Usually the token just consumed.
    if (pos_ > 0) {
      const Tok& t = toks_[pos_ - 1];
      if (t.kind != kNewline && t.kind != kIndent && t.kind != kDedent && t.kind != kEnd) return t.end;
    }
    return last_end_after_layout();
  }
  std::uint32_t last_end_after_layout() const;

  // ---------------------------------------------------------- errors
  // A hard error ends the whole parse (CPython raises it from an action or a
  // forced token); a soft failure lets the caller try something else.
  std::nullptr_t raise(std::string message, std::uint32_t offset);
  std::nullptr_t raise_at_current(std::string message) { return raise(std::move(message), toks_[pos_].start); }
  std::nullptr_t too_complex() { return raise("too complex", toks_[pos_].start); }

  // One step of recursion, standing for `frames` rule calls of CPython's
  // parser (see frames_). Fails as too complex where CPython's parser would
  // overflow its stack, or when this thread's stack runs low.
  struct DepthGuard {
    Parser& p;
    int frames;
    bool ok;
    DepthGuard(Parser& parser, int n)
        : p(parser),
          frames(n),
          ok((parser.frames_ += n) + kDescentFrames <= kMaxFrames && !parser.stack_limit_.reached()) {
      if (!ok) parser.too_complex();
    }
    ~DepthGuard() { p.frames_ -= frames; }
  };
  // `parse()` counted as `frames` rule calls of CPython's parser.
  Expr* nested_expression(int frames, Expr* (Parser::*parse)()) {
    DepthGuard guard(*this, frames);
    return guard.ok ? (this->*parse)() : nullptr;
  }
  // A run of `n` prefix operators: CPython nests one rule call per operator.
  static int operator_frames(std::size_t n) { return n < kMaxFrames ? int(n) : kMaxFrames; }

  // ---------------------------------------------------------- node helpers
  // Every node of the tree is counted where it is made (see tally()); the
  // few made and then left out of the tree are taken off again (uncount()),
  // and a rewind restores the count of its mark.
  template <class T>
  T* node(ByteRange range) {
    static_assert(std::is_same_v<T, Arg> || std::is_same_v<T, Keyword> || std::is_same_v<T, Alias> ||
                  std::is_same_v<T, ExceptHandler>);
    T* n = arena_.make<T>();
    n->range = range;
    if constexpr (std::is_same_v<T, Arg>) tally_.add(tally_slots::kArg);
    if constexpr (std::is_same_v<T, Keyword>) tally_.add(tally_slots::kKeyword);
    if constexpr (std::is_same_v<T, Alias>) tally_.add(tally_slots::kAlias);
    if constexpr (std::is_same_v<T, ExceptHandler>) tally_.add(tally_slots::kExceptHandler);
    return n;
  }
  void uncount(const Expr* e) { --tally_.slots[tally_slot(e->kind)]; }
  // ConstantExpr has a `kind` field of its own, so the node kind is set
  // through the base class.
  static void set_kind(Expr* e, ExprKind kind) { e->kind = kind; }
  static void set_kind(Stmt* s, StmtKind kind) { s->kind = kind; }
  static void set_kind(Pattern* p, PatternKind kind) { p->kind = kind; }
  static void set_kind(TypeParam* p, TypeParamKind kind) { p->kind = kind; }
  template <class T, class K>
  T* node(K kind, ByteRange range) {
    if (--until_interrupt_ == 0) poll_interrupt();
    T* n = arena_.make<T>();
    set_kind(n, kind);
    n->range = range;
    tally_.add(tally_slot(kind));
    return n;
  }
  void poll_interrupt();
  Text identifier(const Tok& t);  // interned, NFKC-normalised
  void new_intern_generation();
  // The identifier table grows to at most this many slots.
  static constexpr std::size_t kMaxInternSlots = std::size_t(1) << 15;
  NameExpr* name_expr(std::size_t tok, ExprContext ctx);
  // NAME, consumed into `out`; false (nothing consumed) at any other token.
  bool name_token(Text& out) {
    if (k() != kName) return false;
    out = identifier(toks_[pos_]);
    advance();
    return true;
  }
  // ['as' NAME]
  bool as_name(OptText& out) {
    if (!accept(kAs)) return true;
    Text name;
    if (!name_token(name)) return false;
    out = name;
    return true;
  }
  bool at_comprehension() const { return k() == kFor || (k() == kAsync && peek_kind() == kFor); }
  template <class T>
  Seq<T*> take_ptrs(std::size_t mark) {
    std::size_t n = buf_.ptrs.size() - mark;
    Seq<T*> s;
    if (n) {
      s.items = arena_.allocate_array<T*>(n);
      std::memcpy(static_cast<void*>(s.items), buf_.ptrs.data() + mark, n * sizeof(void*));
    }
    s.count = s.capacity = static_cast<std::uint32_t>(n);
    buf_.ptrs.resize(mark);
    return s;
  }
  template <class T>
  Seq<T> take(std::vector<T>& v, std::size_t mark) {
    Seq<T> s = Seq<T>::from(arena_, v.data() + mark, v.size() - mark);
    v.resize(mark);
    return s;
  }
  void push(void* p) { buf_.ptrs.push_back(p); }
  // The list `first (sep item)*` into `out`. After a separator the list goes
  // on only while `more()` holds, so a trailing separator can end it. A
  // `close` token other than kEnd must follow the list.
  template <class T, class Item, class More>
  bool item_list(T* first, std::uint8_t sep, Item item, More more, Seq<T*>& out,
                 std::uint8_t close = kEnd) {
    Restore<std::vector<void*>> restore(buf_.ptrs);
    std::size_t mark = buf_.ptrs.size();
    push(first);
    while (accept(sep) && more()) {
      T* e = item();
      if (!e) return false;
      push(e);
    }
    if (close != kEnd && !accept(close)) return false;
    out = take_ptrs<T>(mark);
    return true;
  }
  // `first (',' item)*` as a Tuple from token `start` (see item_list).
  template <class Item, class More>
  SequenceExpr* tuple_list(Expr* first, std::size_t start, Item item, More more) {
    Seq<Expr*> elts;
    if (!item_list(first, kComma, item, more, elts)) return nullptr;
    auto* t = node<SequenceExpr>(ExprKind::Tuple, span(start));
    t->elts = elts;
    return t;
  }
  // `first (',' item)* [','] close`: the rest of a bracketed display.
  template <class T, class Item>
  bool bracketed_list(T* first, std::uint8_t close, Item item, Seq<T*>& out) {
    return item_list(first, kComma, item, [this, close] { return k() != close; }, out, close);
  }
  // Keys and values pushed in turn onto ptrs since `mark`, as two sequences.
  template <class K, class V>
  void take_pairs(std::size_t mark, Seq<K*>& keys, Seq<V*>& values) {
    std::size_t n = (buf_.ptrs.size() - mark) / 2;
    keys.items = arena_.allocate_array<K*>(n);
    values.items = arena_.allocate_array<V*>(n);
    keys.count = keys.capacity = values.count = values.capacity = std::uint32_t(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys.items[i] = static_cast<K*>(buf_.ptrs[mark + 2 * i]);
      values.items[i] = static_cast<V*>(buf_.ptrs[mark + 2 * i + 1]);
    }
    buf_.ptrs.resize(mark);
  }
  // Truncates a scratch vector back to a mark when a rule fails.
  template <class V>
  struct Restore {
    V& v;
    std::size_t mark;
    Restore(V& vec) : v(vec), mark(vec.size()) {}
    ~Restore() {
      if (v.size() > mark) v.resize(mark);
    }
  };

  // ---------------------------------------------------------- statements
  bool statements_until_dedent();  // pushes statements onto ptrs
  bool statement();                // pushes one or more statements
  bool simple_stmts();
  Stmt* simple_stmt();
  Stmt* expression_statement();
  Stmt* return_stmt();
  Stmt* raise_stmt();
  Stmt* global_stmt(StmtKind kind);
  Stmt* del_stmt();
  Stmt* assert_stmt();
  Stmt* import_name();
  Stmt* import_from();
  Alias* dotted_as_name();
  bool dotted_name(Text& out);
  Stmt* type_alias();
  bool block(Seq<Stmt*>& out, const char* what, std::size_t header_tok);
  bool colon_block(Seq<Stmt*>& out, const char* what, std::size_t header_tok);  // ':' block
  bool else_block(Seq<Stmt*>& out);
  Stmt* if_stmt();
  Stmt* while_stmt();
  Stmt* for_stmt();
  Stmt* with_stmt();
  bool with_items(bool parenthesized);
  Stmt* try_stmt();
  Stmt* function_def(std::size_t mark_decorators);
  Stmt* class_def(std::size_t mark_decorators);
  Stmt* decorated();
  Stmt* match_stmt();
  Expr* subject_expr();
  bool case_block();
  bool type_params(Seq<TypeParam*>& out);
  TypeParam* type_param();

  // ---------------------------------------------------------- parameters
  Arguments* parameters(bool lambda);
  Arg* param(bool lambda, bool star_annotation);

  // ---------------------------------------------------------- expressions
  Expr* star_expressions();
  Expr* star_expression();
  Expr* star_named_expression(bool* walrus = nullptr);
  Expr* starred_bitwise_or();
  StarredExpr* starred(Expr* value, std::size_t start);
  Expr* named_expression(bool* walrus = nullptr);
  Expr* expression();
  Expr* yield_expr();
  Expr* annotated_rhs();
  Expr* lambdef();
  Expr* disjunction();
  Expr* bitwise_or();
  Expr* operators(int min_prec);
  bool compare_operator(CompareOperator& op);
  Expr* factor();
  Expr* operator_chain(Expr* base, std::size_t base_start);
  Expr* await_primary();
  Expr* primary();
  Expr* primary_tail(Expr* e, std::size_t start);
  // '.' NAME after `value`, which began at token `start`; inline, as every
  // attribute access goes through it.
  Expr* attribute(Expr* value, std::size_t start) {
    advance();
    Text attr;
    if (!name_token(attr)) return nullptr;
    auto* a = node<AttributeExpr>(ExprKind::Attribute, span(start));
    a->value = value;
    a->attr = attr;
    return a;
  }
  Expr* atom();
  Expr* paren_atom();
  Expr* list_atom();
  Expr* brace_atom();
  Expr* number();
  Expr* call(Expr* func, std::size_t start);
  // Call arguments up to the closing parenthesis (not consumed): positional
  // items onto ptrs, keywords onto keywords. With allow_genexp, a lone
  // generator argument comes back in *genexp instead.
  bool arguments(bool allow_genexp, Expr** genexp, std::size_t lpar_tok);
  Expr* slices();
  Expr* slice_item();
  bool for_if_clauses(Seq<Comprehension>& out);
  bool can_start_expression(std::uint8_t kind) const;
  bool can_start_primary(std::uint8_t kind) const;
  bool at_star_expression() const { return can_start_expression(k()) || k() == kStar; }

  // ---------------------------------------------------------- targets
  bool to_store(Expr* e, bool allow_starred);
  bool to_del(Expr* e);
  bool is_single_target(Expr* e) const;
  Expr* star_targets();
  Expr* star_target();

  // ---------------------------------------------------------- strings
  Expr* strings();
  bool fstring();
  bool replacement_field(bool raw, bool in_format_spec, Expr** spec_item);
  Expr* format_spec(std::size_t colon_tok);
  bool decode_middle(const Tok& t, bool raw, std::string& out);
  std::uint32_t fstring_end_offset(std::uint32_t fallback) const;
  bool debug_text(std::uint32_t from, std::uint32_t to, bool raw, std::string& out);
  ConstantExpr* str_constant(std::string_view value, ByteRange range, bool unicode_kind);

  // ---------------------------------------------------------- patterns
  Pattern* patterns();
  Pattern* pattern();
  Pattern* or_pattern();
  Pattern* closed_pattern();
  Pattern* mapping_pattern();
  Pattern* class_pattern(Expr* cls, std::size_t start);
  Pattern* maybe_star_pattern();
  Expr* name_or_attr();
  Expr* signed_number(bool& ok);
  Expr* literal_expr();
  Pattern* sequence_pattern(Pattern* first, std::uint8_t close, std::size_t start);
  bool capture_target(OptText& out);
  bool can_start_pattern(std::uint8_t kind) const;
  Text u_kind();

  // CPython's parser refuses input that nests more than kMaxFrames rule calls
  // ("too complex"), which lambdas, powers and lambda defaults reach before
  // the tree gets too deep. frames_ counts the rule calls CPython's parser has
  // open at the current point, never more: statements, blocks, simple
  // statements' values, lambdas, lambda defaults, powers and prefix operators
  // add what CPython's rules add there; other rules add nothing. Brackets add
  // nothing either: CPython's memoized rules may first reach a bracket's
  // contents by a shorter way than the one that builds the node. So nesting
  // inside brackets, or in def, class, else, elif and case blocks (one or two
  // calls more than an if block), may go a little deeper here than in CPython.
  // Below any point, CPython opens kDescentFrames more calls on its way from
  // `disjunction` down to an atom.
  static constexpr int kMaxFrames = 6000;
  static constexpr int kDescentFrames = 22;
  // From file to the first statement: file, statements and its loop.
  static constexpr int kModuleFrames = 3;
  // A statement: statement, then compound_stmt and the statement's own rule,
  // or simple_stmts and simple_stmt. A block: block, then statements and its
  // loop, or simple_stmts and simple_stmt.
  static constexpr int kStatementFrames = 3;
  static constexpr int kBlockFrames = 3;
  // Where a simple statement's values begin: its first expression
  // (star_expressions, star_expression), the value of `=` or of an augmented
  // assignment (assignment, its group, star_expressions, star_expression), an
  // annotation (assignment), an annotated value (assignment, its group,
  // annotated_rhs, star_expressions, star_expression), a returned value
  // (return_stmt, star_expressions, star_expression).
  static constexpr int kFirstExpressionFrames = 2;
  static constexpr int kAssignedValueFrames = 4;
  static constexpr int kAnnotationFrames = 1;
  static constexpr int kAnnotatedValueFrames = 5;
  static constexpr int kReturnValueFrames = 3;
  // An expression; a lambda; a lambda parameter's default (lambda_params,
  // lambda_parameters, the parameter loop, the parameter, default and its
  // group); one `**` (factor, power).
  static constexpr int kExpressionFrames = 1;
  static constexpr int kLambdaFrames = 1;
  static constexpr int kLambdaDefaultFrames = 6;
  static constexpr int kPowerFrames = 2;
  // At least this many for a pattern and for an f-string's replacement field.
  static constexpr int kPatternFrames = 1;
  static constexpr int kReplacementFieldFrames = 1;
  // Room below the deepest rule for the frames up to the next depth check and
  // for the allocator and ICU calls made from there.
  static constexpr std::size_t kStackReserve = 64 * 1024;

  std::string_view src_;
  Arena& arena_;
  ParserBuffers& buf_;
  // The tokens, fixed once tokenize() is done: read through a plain view, so
  // that looking at the current token is two loads.
  struct TokenView {
    const Tok* data = nullptr;
    std::size_t count = 0;
    const Tok& operator[](std::size_t i) const { return data[i]; }
    std::size_t size() const { return count; }
  };
  TokenView toks_;
  std::size_t pos_ = 0;
  mutable std::size_t furthest_ = 0;
  int frames_ = kModuleFrames;
  StackLimit stack_limit_ = StackLimit::for_current_thread(kStackReserve);
  // A few milliseconds of parsing between two calls of the caller's check.
  static constexpr std::uint32_t kInterruptNodes = 1u << 14;
  InterruptCheck interrupt_;
  std::uint32_t until_interrupt_;  // nodes left to make before the next call

  bool hard_error_ = false;
  std::string error_message_;
  std::uint32_t error_offset_ = 0;
  NodeTally tally_;
  bool token_error_ = false;
  std::string token_error_message_;
  std::uint32_t token_error_offset_ = 0;
  Text u_text_;
  std::size_t token_error_index_ = 0;
};

// Depth of the deepest node of a parsed module (levels as kMaxTreeDepth counts
// them), measured without recursion. Stops early once `limit` is exceeded and
// reports the offset of the node found too deep.
int module_depth(const Module& module, int limit, std::uint32_t& deep_offset);

}  // namespace pyparse::detail
