/*
 * Finds a def whose parameter list holds a named hole parameter and splices a payload parameter
 * list in its place. There are two routes to the hole. The direct route walks the locator's
 * statement path to a def and its args entry. When that walk fails, a depth-first search of the
 * module finds the first def with the hole. Either route records the statement links and a final
 * Parameter link in a ParameterHoleTarget. Before anything changes, check_spliced_parameters
 * replays the parameters the def would have and applies CPython's default-order and duplicate-name
 * rules. splice_parameters then replaces the hole entry and merges in the payload's `*`, `**` and
 * keyword-only parameters.
 */
#include "materialize_ir/edits/parameter_splice.h"

#include <unordered_set>

#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/path_walk.h"
#include "materialize_ir/schema_fail.h"
#include "template_syntax/marker_vocabulary.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

using namespace pyparse;

namespace {

// The name must be exactly the hole text followed by the suffix. The length test rules out names
// that start with the hole and end with the suffix but have extra characters between.
bool is_hole_name(std::string_view name, std::string_view hole) {
  return name.size() == hole.size() + marker::kParamHoleSuffix.size() && name.starts_with(hole) &&
         name.ends_with(marker::kParamHoleSuffix);
}

// The first hole parameter of a def: its list and position.
bool find_hole_parameter(Arguments& arguments, std::string_view hole, ParameterHoleTarget::List& list,
                         std::uint32_t& position) {
  auto search = [&](Seq<ParameterEntry>& entries, ParameterHoleTarget::List which) {
    for (std::uint32_t i = 0; i < entries.count; ++i) {
      if (is_hole_name(entries[i].parameter->arg, hole)) {
        list = which;
        position = i;
        return true;
      }
    }
    return false;
  };
  // Lists are searched in the order posonly, args, kwonly, and the first match wins; `*` and `**`
  // parameters are never checked.
  return search(arguments.posonlyargs, ParameterHoleTarget::List::Posonly) ||
         search(arguments.args, ParameterHoleTarget::List::Args) ||
         search(arguments.kwonlyargs, ParameterHoleTarget::List::Kwonly);
}

Seq<ParameterEntry>& parameter_list(Arguments& arguments, ParameterHoleTarget::List list) {
  switch (list) {
    case ParameterHoleTarget::List::Posonly: return arguments.posonlyargs;
    case ParameterHoleTarget::List::Args: return arguments.args;
    // Kwonly leaves the switch so that every path returns a list.
    case ParameterHoleTarget::List::Kwonly: break;
  }
  return arguments.kwonlyargs;
}

// Visits, in the order CPython meets them, the parameters the def will have
// once the one at `position` of the hole's list (if it has one there) gives
// way to `spliced`: the positional ones (`positional` true), the keyword-only
// ones, then `*` and `**`. Where both have a `*` or a `**`, the def's is
// visited: merge_parameter_tail refuses the second.
template <class Visit>
void for_each_spliced_parameter(const Arguments& target, ParameterHoleTarget::List list, std::uint32_t position,
                                 const Arguments& spliced, Visit visit) {
  using List = ParameterHoleTarget::List;
  // At the hole position, the spliced parameters take the hole's place. A keyword-only hole takes
  // only the payload's keyword-only parameters; any other hole takes the payload's posonly then
  // args parameters. For example, target `(a, HOLE, c)` with payload `(b=1)` visits a, b=1 and c,
  // all positional, so c, which has no default, fails the default-order check.
  auto entries = [&](const Seq<ParameterEntry>& entries, bool positional, bool hole_list) {
    for (std::uint32_t i = 0; i < entries.count; ++i) {
      if (hole_list && i == position) {
        if (list == List::Kwonly) {
          for (const ParameterEntry& entry : spliced.kwonlyargs) visit(*entry.parameter, entry.default_value, false);
        } else {
          for (const ParameterEntry& entry : spliced.posonlyargs) visit(*entry.parameter, entry.default_value, true);
          for (const ParameterEntry& entry : spliced.args) visit(*entry.parameter, entry.default_value, true);
        }
        continue;
      }
      visit(*entries[i].parameter, entries[i].default_value, positional);
    }
  };
  entries(target.posonlyargs, true, list == List::Posonly);
  entries(target.args, true, list == List::Args);
  entries(target.kwonlyargs, false, list == List::Kwonly);
  // For a non-keyword-only hole, the payload's keyword-only parameters follow the def's own, in
  // the same order in which merge_parameter_tail appends them.
  if (list != List::Kwonly) {
    for (const ParameterEntry& entry : spliced.kwonlyargs) visit(*entry.parameter, entry.default_value, false);
  }
  if (const Arg* vararg = target.vararg ? target.vararg : spliced.vararg) visit(*vararg, nullptr, false);
  if (const Arg* kwarg = target.kwarg ? target.kwarg : spliced.kwarg) visit(*kwarg, nullptr, false);
}

// check_parameters of the def the splice would make, before it is made.
void check_spliced_parameters(const Arguments& target, ParameterHoleTarget::List list, std::uint32_t position,
                              const Arguments& spliced) {
  // First pass: among positional parameters, one without a default after one with a default fails.
  // Keyword-only, `*` and `**` parameters are only counted.
  bool seen_default = false;
  std::size_t count = 0;
  for_each_spliced_parameter(target, list, position, spliced, [&](const Arg& parameter, const Expr* value,
                                                                   bool positional) {
    // Any hole parameter, whether this one or another still unfilled, is skipped in both passes.
    if (parameter.arg.ends_with(marker::kParamHoleSuffix)) return;
    ++count;
    if (!positional) return;
    if (value) {
      seen_default = true;
    } else if (seen_default) {
      schema_fail("parameter without a default follows parameter with a default");
    }
  });
  // Second pass: the set, sized by the first pass's count, catches any name met twice anywhere in
  // the resulting def.
  std::unordered_set<std::string_view> names;
  names.reserve(count);
  for_each_spliced_parameter(target, list, position, spliced, [&](const Arg& parameter, const Expr*, bool) {
    if (parameter.arg.ends_with(marker::kParamHoleSuffix)) return;
    if (!names.insert(parameter.arg).second) {
      schema_fail("duplicate argument '{}' in function definition", parameter.arg);
    }
  });
}

void push_parameter_link(ParameterHoleTarget& target, Arena& arena, std::uint32_t position) {
  Seq<ParameterEntry>& list = parameter_list(*target.function->args, target.list);
  // The last link holds the parameter node of the entry at `position`, with the hole's list as its
  // container.
  target.links.push(arena, TreeLink{TreeLink::Kind::Parameter, false, position, &list, list[position].parameter});
}

// Depth-first search for the first def with the hole, recording the
// statement links down to it when `links` is given.
class HoleFunctionSearch {
 public:
  // With `links` null, nothing is recorded and `arena` is never used.
  HoleFunctionSearch(std::string_view hole, EditTarget* links, Arena* arena)
      : hole_(hole), links_(links), arena_(arena) {}

  FunctionDefStmt* in_module(Seq<Stmt*>& body) { return in_list(body, nullptr, false); }

 private:
  // A link is pushed for each statement before it is searched and popped when nothing is found
  // there. On success the links therefore run from the module statement down to the found def. A
  // null container marks the module body.
  FunctionDefStmt* in_list(Seq<Stmt*>& list, Seq<Stmt*>* container, bool required) {
    for (std::uint32_t i = 0; i < list.count; ++i) {
      Stmt* statement = list[i];
      if (links_) {
        links_->push(*arena_, TreeLink{container ? TreeLink::Kind::SuiteStatement : TreeLink::Kind::ModuleStatement,
                                       required, i, container, statement});
      }
      if (FunctionDefStmt* found = in_statement(statement)) return found;
      if (links_) links_->pop();
    }
    return nullptr;
  }

  // `required` is passed as false only for the `else` suites of loops, `if` and `try`, and is
  // stored on each link.
  FunctionDefStmt* in_suite(Seq<Stmt*>& suite, bool required = true) { return in_list(suite, &suite, required); }

  FunctionDefStmt* in_statement(Stmt* statement) {
    // Checked at every statement, because nesting depth sets the recursion depth.
    stack_guard_check();
    switch (statement->kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        auto* function = as<FunctionDefStmt>(statement);
        // A def with the hole is returned before its body is searched, so an enclosing def wins
        // over a nested one.
        if (has_parameter_hole(*function->args, hole_)) return function;
        return in_suite(function->body);
      }
      case StmtKind::ClassDef: return in_suite(as<ClassDefStmt>(statement)->body);
      case StmtKind::With:
      case StmtKind::AsyncWith: return in_suite(as<WithStmt>(statement)->body);
      case StmtKind::For:
      case StmtKind::AsyncFor: {
        auto* loop = as<ForStmt>(statement);
        if (FunctionDefStmt* found = in_suite(loop->body)) return found;
        return in_suite(loop->orelse, false);
      }
      case StmtKind::While: {
        auto* loop = as<WhileStmt>(statement);
        if (FunctionDefStmt* found = in_suite(loop->body)) return found;
        return in_suite(loop->orelse, false);
      }
      case StmtKind::If: {
        auto* branch = as<IfStmt>(statement);
        if (FunctionDefStmt* found = in_suite(branch->body)) return found;
        return in_suite(branch->orelse, false);
      }
      case StmtKind::Match:
        for (MatchCase& match_case : as<MatchStmt>(statement)->cases) {
          if (FunctionDefStmt* found = in_suite(match_case.body)) return found;
        }
        return nullptr;
      case StmtKind::Try:
      case StmtKind::TryStar: {
        auto* block = as<TryStmt>(statement);
        if (FunctionDefStmt* found = in_suite(block->body)) return found;
        for (ExceptHandler* handler : block->handlers) {
          if (FunctionDefStmt* found = in_suite(handler->body)) return found;
        }
        if (FunctionDefStmt* found = in_suite(block->orelse, false)) return found;
        return in_suite(block->finalbody);
      }
      default:
        return nullptr;
    }
  }

  std::string_view hole_;
  EditTarget* links_;
  Arena* arena_;
};

// The def the locator leads to when every step up to its "args" segment
// succeeds and the def has the hole; its links are recorded in `target`.
bool resolve_direct_function(Module& module, PathSpan segments, std::size_t args_at, std::string_view hole,
                             ParameterHoleTarget& target) {
  // The direct route needs a first segment body[i] within range and an `args` segment after it;
  // otherwise the caller falls back to the name search.
  if (args_at == 0 || segments[0].name != "body" || !segments[0].index ||
      *segments[0].index >= module.body.size()) {
    return false;
  }
  auto position = std::uint32_t(*segments[0].index);
  Stmt* statement = module.body[position];
  target.links.push(*module.arena, TreeLink{TreeLink::Kind::ModuleStatement, false, position, nullptr, statement});
  // The segments strictly between body[i] and `args` are consumed by step_into_suite, one suite
  // step at a time, and each step pushes its link.
  PathSpan rest = segments.subspan(1, args_at - 1);
  try {
    while (!rest.empty()) {
      std::optional<SuiteStep> step = step_into_suite(statement, rest);
      if (!step) return false;
      target.links.push(*module.arena, TreeLink{TreeLink::Kind::SuiteStatement, step->required, step->position,
                                                step->suite, step->statement});
      statement = step->statement;
      rest = step->rest;
    }
  } catch (const SchemaError&) {
    return false;  // the locator does not lead to a def: the hole is looked up by name
  }
  if (statement->kind != StmtKind::FunctionDef && statement->kind != StmtKind::AsyncFunctionDef) return false;
  auto* function = as<FunctionDefStmt>(statement);
  if (!has_parameter_hole(*function->args, hole)) return false;
  target.function = function;
  return true;
}

}  // namespace

bool has_parameter_hole(const Arguments& arguments, std::string_view hole) {
  for (const auto* list : {&arguments.posonlyargs, &arguments.args, &arguments.kwonlyargs}) {
    for (const ParameterEntry& entry : *list) {
      if (is_hole_name(entry.parameter->arg, hole)) return true;
    }
  }
  return false;
}

const Arguments* find_parameter_hole_function(const Seq<Stmt*>& statements, std::string_view hole) {
  HoleFunctionSearch search(hole, nullptr, nullptr);
  FunctionDefStmt* found = search.in_module(const_cast<Seq<Stmt*>&>(statements));
  return found ? found->args : nullptr;
}

ParameterHoleTarget resolve_parameter_hole(Module& module, std::string_view locator, std::string_view hole) {
  AstPath segments = parse_ast_path(locator);
  // args_at is the first segment named `args`. For example, segments body[3], body[0], args,
  // args[2] give args_at 2, and exactly two segments from there on are required.
  std::size_t args_at = 0;
  while (args_at < segments.size() && segments[args_at].name != "args") ++args_at;

  // The direct route uses its own target, since a failed attempt may leave links in it; the
  // fallback starts empty.
  ParameterHoleTarget direct;
  if (args_at < segments.size() && resolve_direct_function(module, segments, args_at, hole, direct)) {
    if (segments.size() - args_at != 2) schema_fail("native parameter splice expected args/args[index] path");
    const AstPathSegment& entry = segments[args_at + 1];
    if (!entry.index) schema_fail("parameter splice segment requires an index");
    Arguments& arguments = *direct.function->args;
    // Only `args` and `posonlyargs` entries can be named directly, and a `kwonlyargs` entry fails
    // here. The name search below can still find a keyword-only hole when the direct route does
    // not apply.
    if (entry.name == "args") {
      if (*entry.index >= arguments.args.size()) schema_fail("native parameter arg index is out of range");
      direct.list = ParameterHoleTarget::List::Args;
    } else if (entry.name == "posonlyargs") {
      if (*entry.index >= arguments.posonlyargs.size()) {
        schema_fail("native parameter posonly index is out of range");
      }
      direct.list = ParameterHoleTarget::List::Posonly;
    } else {
      schema_fail("native parameter splice does not support `{}`", entry.name);
    }
    push_parameter_link(direct, *module.arena, std::uint32_t(*entry.index));
    return direct;
  }

  ParameterHoleTarget fallback;
  HoleFunctionSearch search(hole, &fallback.links, module.arena.get());
  fallback.function = search.in_module(module.body);
  if (!fallback.function) schema_fail("native parameter splice could not find matching parameter hole");
  std::uint32_t position = 0;
  // The found def passed has_parameter_hole, which uses the same name test over the same lists, so
  // this search always succeeds.
  find_hole_parameter(*fallback.function->args, hole, fallback.list, position);
  push_parameter_link(fallback, *module.arena, position);
  return fallback;
}

// After the merge the def has at most one `*` and one `**`. Payload keyword-only parameters are
// appended after the def's own only when `with_keyword_only` is set, because a keyword-only hole
// receives them in place.
void merge_parameter_tail(Arguments& target, const Arguments& spliced, Arena& arena, bool with_keyword_only) {
  if (spliced.vararg) {
    if (target.vararg) schema_fail("native parameter splice would create multiple varargs");
    target.vararg = spliced.vararg;
  }
  if (with_keyword_only) {
    for (const ParameterEntry& entry : spliced.kwonlyargs) target.kwonlyargs.push_back(arena, entry);
  }
  if (spliced.kwarg) {
    if (target.kwarg) schema_fail("native parameter splice would create multiple kwargs");
    target.kwarg = spliced.kwarg;
  }
}

void check_parameters(const Arguments& arguments) {
  // UINT32_MAX never equals a list position, so no entry gives way and the empty payload adds
  // nothing; the def is checked as it stands.
  check_spliced_parameters(arguments, ParameterHoleTarget::List::Args, UINT32_MAX, Arguments{});
}

void splice_parameters(Module& module, const ParameterHoleTarget& target, const Arguments& parameters) {
  // The position is found again from the recorded links, not from the locator's index.
  std::uint32_t position = target.links.locate(module);
  Arena& arena = *module.arena;
  Arguments& arguments = *target.function->args;
  Seq<ParameterEntry>& list = parameter_list(arguments, target.list);
  // A keyword-only hole takes the payload's keyword-only parameters plus its `*` and `**`; the
  // payload's positional parameters are not spliced.
  if (target.list == ParameterHoleTarget::List::Kwonly) {
    list.splice(arena, position, parameters.kwonlyargs);
    merge_parameter_tail(arguments, parameters, arena, false);
    return;
  }
  // The payload's posonly then args parameters are joined and spliced into whichever list holds
  // the hole, so payload positional-only parameters land in `args` when the hole is there.
  Seq<ParameterEntry> positional;
  positional.reserve(arena, parameters.posonlyargs.size() + parameters.args.size());
  for (const ParameterEntry& entry : parameters.posonlyargs) positional.push_back(arena, entry);
  for (const ParameterEntry& entry : parameters.args) positional.push_back(arena, entry);
  list.splice(arena, position, positional);
  merge_parameter_tail(arguments, parameters, arena);
}

void splice_parameters_at_hole(Module& module, std::string_view locator, std::string_view hole,
                               const Arguments& parameters) {
  const ParameterHoleTarget target = resolve_parameter_hole(module, locator, hole);
  // The check runs on the def as the splice would leave it and fails before splice_parameters, so
  // a rejected payload leaves the def unchanged.
  check_spliced_parameters(*target.function->args, target.list, target.links.locate(module), parameters);
  splice_parameters(module, target, parameters);
}

}  // namespace velmora
