// What the scopes an external's literal opens bind, for the walk that reads
// the literal's names where it stands: a lambda binds its parameters and
// what `:=` binds in its body (outside the lambdas nested in it, inside its
// comprehensions too); a comprehension binds its targets, but what `:=` in
// it binds belongs to the scope around it. What `:=` binds outside the
// literal's own lambdas (a comprehension's, a lambda default's, the
// literal's own) is bound in the scope the literal stands in.
//
// Each walks only the part of the literal whose names it reports, so that
// a literal of lambdas nested in lambdas costs what it holds.
#pragma once

#include <functional>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

using NameNote = std::function<void(std::string_view)>;

// The names `:=` in `expression` binds in the scope `expression` stands in.
void for_each_name_bound_where_it_stands(const pyparse::Expr* expression, const NameNote& note);

// The names bound in a lambda's scope: its parameters, then what `:=` in
// its body binds there.
void for_each_name_a_lambda_binds(const pyparse::LambdaExpr& lambda, const NameNote& note);

// The names a comprehension's targets bind in its scope.
void for_each_name_a_comprehension_binds(const pyparse::Seq<pyparse::Comprehension>& generators,
                                         const NameNote& note);

// What a literal does where it is evaluated, beyond giving a value.
struct LiteralTraits {
  // It binds a name by `:=` in the scope it stands in, or suspends the code
  // around it (`yield`, `await`), outside its own lambdas: evaluated at each
  // read, it would bind or suspend there, and Python forbids either in many
  // places (an annotation scope, a comprehension's iterable).
  bool binds_or_suspends = false;
  // It opens a scope (a lambda, a comprehension), which CPython 3.12 forbids
  // in an annotation scope within a class.
  bool opens_scope = false;

  bool operator==(const LiteralTraits&) const = default;
};
LiteralTraits literal_traits(const pyparse::Expr* literal);

}  // namespace velmora
