/*
 * Three visitors walk a literal's expression tree. WalrusTargets and StoredNames report bound
 * names through a NameNote callback, and Traits fills in LiteralTraits. WalrusTargets reports the
 * `:=` targets of the scope the walked expression stands in: it goes into comprehensions, but into
 * a lambda only as far as its defaults. StoredNames reports the plain names in a comprehension
 * target, and Traits flags nodes that bind, suspend or open a scope. Each public function builds a
 * fresh visitor per call, so no state carries from one call to the next.
 */
#include "materialize_ir/passes/literal_scopes.h"

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

namespace {

// What `:=` binds in the scope an expression stands in: a lambda's body is
// the lambda's, its defaults are the scope's; a comprehension's `:=` binds
// in the scope around the comprehension.
class WalrusTargets : public ChildVisitor<WalrusTargets> {
 public:
  static constexpr bool kSignatures = false;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = false;

  explicit WalrusTargets(const NameNote& note) : note_(note) {}

  void walk_over(const Expr* expression) {
    // walk takes a mutable slot, and here that slot is a local copy of the pointer, so the
    // caller's own pointer is not the slot walked.
    Expr* root = const_cast<Expr*>(expression);
    walk(root);
  }

 private:
  friend class ChildVisitor<WalrusTargets>;

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::NamedExpr: {
        auto* walrus = as<NamedExprExpr>(slot);
        // Only a plain name target is reported. The value is walked and the target is not, so `(a
        // := (b := 1))` reports a, then b.
        if (walrus->target->kind == ExprKind::Name) note_(as<NameExpr>(walrus->target)->id);
        walk(walrus->value);
        return;
      }
      // A lambda's body binds in the lambda's own scope, so only its defaults, which are evaluated
      // here, are read: `lambda x=(y := 1): (z := 2)` reports y and not z.
      case ExprKind::Lambda: return defaults(*as<LambdaExpr>(slot)->args);
      default: return expression_children(slot);
    }
  }

  const NameNote& note_;
};

// The names a target stores: through tuples, lists and starred targets; an
// attribute or subscript stores into an object, and binds no name.
class StoredNames : public ChildVisitor<StoredNames> {
 public:
  static constexpr bool kSignatures = false;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = false;

  explicit StoredNames(const NameNote& note) : note_(note) {}

  void walk_over(const Expr* target) {
    Expr* root = const_cast<Expr*>(target);
    walk(root);
  }

 private:
  friend class ChildVisitor<StoredNames>;

  void expression(Expr*& slot) {
    // `for (a, *b), c.d in ...` reports a and b: b through the starred node's child, and c.d not
    // at all.
    switch (slot->kind) {
      case ExprKind::Name: return note_(as<NameExpr>(slot)->id);
      case ExprKind::Tuple:
      case ExprKind::List:
      case ExprKind::Starred: return expression_children(slot);
      default: return;
    }
  }

  const NameNote& note_;
};

class Traits : public ChildVisitor<Traits> {
 public:
  static constexpr bool kSignatures = false;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = false;
  static constexpr bool kPatterns = false;

  LiteralTraits of(const Expr* literal) {
    Expr* root = const_cast<Expr*>(literal);
    walk(root);
    return traits_;
  }

 private:
  friend class ChildVisitor<Traits>;

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::NamedExpr:
      case ExprKind::Yield:
      case ExprKind::YieldFrom:
      case ExprKind::Await:
        traits_.binds_or_suspends = true;
        return expression_children(slot);
      case ExprKind::Lambda:
        // Its body is its own; its defaults are the literal's.
        traits_.opens_scope = true;
        // Returning after the defaults leaves the body unread, so a `yield` or `:=` inside a
        // lambda's body sets no flag.
        return defaults(*as<LambdaExpr>(slot)->args);
      case ExprKind::ListComp:
      case ExprKind::SetComp:
      case ExprKind::DictComp:
      case ExprKind::GeneratorExp:
        traits_.opens_scope = true;
        // The children are walked, so a `:=` or `await` inside a comprehension also sets
        // binds_or_suspends.
        return expression_children(slot);
      default: return expression_children(slot);
    }
  }

  LiteralTraits traits_;
};

}  // namespace

LiteralTraits literal_traits(const Expr* literal) { return Traits().of(literal); }

void for_each_name_bound_where_it_stands(const Expr* expression, const NameNote& note) {
  WalrusTargets(note).walk_over(expression);
}

void for_each_name_a_lambda_binds(const LambdaExpr& lambda, const NameNote& note) {
  for_each_parameter(*lambda.args, [&](const Arg& parameter) { note(parameter.arg); });
  // A lambda nested in the body adds only the targets in its defaults, because WalrusTargets stops
  // at lambda bodies.
  WalrusTargets(note).walk_over(lambda.body);
}

void for_each_name_a_comprehension_binds(const Seq<Comprehension>& generators, const NameNote& note) {
  StoredNames stored(note);
  // Only the targets are read; a `:=` in the iterables or conditions binds in the enclosing scope,
  // and that is what for_each_name_bound_where_it_stands reports.
  for (const Comprehension& loop : generators) stored.walk_over(loop.target);
}

}  // namespace velmora
