/*
 * Lowers literal ref calls such as `velmora_ref("a.b")` into name and attribute chains, in place,
 * and counts the rewrites. The same walk also unwraps an attribute `_` or `velmora_v` put on such
 * a call or on a pass, import or export marker call, and unwraps a bare marker call to its first
 * argument. LiteralRefLowering walks statements and expressions and skips any node the LoweredCode
 * set holds; at each expression slot it rewrites forms until none is left, lowers the children,
 * then tries the slot again. build_ref_chain makes one chain, either from the path alone or, for
 * the receiver form, by extending a cloned receiver that is lowered first. literal_ref_path
 * rejects a malformed path before any chain is built.
 */
#include "materialize_ir/literal_ref_lowering.h"

#include <string>

#include "materialize_ir/engine_text.h"
#include "materialize_ir/marker_names.h"
#include "materialize_ir/new_nodes.h"
#include "materialize_ir/schema_fail.h"
#include "pyparse/identifiers.h"
#include "template_extract/marker_vocabulary.h"
#include "template_extract/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

// Raised both when a parsed path is not a chain and when a marker's subject cannot take a context.
constexpr const char* kNotNameOrAttribute = "native ref chain did not parse as a name or attribute";

// The pieces of a dotted path, empty pieces included.
template <class Visit>
void for_each_piece(std::string_view path, Visit visit) {
  // visit receives each piece and its end offset within the whole path. Example: `a..b` yields `a`
  // (end 1), an empty piece (end 2) and `b` (end 4), and an empty path yields one empty piece
  // ending at 0.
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
  // Only ASCII letters, digits and `_` are accepted, with no leading digit. An empty piece fails,
  // so a leading, trailing or doubled dot fails too; keywords pass here and are handled by the
  // callers.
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
  // A call with other arguments, or with any keyword, is not a literal ref and is left to the walk
  // to descend into.
  if (!callee_is(call, marker::kRef) || call->args.size() != 1 || !call->keywords.empty()) return std::nullopt;
  const Expr* argument = call->args[0];
  // A non-constant argument is not a literal ref either; lowering it may later turn the call into
  // one, which expression then retries.
  if (argument->kind != ExprKind::Constant) return std::nullopt;
  const ConstantValue& value = as<ConstantExpr>(argument)->value;
  if (value.kind != ConstantKind::Str) return std::nullopt;
  // Once the argument is a string literal, a bad path is a schema error, not a fallback: `a.1b`
  // fails and `a.b_2` passes.
  for_each_piece(value.text, [](std::string_view piece, std::size_t) {
    if (!is_ascii_identifier(piece)) schema_fail("native literal velmora_ref path is not a valid dotted reference");
  });
  return value.text;
}

// A Name gets `context`; an Attribute too, with load all down its value chain.
bool set_chain_context(Expr* expression, ExprContext context) {
  // Only the outermost node takes context, for example Store when the chain is an assignment
  // target. Every inner node is loaded, because `a.b.c = v` still loads `a` and `a.b`.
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
    // Anything other than a Name or Attribute, such as a call, ends the walk and is left as it is.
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
  // A path with no keyword piece is built directly, without running the parser.
  for_each_piece(path, [&](std::string_view piece, std::size_t) { plain = plain && !is_keyword(piece); });
  if (plain) {
    Expr* chain = nullptr;
    for_each_piece(path, [&](std::string_view piece, std::size_t end) {
      if (!chain) {
        auto* name = make_node<NameExpr>(arena, ExprKind::Name);
        name->id = piece;
        chain = name;
      } else {
        chain = make_attribute(arena, chain, piece, ExprContext::Load);
      }
      // Each node spans from offset 0 to the end of its own piece: for `a.b`, Name `a` covers
      // [0,1] and the attribute `a.b` covers [0,3].
      chain->range = ByteRange{0, std::uint32_t(end)};
    });
    set_chain_context(chain, context);
    return chain;
  }
  // Reached only when some piece is a keyword. The path is parsed as a one-line module and must
  // come back as a single expression statement.
  std::string text(path);
  text += '\n';
  Module parsed = parse_engine_text(text, kRefSourcePath);
  if (parsed.body.empty() || parsed.body[0]->kind != StmtKind::Expr) schema_fail("failed to build native ref chain");
  // The result is cloned into the arena because parsed is a local Module.
  Expr* chain = clone_expr(as<ExprStmt>(parsed.body[0])->value, arena);
  // A path whose text parses to something other than a name or attribute chain, such as a
  // constant, is refused here.
  if (!set_chain_context(chain, context)) schema_fail(kNotNameOrAttribute);
  return chain;
}

bool is_sentinel(const Expr* expression) {
  // Only the attribute name is checked; replace_form then decides whether the value makes this a
  // form.
  if (expression->kind != ExprKind::Attribute) return false;
  std::string_view attr = as<AttributeExpr>(expression)->attr;
  return attr == "_" || attr == "velmora_v";
}

// velmora_pass(x, ...), velmora_import(x, ...), velmora_export(x, ...).
CallExpr* unwrapped_marker_call(Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  auto* call = as<CallExpr>(expression);
  // At least one positional argument is needed, since that argument becomes the replacement.
  if (call->args.empty() || !callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport})) {
    return nullptr;
  }
  return call;
}

class LiteralRefLowering {
 public:
  // lowered_ is a copy of the set passed in; the default empty set is what build_ref_chain uses
  // when it lowers a receiver.
  explicit LiteralRefLowering(Arena& arena, const LoweredCode& lowered = {}) : arena_(arena), lowered_(lowered) {}

  std::uint64_t statements(Seq<Stmt*>& list) {
    std::uint64_t count = 0;
    for (Stmt* statement : list) count += this->statement(statement);
    return count;
  }

  std::uint64_t expression(Expr*& slot) {
    stack_guard_check();
    // A held node is skipped with all of its descendants and counts 0.
    if (lowered_.holds(slot)) return 0;
    std::uint64_t count = 0;
    // Example: in `velmora_ref(velmora_pass("a.b"))` the outer call is not yet a literal ref. Its
    // child unwraps to the constant "a.b" (1), the outer call then becomes a literal ref and turns
    // into the chain `a.b` (2), and the next pass finds nothing, so 2 is returned.
    for (;;) {
      if (replace_form(slot)) {
        ++count;  // the replacement is lowered in turn
        continue;
      }
      std::uint64_t inner = children(slot);
      count += inner;
      if (inner == 0 || !replace_form(slot)) return count;
      ++count;  // lowering the children made this node a form
    }
  }

 private:
  // Replaces a literal ref, a sentinel or an unwrapped marker call at `slot`.
  bool replace_form(Expr*& slot) {
    if (is_sentinel(slot)) {
      auto* sentinel = as<AttributeExpr>(slot);
      // The sentinel's context goes to the chain, so `velmora_ref("a.b")._ = v` becomes an
      // assignment to `a.b`.
      if (sentinel->value->kind == ExprKind::Call) {
        if (Expr* chain = build_ref_chain(as<CallExpr>(sentinel->value), sentinel->ctx, arena_)) {
          slot = chain;
          return true;
        }
      }
      // build_ref_chain returned null, so the value may still be a marker call whose subject
      // stands in for the sentinel.
      if (CallExpr* marker = unwrapped_marker_call(sentinel->value)) {
        Expr* subject = marker->args[0];
        // The subject must already be a name or attribute chain, because it is not lowered before
        // its context is set.
        if (!set_chain_context(subject, sentinel->ctx)) schema_fail(kNotNameOrAttribute);
        slot = subject;
        return true;
      }
      return false;
    }
    if (slot->kind != ExprKind::Call) return false;
    auto* call = as<CallExpr>(slot);
    if (literal_ref_path(call)) {
      // A bare literal ref, with no sentinel around it, is always loaded.
      slot = build_ref_chain(call, ExprContext::Load, arena_);
      return true;
    }
    if (unwrapped_marker_call(slot)) {
      // Any further arguments and keywords of the marker call are dropped with it.
      slot = call->args[0];
      return true;
    }
    return false;
  }

  std::uint64_t optional(Expr*& slot) { return slot ? expression(slot) : 0; }

  std::uint64_t expressions(Seq<Expr*>& list) {
    std::uint64_t count = 0;
    for (Expr*& element : list) count += expression(element);
    return count;
  }

  std::uint64_t generators(Seq<Comprehension>& list) {
    std::uint64_t count = 0;
    for (Comprehension& generator : list) {
      count += expression(generator.target) + expression(generator.iter) + expressions(generator.ifs);
    }
    return count;
  }

  std::uint64_t children(Expr* node) {
    switch (node->kind) {
      case ExprKind::BoolOp: return expressions(as<BoolOpExpr>(node)->values);
      case ExprKind::Set: return expressions(as<SetExpr>(node)->elts);
      case ExprKind::JoinedStr: return expressions(as<JoinedStrExpr>(node)->values);
      case ExprKind::List:
      case ExprKind::Tuple: return expressions(as<SequenceExpr>(node)->elts);
      case ExprKind::NamedExpr: {
        auto* named = as<NamedExprExpr>(node);
        return expression(named->target) + expression(named->value);
      }
      case ExprKind::BinOp: {
        auto* binary = as<BinOpExpr>(node);
        return expression(binary->left) + expression(binary->right);
      }
      case ExprKind::Subscript: {
        auto* subscript = as<SubscriptExpr>(node);
        return expression(subscript->value) + expression(subscript->slice);
      }
      case ExprKind::UnaryOp: return expression(as<UnaryOpExpr>(node)->operand);
      case ExprKind::Await:
      case ExprKind::YieldFrom: return expression(as<AwaitExpr>(node)->value);
      case ExprKind::Starred: return expression(as<StarredExpr>(node)->value);
      // Only the body is visited; parameter defaults and annotations are not.
      case ExprKind::Lambda: return expression(as<LambdaExpr>(node)->body);
      case ExprKind::IfExp: {
        auto* conditional = as<IfExpExpr>(node);
        return expression(conditional->test) + expression(conditional->body) + expression(conditional->orelse);
      }
      case ExprKind::Dict: {
        auto* dict = as<DictExpr>(node);
        std::uint64_t count = 0;
        for (Expr*& key : dict->keys) count += optional(key);
        return count + expressions(dict->values);
      }
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::GeneratorExp: {
        auto* comprehension = as<ComprehensionExpr>(node);
        return expression(comprehension->elt) + generators(comprehension->generators);
      }
      case ExprKind::DictComp: {
        auto* comprehension = as<DictCompExpr>(node);
        return expression(comprehension->key) + expression(comprehension->value) +
               generators(comprehension->generators);
      }
      case ExprKind::Yield: return optional(as<YieldExpr>(node)->value);
      case ExprKind::Compare: {
        auto* compare = as<CompareExpr>(node);
        return expression(compare->left) + expressions(compare->comparators);
      }
      case ExprKind::Call: {
        auto* call = as<CallExpr>(node);
        std::uint64_t count = expression(call->func) + expressions(call->args);
        // Keyword names are never forms, so only their values are visited.
        for (Keyword* keyword : call->keywords) count += expression(keyword->value);
        return count;
      }
      case ExprKind::FormattedValue: {
        auto* formatted = as<FormattedValueExpr>(node);
        return expression(formatted->value) + optional(formatted->format_spec);
      }
      case ExprKind::Attribute: return expression(as<AttributeExpr>(node)->value);
      case ExprKind::Slice: {
        auto* slice = as<SliceExpr>(node);
        return optional(slice->lower) + optional(slice->upper) + optional(slice->step);
      }
      case ExprKind::Name:
      case ExprKind::Constant: return 0;
    }
    return 0;
  }

  std::uint64_t statement(Stmt* node) {
    stack_guard_check();
    // A held statement is skipped with everything nested in it.
    if (lowered_.holds(node)) return 0;
    switch (node->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(node);
        // Only decorators and body are visited; parameters and the return annotation are not.
        return expressions(function->decorator_list) + statements(function->body);
      }
      case StmtKind::ClassDef: {
        auto* klass = as<ClassDefStmt>(node);
        std::uint64_t count = expressions(klass->decorator_list) + expressions(klass->bases);
        for (Keyword* keyword : klass->keywords) count += expression(keyword->value);
        return count + statements(klass->body);
      }
      case StmtKind::Return: return optional(as<ReturnStmt>(node)->value);
      case StmtKind::Delete: return expressions(as<DeleteStmt>(node)->targets);
      case StmtKind::Assign: {
        auto* assign = as<AssignStmt>(node);
        return expressions(assign->targets) + expression(assign->value);
      }
      case StmtKind::AugAssign: {
        auto* assign = as<AugAssignStmt>(node);
        return expression(assign->target) + expression(assign->value);
      }
      case StmtKind::AnnAssign: {
        auto* assign = as<AnnAssignStmt>(node);
        return expression(assign->target) + expression(assign->annotation) + optional(assign->value);
      }
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(node);
        std::uint64_t count = expression(loop->target) + expression(loop->iter);
        return count + statements(loop->body) + statements(loop->orelse);
      }
      case StmtKind::While: {
        auto* loop = as<WhileStmt>(node);
        return expression(loop->test) + statements(loop->body) + statements(loop->orelse);
      }
      case StmtKind::If: {
        auto* branch = as<IfStmt>(node);
        return expression(branch->test) + statements(branch->body) + statements(branch->orelse);
      }
      case StmtKind::With:
      case StmtKind::AsyncWith: {
        auto* with = as<WithStmt>(node);
        std::uint64_t count = 0;
        for (WithItem& item : with->items) count += expression(item.context_expr) + optional(item.optional_vars);
        return count + statements(with->body);
      }
      case StmtKind::Match: {
        auto* match = as<MatchStmt>(node);
        std::uint64_t count = expression(match->subject);
        // Only guards and bodies are visited; case patterns are not.
        for (MatchCase& match_case : match->cases) count += optional(match_case.guard) + statements(match_case.body);
        return count;
      }
      case StmtKind::Raise: {
        auto* raise = as<RaiseStmt>(node);
        return optional(raise->exc) + optional(raise->cause);
      }
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(node);
        std::uint64_t count = statements(block->body);
        // The `as` name of a handler is plain text and has nothing to lower.
        for (ExceptHandler* handler : block->handlers) count += optional(handler->type) + statements(handler->body);
        return count + statements(block->orelse) + statements(block->finalbody);
      }
      case StmtKind::Assert: {
        auto* assertion = as<AssertStmt>(node);
        return expression(assertion->test) + optional(assertion->msg);
      }
      case StmtKind::Expr: return expression(as<ExprStmt>(node)->value);
      // These kinds hold no expression that this walk visits.
      case StmtKind::TypeAlias:
      case StmtKind::Import:
      case StmtKind::ImportFrom:
      case StmtKind::Global:
      case StmtKind::Nonlocal:
      case StmtKind::Pass:
      case StmtKind::Break:
      case StmtKind::Continue:
        return 0;
    }
    return 0;
  }

  Arena& arena_;
  const LoweredCode lowered_;
};

}  // namespace

Expr* build_ref_chain(CallExpr* call, ExprContext context, Arena& arena) {
  std::optional<std::string_view> path = literal_ref_path(call);
  // A null result tells replace_form that the sentinel's value is not a literal ref.
  if (!path) return nullptr;
  // With a bare callee, the path alone makes the chain.
  if (call->func->kind == ExprKind::Name) return parse_ref_chain(*path, context, arena);

  // Receiver form: obj.velmora_ref("a.b") is obj.a.b. The attributes must read
  // back as attributes, so no piece may be a keyword.
  for_each_piece(*path, [](std::string_view piece, std::size_t) {
    // The keyword check replaces parsing here, because the attributes are built directly.
    if (is_keyword(piece)) schema_fail("native literal velmora_ref attribute `{}` is not a valid identifier", piece);
  });
  // The receiver is cloned so the new chain shares no nodes with the call it replaces. It is
  // lowered because it may itself contain refs: `velmora_ref("a").velmora_ref("b.c")` has its
  // receiver lowered to `a`, then becomes `a.b.c`.
  Expr* chain = clone_expr(as<AttributeExpr>(call->func)->value, arena);
  LiteralRefLowering(arena).expression(chain);
  set_chain_context(chain, ExprContext::Load);
  for_each_piece(*path, [&](std::string_view piece, std::size_t end) {
    // Only the last piece, whose end is the length of the path, takes context; the pieces before
    // it are loaded. literal_ref_path has already rejected empty pieces, so only the last piece
    // ends there.
    chain = make_attribute(arena, chain, piece, end == path->size() ? context : ExprContext::Load);
  });
  return chain;
}

std::uint64_t lower_literal_refs_in_statements(Seq<Stmt*>& statements, Arena& arena, const LoweredCode& lowered) {
  return LiteralRefLowering(arena, lowered).statements(statements);
}

// slot is taken by reference because the root expression itself may be replaced.
std::uint64_t lower_literal_ref_expression(Expr*& slot, Arena& arena, const LoweredCode& lowered) {
  return LiteralRefLowering(arena, lowered).expression(slot);
}

}  // namespace velmora
