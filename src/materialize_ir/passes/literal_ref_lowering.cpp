#include "materialize_ir/passes/literal_ref_lowering.h"

#include <string>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/engine_text.h"
#include "materialize_ir/passes/child_visitor.h"
#include "template_syntax/marker_callees.h"
#include "materialize_ir/schema_fail.h"
#include "pyparse/identifiers.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

constexpr const char* kNotNameOrAttribute = "native ref chain did not parse as a name or attribute";

// The pieces of a dotted path, empty pieces included.
template <class Visit>
void for_each_piece(std::string_view path, Visit visit) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::size_t end = dot == std::string_view::npos ? path.size() : dot;
    visit(path.substr(start, end - start), end);
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

bool is_ascii_identifier(std::string_view piece) {
  if (piece.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(piece[0])) return false;
  for (char c : piece.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The string of a literal ref call, after the segment check; none when the
// call is no literal ref.
std::optional<std::string_view> literal_ref_path(const CallExpr* call) {
  if (!callee_is(call, marker::kRef) || call->args.size() != 1 || !call->keywords.empty()) return std::nullopt;
  const Expr* argument = call->args[0];
  if (argument->kind != ExprKind::Constant) return std::nullopt;
  const ConstantValue& value = as<ConstantExpr>(argument)->value;
  if (value.kind != ConstantKind::Str) return std::nullopt;
  for_each_piece(value.text, [](std::string_view piece, std::size_t) {
    if (!is_ascii_identifier(piece)) schema_fail("native literal velmora_ref path is not a valid dotted reference");
  });
  return value.text;
}

// A Name gets `context`; an Attribute too, with load all down its value chain.
bool set_chain_context(Expr* expression, ExprContext context) {
  if (expression->kind == ExprKind::Name) {
    as<NameExpr>(expression)->ctx = context;
    return true;
  }
  if (expression->kind != ExprKind::Attribute) return false;
  as<AttributeExpr>(expression)->ctx = context;
  for (Expr* node = as<AttributeExpr>(expression)->value;;) {
    if (node->kind == ExprKind::Name) {
      as<NameExpr>(node)->ctx = ExprContext::Load;
      break;
    }
    if (node->kind != ExprKind::Attribute) break;
    as<AttributeExpr>(node)->ctx = ExprContext::Load;
    node = as<AttributeExpr>(node)->value;
  }
  return true;
}

// The name form: the path read as the source text "{path}\n". A path of
// identifiers that are no keywords reads as the plain chain, built here with
// the ranges the parser would give; any other goes through the parser.
Expr* parse_ref_chain(std::string_view path, ExprContext context, Arena& arena) {
  bool plain = true;
  for_each_piece(path, [&](std::string_view piece, std::size_t) { plain = plain && !is_keyword(piece); });
  if (plain) {
    Expr* chain = nullptr;
    for_each_piece(path, [&](std::string_view piece, std::size_t end) {
      if (!chain) {
        chain = make_name(arena, piece);
      } else {
        chain = make_attribute(arena, chain, piece, ExprContext::Load);
      }
      chain->range = ByteRange{0, std::uint32_t(end)};
    });
    set_chain_context(chain, context);
    return chain;
  }
  std::string text(path);
  text += '\n';
  Module parsed = parse_engine_text(text, kRefSourcePath);
  if (parsed.body.empty() || parsed.body[0]->kind != StmtKind::Expr) schema_fail("failed to build native ref chain");
  Expr* chain = clone_expr(as<ExprStmt>(parsed.body[0])->value, arena);
  if (!set_chain_context(chain, context)) schema_fail(kNotNameOrAttribute);
  return chain;
}

bool is_sentinel(const Expr* expression) {
  if (expression->kind != ExprKind::Attribute) return false;
  std::string_view attr = as<AttributeExpr>(expression)->attr;
  return attr == "_" || attr == "velmora_v";
}

// velmora_pass(x, ...), velmora_import(x, ...), velmora_export(x, ...).
CallExpr* unwrapped_marker_call(Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  auto* call = as<CallExpr>(expression);
  if (call->args.empty() || !callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport})) {
    return nullptr;
  }
  return call;
}

bool is_ref_call(const Expr* expression) {
  return expression->kind == ExprKind::Call && callee_is(as<CallExpr>(expression), marker::kRef);
}

// Forms are lowered where they stand but in a def's or lambda's signature
// (parameters' defaults and annotations, the return annotation), a type
// parameter's bound and a `type` alias; the walk visits those too, only to
// tell whether a `velmora_ref` call is left anywhere.
class LiteralRefLowering : public ChildVisitor<LiteralRefLowering> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = false;

  LiteralRefLowering(Arena& arena, RefSteps steps, const LoweredCode& lowered = {})
      : arena_(arena), steps_(steps), lowered_(lowered) {}

  std::uint64_t count() const { return count_; }
  bool refs_left() const { return refs_left_; }

 private:
  friend class ChildVisitor<LiteralRefLowering>;

  // Within it, nothing is lowered.
  struct Unlowered {
    explicit Unlowered(LiteralRefLowering& pass) : pass_(pass), outer_(pass.lowers_) { pass.lowers_ = false; }
    ~Unlowered() { pass_.lowers_ = outer_; }
    LiteralRefLowering& pass_;
    bool outer_;
  };

  void statement(Stmt* node) {
    if (lowered_.holds(node)) return;
    if (node->kind != StmtKind::TypeAlias) return statement_children(node);
    Unlowered alias(*this);
    statement_children(node);
  }
  void signature(Arguments& arguments, Expr*& returns) {
    Unlowered signature(*this);
    ChildVisitor::signature(arguments, returns);
  }
  void type_param_bounds(Seq<TypeParam*>& params) {
    Unlowered bounds(*this);
    ChildVisitor::type_param_bounds(params);
  }

  void expression(Expr*& slot) {
    if (lowered_.holds(slot)) return;
    if (!lowers_) {
      refs_left_ = refs_left_ || is_ref_call(slot);
      return expression_children(slot);
    }
    if (steps_ == RefSteps::kOnce) {
      // A replacement is not visited again.
      if (replace_form(slot)) {
        ++count_;
      } else {
        expression_children(slot);
        refs_left_ = refs_left_ || is_ref_call(slot);
      }
      return;
    }
    for (;;) {
      if (replace_form(slot)) {
        ++count_;  // the replacement is lowered in turn
        continue;
      }
      std::uint64_t before = count_;
      expression_children(slot);
      if (count_ == before || !replace_form(slot)) {
        refs_left_ = refs_left_ || is_ref_call(slot);
        return;
      }
      ++count_;  // lowering the children made this node a form
    }
  }


  // Replaces a literal ref, a sentinel or an unwrapped marker call at `slot`.
  bool replace_form(Expr*& slot) {
    if (is_sentinel(slot)) {
      auto* sentinel = as<AttributeExpr>(slot);
      if (sentinel->value->kind == ExprKind::Call) {
        if (Expr* chain = build_ref_chain(as<CallExpr>(sentinel->value), sentinel->ctx, arena_, steps_)) {
          slot = chain;
          return true;
        }
      }
      if (CallExpr* marker = unwrapped_marker_call(sentinel->value)) {
        Expr* subject = marker->args[0];
        if (!set_chain_context(subject, sentinel->ctx)) schema_fail(kNotNameOrAttribute);
        slot = subject;
        return true;
      }
      return false;
    }
    if (slot->kind != ExprKind::Call) return false;
    auto* call = as<CallExpr>(slot);
    if (literal_ref_path(call)) {
      slot = build_ref_chain(call, ExprContext::Load, arena_, steps_);
      return true;
    }
    if (unwrapped_marker_call(slot)) {
      slot = call->args[0];
      return true;
    }
    return false;
  }

  Arena& arena_;
  const RefSteps steps_;
  const LoweredCode lowered_;
  bool lowers_ = true;
  bool refs_left_ = false;
  std::uint64_t count_ = 0;
};

// The first `velmora_ref` call of a tree, looked for in every part of it,
// spliced code too, with the statement whose own expression holds it.
class RefsLeft : public ChildVisitor<RefsLeft> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  explicit RefsLeft(const LoweredRuns* runs) : runs_(runs) {}

  const Stmt* statement_ = nullptr;
  const Expr* found_ = nullptr;

 private:
  friend class ChildVisitor<RefsLeft>;

  void suite(Seq<Stmt*>& list, bool /*required*/) {
    for_each_statement(runs_, list, [this](Stmt* statement) {
      if (!found_) walk(statement);
    });
  }
  void statement(Stmt* node) {
    const Stmt* outer = statement_;
    statement_ = node;
    statement_children(node);
    if (!found_) statement_ = outer;
  }
  void expression(Expr*& slot) {
    if (found_) return;
    if (is_ref_call(slot)) {
      found_ = slot;
      return;
    }
    expression_children(slot);
  }

  const LoweredRuns* runs_;
};

}  // namespace

Expr* build_ref_chain(CallExpr* call, ExprContext context, Arena& arena, RefSteps steps) {
  std::optional<std::string_view> path = literal_ref_path(call);
  if (!path) return nullptr;
  if (call->func->kind == ExprKind::Name) return parse_ref_chain(*path, context, arena);

  // Receiver form: obj.velmora_ref("a.b") is obj.a.b. The attributes must read
  // back as attributes, so no piece may be a keyword.
  for_each_piece(*path, [](std::string_view piece, std::size_t) {
    if (is_keyword(piece)) schema_fail("native literal velmora_ref attribute `{}` is not a valid identifier", piece);
  });
  Expr* chain = clone_expr(as<AttributeExpr>(call->func)->value, arena);
  LiteralRefLowering(arena, steps).walk(chain);
  set_chain_context(chain, ExprContext::Load);
  for_each_piece(*path, [&](std::string_view piece, std::size_t end) {
    chain = make_attribute(arena, chain, piece, end == path->size() ? context : ExprContext::Load);
  });
  return chain;
}

std::uint64_t lower_literal_refs_in_statements(Seq<Stmt*>& statements, Arena& arena, const LoweredCode& lowered,
                                               bool* refs_left) {
  LiteralRefLowering lowering(arena, RefSteps::kToFixedPoint, lowered);
  lowering.walk_statements(statements);
  if (refs_left) *refs_left = lowering.refs_left();
  return lowering.count();
}

void refuse_refs_left(Seq<Stmt*>& statements, const LoweredRuns* runs, const SourcePlaces& places) {
  RefsLeft search(runs);
  search.walk_statements(statements);
  if (!search.found_) return;
  schema_fail(
      "velmora_ref(...) at {} is left in the composed module, where it stands for no name and Python cannot call "
      "it: give it one string of a dotted name (or an external whose literal is one), and no other argument",
      places.place_of(*search.statement_, *search.found_));
}

std::uint64_t lower_literal_refs_once(Seq<Stmt*>& statements, Arena& arena) {
  LiteralRefLowering lowering(arena, RefSteps::kOnce);
  lowering.walk_statements(statements);
  return lowering.count();
}

std::uint64_t lower_literal_ref_expression(Expr*& slot, Arena& arena, const LoweredCode& lowered) {
  LiteralRefLowering lowering(arena, RefSteps::kToFixedPoint, lowered);
  lowering.walk(slot);
  return lowering.count();
}

}  // namespace velmora
