// Where each part of a construct that opens a scope stands, and when Python
// runs it: a def, a class, a lambda, a comprehension, a `type` alias, and
// an annotated assignment's annotation. Every pass that needs to know which
// scope a part's names belong to, or whether a part runs when the code
// around it reaches it, walks these constructs through the functions here,
// in the order Python evaluates their parts.
//
// A walk passes a visitor with these members:
//   evaluate(Expr*& slot)             a part evaluated in the current scope
//   annotation(Expr*& slot, Runs)     an annotation: at once, or never (the
//                                     future import makes annotations text)
//   open(PartScope, std::string_view name) -> token; close(token)
//                                     a scope of the construct; `name` is the
//                                     def's or class's for their bodies, the
//                                     class's for a generic class's type-
//                                     parameter scope (its header mangles by
//                                     it), empty for the others
//   type_param(TypeParam&)            binds in the type-parameter scope
//   parameter(Arg&)                   binds in the def's or lambda's scope
//   body(Seq<Stmt*>&)                 a def's or class's statements
//   named(Text&)                      the def's or class's name, bound in the
//                                     enclosing scope once the rest ran
//   iteration(Comprehension&, first)  a comprehension's loop begins: its
//                                     iterable is evaluated (but the first
//                                     loop's), then each run binds its target
//   condition(Expr*& slot)            a comprehension's `if`: what follows in
//                                     the same run may not run
//   iterations_end(n)                 the n loops (and their conditions) end
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

// When a part runs, measured from when the construct is reached.
enum class Runs : std::uint8_t {
  kAtOnce,     // once, right then
  kEachTime,   // right then, any number of times (none included)
  kLater,      // when called or iterated: any time after, or never
  kNever,      // not evaluated at all
};

enum class PartScope : std::uint8_t {
  kTypeParams,      // a generic construct's type parameters, and what its header evaluates
  kLazyAnnotation,  // a type parameter's bound, a `type` alias's value
  kFunctionBody,    // a def's parameters and body
  kLambdaBody,      // a lambda's parameters and body
  kClassBody,       // a class's body
  kComprehension,   // a list, set or dict comprehension, but its first iterable
  kGenerator,       // a generator expression, but its first iterable
};

constexpr Runs runs_of(PartScope scope) {
  switch (scope) {
    case PartScope::kTypeParams:
    case PartScope::kClassBody: return Runs::kAtOnce;
    case PartScope::kComprehension: return Runs::kEachTime;
    case PartScope::kLazyAnnotation:
    case PartScope::kFunctionBody:
    case PartScope::kLambdaBody:
    case PartScope::kGenerator: return Runs::kLater;
  }
  return Runs::kLater;
}

// Whether a part of this scope runs only when the code around it runs
// something else first (a call, an iteration, an annotation's evaluation).
constexpr bool runs_later(PartScope scope) { return runs_of(scope) == Runs::kLater; }

// A generic construct's type parameters, each bound in order, each bound
// (TypeVars only) a lazily evaluated scope of its own.
template <class Parts>
void type_param_parts(pyparse::Seq<pyparse::TypeParam*>& params, Parts& parts) {
  for (pyparse::TypeParam* param : params) {
    parts.type_param(*param);
    if (param->kind == pyparse::TypeParamKind::TypeVar && param->bound) {
      auto bound = parts.open(PartScope::kLazyAnnotation, {});
      parts.evaluate(param->bound);
      parts.close(bound);
    }
  }
}

// A def's or lambda's defaults, in order: evaluated in the enclosing scope.
template <class Parts>
void default_parts(pyparse::Arguments& arguments, Parts& parts) {
  for (auto* list : {&arguments.posonlyargs, &arguments.args, &arguments.kwonlyargs}) {
    for (pyparse::ParameterEntry& entry : *list) {
      if (entry.default_value) parts.evaluate(entry.default_value);
    }
  }
}

// A def's or lambda's parameters, in order, each bound in its body's scope.
template <class Parts>
void parameter_parts(pyparse::Arguments& arguments, Parts& parts) {
  for (auto* list : {&arguments.posonlyargs, &arguments.args, &arguments.kwonlyargs}) {
    for (pyparse::ParameterEntry& entry : *list) parts.parameter(*entry.parameter);
  }
  for (pyparse::Arg* single : {arguments.vararg, arguments.kwarg}) {
    if (single) parts.parameter(*single);
  }
}

// A def: decorators, then defaults, in the enclosing scope; a generic def's
// type parameters; its annotations (in the type-parameter scope where it is
// generic) at once, unless `deferred_annotations`: the positional
// parameters', then the positional-only ones', `*args`', the keyword-only
// ones', `**kwargs`' and the return's; its body when called; its name last.
template <class Parts>
void function_def_parts(pyparse::FunctionDefStmt& function, bool deferred_annotations, Parts& parts) {
  using namespace pyparse;
  for (Expr*& decorator : function.decorator_list) parts.evaluate(decorator);
  Arguments& arguments = *function.args;
  default_parts(arguments, parts);
  const bool generic = !function.type_params.empty();
  decltype(parts.open(PartScope::kTypeParams, {})) header{};
  if (generic) {
    header = parts.open(PartScope::kTypeParams, {});
    type_param_parts(function.type_params, parts);
  }
  // CPython 3.12 and 3.13 build the annotations dict in this order, not the
  // signature's: what one annotation binds by `:=` another may read.
  const Runs annotations = deferred_annotations ? Runs::kNever : Runs::kAtOnce;
  auto annotate = [&](Arg* parameter) {
    if (parameter && parameter->annotation) parts.annotation(parameter->annotation, annotations);
  };
  for (ParameterEntry& entry : arguments.args) annotate(entry.parameter);
  for (ParameterEntry& entry : arguments.posonlyargs) annotate(entry.parameter);
  annotate(arguments.vararg);
  for (ParameterEntry& entry : arguments.kwonlyargs) annotate(entry.parameter);
  annotate(arguments.kwarg);
  if (function.returns) parts.annotation(function.returns, annotations);
  auto body = parts.open(PartScope::kFunctionBody, function.name);
  parameter_parts(arguments, parts);
  parts.body(function.body);
  parts.close(body);
  if (generic) parts.close(header);
  parts.named(function.name);
}

// A class: decorators in the enclosing scope; a generic class's type
// parameters; its bases and keywords (in the type-parameter scope where it
// is generic); its body at once; its name last.
template <class Parts>
void class_def_parts(pyparse::ClassDefStmt& klass, Parts& parts) {
  using namespace pyparse;
  for (Expr*& decorator : klass.decorator_list) parts.evaluate(decorator);
  const bool generic = !klass.type_params.empty();
  decltype(parts.open(PartScope::kTypeParams, {})) header{};
  if (generic) {
    header = parts.open(PartScope::kTypeParams, klass.name);
    type_param_parts(klass.type_params, parts);
  }
  for (Expr*& base : klass.bases) parts.evaluate(base);
  for (Keyword* keyword : klass.keywords) parts.evaluate(keyword->value);
  auto body = parts.open(PartScope::kClassBody, klass.name);
  parts.body(klass.body);
  parts.close(body);
  if (generic) parts.close(header);
  parts.named(klass.name);
}

// A lambda: its defaults in the enclosing scope, its body when called.
template <class Parts>
void lambda_parts(pyparse::LambdaExpr& lambda, Parts& parts) {
  default_parts(*lambda.args, parts);
  auto body = parts.open(PartScope::kLambdaBody, {});
  parameter_parts(*lambda.args, parts);
  parts.evaluate(lambda.body);
  parts.close(body);
}

// A comprehension: its first iterable in the enclosing scope, at once; the
// rest in its own scope, run right then (a generator expression's: as it is
// iterated), loop within loop, each `if` guarding what follows; `result`
// evaluates the element (or key and value) in the innermost loop.
template <class Parts, class Result>
void comprehension_parts(pyparse::Seq<pyparse::Comprehension>& generators, bool generator, Parts& parts,
                         Result result) {
  using namespace pyparse;
  parts.evaluate(generators[0].iter);
  auto scope = parts.open(generator ? PartScope::kGenerator : PartScope::kComprehension, {});
  bool first = true;
  for (Comprehension& loop : generators) {
    parts.iteration(loop, first);
    first = false;
    for (Expr*& condition : loop.ifs) parts.condition(condition);
  }
  result();
  parts.iterations_end(generators.size());
  parts.close(scope);
}

// A `type` alias: its type parameters, then its value, evaluated lazily in a
// scope of its own. (Its name, a target, is bound once these are made.)
template <class Parts>
void type_alias_parts(pyparse::TypeAliasStmt& alias, Parts& parts) {
  const bool generic = !alias.type_params.empty();
  decltype(parts.open(PartScope::kTypeParams, {})) header{};
  if (generic) {
    header = parts.open(PartScope::kTypeParams, {});
    type_param_parts(alias.type_params, parts);
  }
  auto value = parts.open(PartScope::kLazyAnnotation, {});
  parts.evaluate(alias.value);
  parts.close(value);
  if (generic) parts.close(header);
}

// When an annotated assignment's annotation is evaluated: never in a def's
// body (nor under the future import), else at once, after the value is bound.
constexpr Runs annotation_runs(bool in_function, bool deferred_annotations) {
  return in_function || deferred_annotations ? Runs::kNever : Runs::kAtOnce;
}

}  // namespace velmora
