/*
 * Tests the arena allocator, the Seq container, the kind-name functions and deep cloning of syntax
 * trees. The arena tests cover alignment, requests larger than a block, rejection of sizes that
 * overflow, moves, and borrowing arenas that allocate inside their source. build_sample assembles
 * a small module by hand, with a function, an assignment, a call and a match statement. Walk
 * renders a tree to a string and records the address of every node and text it visits. The clone
 * tests compare those renderings and check that the copy shares no address with the original.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "pyparse/arena.h"
#include "pyparse/syntax_tree.h"

namespace pyparse {
namespace {

TEST(Arena, AlignmentAndLargeBlocks) {
  Arena a;
  for (std::size_t align : {1, 2, 4, 8, 16, 64, 256}) {
    a.allocate(1, 1);  // misalign the cursor
    // The modulo check below passes only if allocate rounds the cursor up to a multiple of align;
    // streaming align names the failing case.
    void* p = a.allocate(24, align);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << align;
  }
  char* small = static_cast<char*>(a.allocate(8, 8));
  // A request far above the block size gets its own block; the current
  // block keeps serving small requests right after the previous one.
  char* big = static_cast<char*>(a.allocate(1 << 22, 16));
  // Writing all 4 MiB (1 << 22 bytes) checks that the whole separate block is usable memory.
  std::memset(big, 0xab, 1 << 22);
  char* after = static_cast<char*>(a.allocate(8, 8));
  EXPECT_EQ(after, small + 8);
  // Reserved counts what the arena holds and used counts what it handed out, so reserved must be
  // at least used.
  EXPECT_GE(a.bytes_reserved(), a.bytes_used());
  // Rounding SIZE_MAX - 8 up for alignment, or adding it to the cursor, would wrap around; the
  // arena is expected to throw instead.
  EXPECT_THROW(a.allocate(SIZE_MAX - 8, 8), std::bad_alloc);
  // SIZE_MAX / 4 elements of 8 bytes is about twice SIZE_MAX bytes, so count times size overflows
  // and must be caught before allocating.
  EXPECT_THROW(a.allocate_array<std::uint64_t>(SIZE_MAX / 4), std::bad_alloc);
}

TEST(Arena, MoveKeepsAllocations) {
  Arena a;
  std::string_view t = a.copy_text("hello");
  Arena b(std::move(a));
  EXPECT_EQ(t, "hello");
  // A moved-from arena reports nothing used, even though its text is still reachable through t.
  EXPECT_EQ(a.bytes_used(), 0u);
  Arena c;
  c.copy_text("x");
  // Move assignment over an arena that already holds "x": the text from a must survive this second
  // move too.
  c = std::move(b);
  EXPECT_EQ(t, "hello");
  // The moved-from arena must stay usable, here for an empty copy.
  EXPECT_TRUE(a.copy_text("").empty());
}

TEST(Arena, BorrowingArenaAllocatesInItsSource) {
  Arena source;
  const std::string_view first = source.copy_text("first");
  std::string_view borrowed_text;
  {
    // Built from the source, the borrowing arena owns no block; its allocations land in the
    // source's memory.
    Arena borrowing(source);
    EXPECT_TRUE(borrowing.borrows());
    borrowed_text = borrowing.copy_text("borrowed");
    // Its allocations follow the source's own in the source's block.
    EXPECT_EQ(borrowed_text.data(), first.data() + first.size());
    borrowing.allocate(1 << 20, 16);  // beyond any block: the source takes it as well
    // Nothing is reserved by the borrower itself, yet used still counts its requests: "borrowed"
    // is 8 bytes, so 8 + 1048576 = 1048584.
    EXPECT_EQ(borrowing.bytes_reserved(), 0u);
    EXPECT_EQ(borrowing.bytes_used(), borrowed_text.size() + (1 << 20));
    Arena moved(std::move(borrowing));
    EXPECT_TRUE(moved.borrows());
    // Moving hands the borrowing link over, so the moved-from arena stops borrowing.
    EXPECT_FALSE(borrowing.borrows());
    // The moved arena keeps allocating in the source's block, right after "borrowed".
    EXPECT_EQ(moved.copy_text("again").data(), borrowed_text.data() + borrowed_text.size());
  }
  // What it handed out lives as long as the source.
  EXPECT_EQ(borrowed_text, "borrowed");
  EXPECT_GE(source.bytes_reserved(), source.bytes_used());
  // The source's usage includes its own 5 bytes, the borrower's 8, the 1 MiB block and "again".
  EXPECT_GE(source.bytes_used(), first.size() + borrowed_text.size() + (1 << 20));
}

TEST(Seq, InsertSpliceErase) {
  Arena a;
  Seq<int> s;
  for (int i = 0; i < 10; ++i) s.push_back(a, i);
  s.insert(a, 0, -1);
  // Trace: after the pushes and the insert, s is -1,0,1,…,9. from copies its first two items
  // (-1,0). Index 5 holds 4, which the splice replaces, and erase(0) then drops the leading -1.
  Seq<int> two = Seq<int>::from(a, s.items, 2);
  s.splice(a, 5, two);  // replaces the 4 by -1, 0
  s.erase(0);
  std::string got;
  for (int v : s) got += std::to_string(v) + ",";
  EXPECT_EQ(got, "0,1,2,3,-1,0,5,6,7,8,9,");
}

// Checks at least one name from each name function against the spelling of Python's ast classes.
TEST(Names, MatchPythonAst) {
  EXPECT_STREQ(stmt_kind_name(StmtKind::FunctionDef), "FunctionDef");
  EXPECT_STREQ(stmt_kind_name(StmtKind::TryStar), "TryStar");
  EXPECT_STREQ(stmt_kind_name(StmtKind::Continue), "Continue");
  EXPECT_STREQ(expr_kind_name(ExprKind::Slice), "Slice");
  EXPECT_STREQ(expr_kind_name(ExprKind::JoinedStr), "JoinedStr");
  EXPECT_STREQ(pattern_kind_name(PatternKind::MatchOr), "MatchOr");
  EXPECT_STREQ(type_param_kind_name(TypeParamKind::TypeVarTuple), "TypeVarTuple");
  EXPECT_STREQ(binary_operator_name(BinaryOperator::FloorDiv), "FloorDiv");
  EXPECT_STREQ(binary_operator_name(BinaryOperator::MatMult), "MatMult");
  EXPECT_STREQ(unary_operator_name(UnaryOperator::USub), "USub");
  EXPECT_STREQ(compare_operator_name(CompareOperator::NotIn), "NotIn");
  EXPECT_STREQ(bool_operator_name(BoolOperator::Or), "Or");
  EXPECT_STREQ(expr_context_name(ExprContext::Del), "Del");
}

Module build_sample() {
  Module m;
  // Every node and text comes from the module's own arena, so a clone's addresses can be told
  // apart from these.
  Arena& A = *m.arena;
  auto name = [&](std::string_view id, std::uint32_t at) {
    auto* n = A.make<NameExpr>();
    n->kind = ExprKind::Name;
    n->range = {at, at + std::uint32_t(id.size())};
    n->id = A.copy_text(id);
    return static_cast<Expr*>(n);
  };
  auto* def = A.make<FunctionDefStmt>();
  def->kind = StmtKind::FunctionDef;
  def->range = {0, 80};
  def->name = A.copy_text("f");
  def->args = A.make<Arguments>();
  auto* pa = A.make<Arg>();
  pa->arg = A.copy_text("a");
  pa->range = {6, 7};
  auto* one = A.make<ConstantExpr>();
  static_cast<Expr*>(one)->kind = ExprKind::Constant;
  one->value.kind = ConstantKind::Int;
  one->value.text = A.copy_text("1");
  def->args->args.push_back(A, ParameterEntry{pa, one});
  auto* kb = A.make<Arg>();
  kb->arg = A.copy_text("b");
  kb->annotation = name("int", 20);
  // A keyword-only parameter without a default; Walk renders the null default as "-;".
  def->args->kwonlyargs.push_back(A, ParameterEntry{kb, nullptr});

  auto* assign = A.make<AssignStmt>();
  assign->kind = StmtKind::Assign;
  auto* attr = A.make<AttributeExpr>();
  attr->kind = ExprKind::Attribute;
  attr->value = name("x", 30);
  attr->attr = A.copy_text("y");
  attr->ctx = ExprContext::Store;
  assign->targets.push_back(A, attr);
  auto* call = A.make<CallExpr>();
  call->kind = ExprKind::Call;
  call->func = name("g", 36);
  auto* star = A.make<StarredExpr>();
  star->kind = ExprKind::Starred;
  star->value = name("z", 39);
  call->args.push_back(A, star);
  auto* kw = A.make<Keyword>();
  kw->arg = A.copy_text("k");
  auto* s = A.make<ConstantExpr>();
  static_cast<Expr*>(s)->kind = ExprKind::Constant;
  s->value.kind = ConstantKind::Str;
  s->value.text = A.copy_text("\xc3\xa9");
  s->kind = A.copy_text("u");
  kw->value = s;
  call->keywords.push_back(A, kw);
  assign->value = call;
  def->body.push_back(A, assign);

  auto* match = A.make<MatchStmt>();
  match->kind = StmtKind::Match;
  match->subject = name("v", 60);
  auto* cls = A.make<MatchClassPattern>();
  cls->kind = PatternKind::MatchClass;
  cls->cls = name("C", 70);
  cls->kwd_attrs.push_back(A, A.copy_text("p"));
  auto* seq = A.make<MatchSequencePattern>();
  seq->kind = PatternKind::MatchSequence;
  auto* mstar = A.make<MatchStarPattern>();
  mstar->kind = PatternKind::MatchStar;
  mstar->name = A.copy_text("r");
  seq->patterns.push_back(A, mstar);
  cls->kwd_patterns.push_back(A, seq);
  auto* pass = A.make<SimpleStmt>();
  pass->kind = StmtKind::Pass;
  MatchCase mc;
  mc.pattern = cls;
  mc.body.push_back(A, pass);
  match->cases.push_back(A, mc);
  def->body.push_back(A, match);
  m.body.push_back(A, def);
  m.type_ignores.push_back(A, TypeIgnore{3, A.copy_text("[x]")});
  return m;
}

// Renders the node kinds the sample uses and records every node and text
// address, so a clone can be checked for content and for sharing nothing.
struct Walk {
  std::string out;
  std::set<const void*> seen;
  void text(std::string_view t) {
    out += std::string(t) + ";";
    // An empty text need not have storage of its own, so its address says nothing about sharing
    // and is not recorded.
    if (!t.empty()) seen.insert(t.data());
  }
  void expr(const Expr* e) {
    if (!e) { out += "-;"; return; }
    seen.insert(e);
    // Expressions print their range start and statements their range end, so both ends of ranges
    // take part in the comparison.
    out += std::string(expr_kind_name(e->kind)) + "@" + std::to_string(e->range.start) + "(";
    switch (e->kind) {
      case ExprKind::Name: text(as<NameExpr>(e)->id); break;
      case ExprKind::Constant: {
        auto* c = as<ConstantExpr>(e);
        text(c->value.text);
        if (c->kind) text(*c->kind);
        break;
      }
      case ExprKind::Attribute: {
        auto* a = as<AttributeExpr>(e);
        expr(a->value);
        text(a->attr);
        out += expr_context_name(a->ctx);
        break;
      }
      case ExprKind::Starred: expr(as<StarredExpr>(e)->value); break;
      case ExprKind::Call: {
        auto* c = as<CallExpr>(e);
        expr(c->func);
        for (auto* a : c->args) expr(a);
        // Keywords are separate nodes, so their addresses are recorded too; arg is dereferenced,
        // so every keyword walked here must have one.
        for (auto* k : c->keywords) { seen.insert(k); text(*k->arg); expr(k->value); }
        break;
      }
      default: out += "?";
    }
    out += ")";
  }
  void pattern(const Pattern* p) {
    seen.insert(p);
    out += std::string(pattern_kind_name(p->kind)) + "(";
    switch (p->kind) {
      case PatternKind::MatchClass: {
        auto* c = as<MatchClassPattern>(p);
        expr(c->cls);
        for (auto t : c->kwd_attrs) text(t);
        for (auto* q : c->kwd_patterns) pattern(q);
        break;
      }
      case PatternKind::MatchSequence:
        for (auto* q : as<MatchSequencePattern>(p)->patterns) pattern(q);
        break;
      case PatternKind::MatchStar: text(*as<MatchStarPattern>(p)->name); break;
      default: out += "?";
    }
    out += ")";
  }
  void arg(const Arg* a) { seen.insert(a); text(a->arg); expr(a->annotation); }
  void stmt(const Stmt* s) {
    seen.insert(s);
    out += std::string(stmt_kind_name(s->kind)) + "[" + std::to_string(s->range.end) + "](";
    switch (s->kind) {
      case StmtKind::FunctionDef: {
        auto* f = as<FunctionDefStmt>(s);
        text(f->name);
        seen.insert(f->args);
        // The Arguments node is recorded as well; a missing default renders as "-;".
        for (auto& p : f->args->args) { arg(p.parameter); expr(p.default_value); }
        for (auto& p : f->args->kwonlyargs) { arg(p.parameter); expr(p.default_value); }
        for (auto* b : f->body) stmt(b);
        break;
      }
      case StmtKind::Assign: {
        auto* a = as<AssignStmt>(s);
        for (auto* t : a->targets) expr(t);
        expr(a->value);
        break;
      }
      case StmtKind::Match: {
        auto* m = as<MatchStmt>(s);
        expr(m->subject);
        for (auto& c : m->cases) { pattern(c.pattern); expr(c.guard); for (auto* b : c.body) stmt(b); }
        break;
      }
      default: break;
    }
    out += ")";
  }
  void module(const Module& m) {
    for (auto* s : m.body) stmt(s);
    for (auto& t : m.type_ignores) { out += std::to_string(t.lineno); text(t.tag); }
  }
};

TEST(Clone, ModuleIsDeepAndIndependent) {
  Module original = build_sample();
  Walk before;
  before.module(original);
  Module copy = original.clone();
  Walk after;
  after.module(copy);
  EXPECT_EQ(before.out, after.out);
  // No address from the copy may appear in the original's walk: nodes, Arguments, keywords and
  // text bytes must all be fresh.
  for (const void* p : after.seen) EXPECT_EQ(before.seen.count(p), 0u);
  // Dropping the original must leave the copy intact.
  original = Module();
  Walk again;
  again.module(copy);
  EXPECT_EQ(again.out, after.out);
}

TEST(Clone, IntoAnotherTreeAndSubtrees) {
  Module src = build_sample();
  Module dst;
  auto* def = as<FunctionDefStmt>(src.body[0]);
  // Clones only the function body into dst's arena; body[1] is the match statement.
  Seq<Stmt*> body = clone_stmt_list(def->body, *dst.arena);
  ASSERT_EQ(body.size(), 2u);
  Walk a, b;
  a.stmt(def->body[1]);
  b.stmt(body[1]);
  EXPECT_EQ(a.out, b.out);
  Arguments* args = clone_arguments(def->args, *dst.arena);
  // The parameter is a new node, not the source's pointer.
  EXPECT_NE(args->args[0].parameter, def->args->args[0].parameter);
  // The annotation Name made at position 20 keeps its range in the copy.
  EXPECT_EQ(args->kwonlyargs[0].parameter->annotation->range.start, 20u);
  // A null expression clones to null.
  EXPECT_EQ(clone_expr(nullptr, *dst.arena), nullptr);
}

TEST(Clone, VeryDeepChainUsesNoNativeRecursion) {
  Module m;
  Arena& A = *m.arena;
  Expr* e = nullptr;
  auto* leaf = A.make<NameExpr>();
  leaf->kind = ExprKind::Name;
  leaf->id = A.copy_text("x");
  e = leaf;
  // A million nested UnaryOps: cloning must not spend one native stack frame per level.
  constexpr int kDepth = 1'000'000;
  for (int i = 0; i < kDepth; ++i) {
    auto* u = A.make<UnaryOpExpr>();
    u->kind = ExprKind::UnaryOp;
    u->op = UnaryOperator::Not;
    u->operand = e;
    u->range = {0, std::uint32_t(i)};
    e = u;
  }
  Arena other;
  Expr* c = clone_expr(e, other);
  int depth = 0;
  while (c->kind == ExprKind::UnaryOp) {
    ASSERT_EQ(c->range.end, std::uint32_t(kDepth - 1 - depth));
    c = as<UnaryOpExpr>(c)->operand;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  // After exactly kDepth levels the leaf Name must remain, with its text.
  EXPECT_EQ(as<NameExpr>(c)->id, "x");
}

}  // namespace
}  // namespace pyparse
