// Parameter lists of def and lambda. The grammar's many alternatives amount
// to an ordering check, done here in one pass: positional-only parameters,
// then positional ones (no default after a default), then `*` or `*args`
// with keyword-only parameters, then `**kwargs`, each optionally followed by
// a comma.
#include "pyparse/parser_internal.h"

namespace pyparse::detail {

// Returns nullptr without consuming anything when the current token is not a name. Lambda
// parameters never take an annotation, since a ':' there ends the lambda's parameter list;
// star_annotation lets the annotation of `*args` be a star expression such as `*Ts`.
Arg* Parser::param(bool lambda, bool star_annotation) {
  if (k() != kName) return nullptr;
  std::size_t start = pos_;
  Text name = identifier(toks_[pos_]);
  advance();
  Expr* annotation = nullptr;
  if (!lambda && accept(kColon)) {
    annotation = star_annotation ? star_expression() : expression();
    if (!annotation) return nullptr;
  }
  auto* a = node<Arg>(span(start));
  a->arg = name;
  a->annotation = annotation;
  return a;
}

Arguments* Parser::parameters(bool lambda) {
  const std::uint8_t close = lambda ? kColon : kRPar;
  auto* args = arena_.make<Arguments>();
  tally_.add(tally_slots::kArguments);
  // An empty list returns a fresh Arguments without touching the parameter buffer; the closing
  // token is left for the caller in both the def and the lambda case.
  if (k() == close) return args;
  auto& params = buf_.params;
  Restore<std::vector<ParameterEntry>> restore(params);
  const std::size_t mark = params.size();
  // Sentinel with every bit set, never a valid buffer index, meaning that no '/' or '*' has been
  // read yet.
  constexpr std::size_t kNone = ~std::size_t(0);
  std::size_t slash_at = kNone;  // params before '/' are positional-only
  std::size_t star_at = kNone;   // params after '*' are keyword-only
  bool bare_star = false;
  bool seen_default = false;
  for (;;) {
    switch (k()) {
      case kSlash:
        // '/' is accepted once, only before any '*', and only after at least one parameter, so
        // `def f(/)` and `def f(*, a, /)` both fail.
        if (star_at != kNone || slash_at != kNone || params.size() == mark) return nullptr;
        slash_at = params.size();
        advance();
        break;
      case kStar:
        if (star_at != kNone) return nullptr;
        star_at = params.size();
        advance();
        // A '*' followed directly by a comma is bare; `def f(*)` fails because param finds no name
        // there.
        if (k() == kComma) {
          bare_star = true;
        } else {
          args->vararg = param(lambda, !lambda);
          if (!args->vararg) return nullptr;
        }
        break;
      case kDoubleStar:
        advance();
        args->kwarg = param(lambda, false);
        if (!args->kwarg) return nullptr;
        // `**kwargs` must come last: an optional trailing comma, then the close token, which is
        // not consumed here.
        accept(kComma);
        if (k() != close) return nullptr;
        goto done;
      case kName: {
        Arg* p = param(lambda, false);
        if (!p) return nullptr;
        Expr* value = nullptr;
        if (accept(kEqual)) {
          value = nested_expression(lambda ? kLambdaDefaultFrames : 0, &Parser::expression);
          if (!value) return nullptr;
        }
        // The no-default-after-default rule holds only before the star, so keyword-only parameters
        // may mix defaulted and required ones.
        if (star_at == kNone) {
          if (value) {
            seen_default = true;
          } else if (seen_default) {
            return nullptr;
          }
        }
        params.push_back(ParameterEntry{p, value});
        break;
      }
      default:
        return nullptr;
    }
    // A comma is required between items, and one trailing comma right before the close is allowed.
    if (k() == close) break;
    if (!accept(kComma)) return nullptr;
    if (k() == close) break;
  }
done:
  // A bare '*' needs at least one keyword-only parameter after it.
  if (bare_star && params.size() == star_at) return nullptr;
  const std::size_t end = params.size();
  const std::size_t kw = star_at == kNone ? end : star_at;
  const std::size_t pos_only = slash_at == kNone ? mark : slash_at;
  // For `def f(a, /, b=1, *, c)` with mark 0, slash_at is 1, star_at is 2 and end is 3, so
  // posonlyargs is [a], args is [b] and kwonlyargs is [c]. Without '/', pos_only equals mark and
  // every parameter before the star is an ordinary one.
  args->posonlyargs = Seq<ParameterEntry>::from(arena_, params.data() + mark, pos_only - mark);
  args->args = Seq<ParameterEntry>::from(arena_, params.data() + pos_only, kw - pos_only);
  args->kwonlyargs = Seq<ParameterEntry>::from(arena_, params.data() + kw, end - kw);
  // Drops this call's entries so that the shared buffer again ends at mark for whoever called.
  params.resize(mark);
  return args;
}

}  // namespace pyparse::detail
