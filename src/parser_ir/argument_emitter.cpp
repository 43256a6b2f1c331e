/*
 * Converts one parsed parameter list into a Python ast.arguments object. emit_arguments builds its
 * seven fields in a fixed order, and each list comes from a ListBuilder whose length is fixed
 * before any item is pushed. Defaults are shaped differently per group: keyword-only parameters
 * get one default slot each, holding None when absent, while positional defaults keep only those
 * that exist.
 */
#include "parser_ir/emitters.h"

namespace velmora::parser_ir {

using namespace pyparse;

namespace {

PyRef emit_arg(AstEmitContext& ctx, const Arg& a) {
  PyRef annotation = emit_optional_expr(ctx, a.annotation);
  PyRef type_comment = ctx.optional_text(a.type_comment);
  // The fields follow the ast.arg order: name, annotation, type comment. The source range is
  // attached afterwards.
  PyRef f[] = {ctx.identifier(a.arg), std::move(annotation), std::move(type_comment)};
  return located(ctx, ctx.construct(AstClass::arg, f), a.range);
}

PyRef emit_optional_arg(AstEmitContext& ctx, const Arg* a) {
  // An absent *args or **kwargs becomes None.
  if (!a) return PyRef::borrow(Py_None);
  return emit_arg(ctx, *a);
}

PyRef emit_arg_list(AstEmitContext& ctx, const Seq<ParameterEntry>& entries) {
  AstEmitContext::ListBuilder list(ctx, entries.size());
  // Each entry's parameter is dereferenced, so every entry must carry one.
  for (const ParameterEntry& e : entries) list.push(emit_arg(ctx, *e.parameter));
  return list.finish();
}

// One item per keyword-only parameter: its default, or None.
PyRef emit_kw_defaults(AstEmitContext& ctx, const Seq<ParameterEntry>& entries) {
  AstEmitContext::ListBuilder list(ctx, entries.size());
  for (const ParameterEntry& e : entries) list.push(emit_optional_expr(ctx, e.default_value));
  return list.finish();
}

// Python keeps only the defaults that exist, for the last positional parameters.
PyRef emit_positional_defaults(AstEmitContext& ctx, const Seq<ParameterEntry>& posonly,
                               const Seq<ParameterEntry>& args) {
  // The defaults are counted first because the list's length is fixed up front. For example,
  // posonly (a, b=1) and args (c=2) give a count of 2 and the list [1, 2].
  std::size_t count = 0;
  for (const ParameterEntry& e : posonly) count += e.default_value != nullptr;
  for (const ParameterEntry& e : args) count += e.default_value != nullptr;
  AstEmitContext::ListBuilder list(ctx, count);
  for (const ParameterEntry& e : posonly)
    if (e.default_value) list.push(emit_expr(ctx, *e.default_value));
  for (const ParameterEntry& e : args)
    if (e.default_value) list.push(emit_expr(ctx, *e.default_value));
  return list.finish();
}

}  // namespace

PyRef emit_arguments(AstEmitContext& ctx, const Arguments& a) {
  // construct takes these positionally, so this order must match the arguments class's field
  // order.
  PyRef f[] = {emit_arg_list(ctx, a.posonlyargs),
               emit_arg_list(ctx, a.args),
               emit_optional_arg(ctx, a.vararg),
               emit_arg_list(ctx, a.kwonlyargs),
               emit_kw_defaults(ctx, a.kwonlyargs),
               emit_optional_arg(ctx, a.kwarg),
               emit_positional_defaults(ctx, a.posonlyargs, a.args)};
  return ctx.construct(AstClass::arguments, f);
}

}  // namespace velmora::parser_ir
