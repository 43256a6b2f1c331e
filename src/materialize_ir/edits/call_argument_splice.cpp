/*
 * Resolves a call-argument hole from a path locator and replaces it with payload expressions or
 * keywords. classify_hole reads only the locator text and picks one of four hole kinds.
 * check_payload matches the payloads against that kind. locate_hole walks the module to the parent
 * node, checks the index, and records the links down to the hole element in a CallArgumentTarget.
 * splice_call_arguments later finds the hole again through those links and splices into the
 * container of the last link. The remaining functions build payloads from a
 * `velmora_funcargs(...)` production or from a dict display with string keys.
 */
#include "materialize_ir/edits/call_argument_splice.h"

#include <unordered_set>

#include "template_syntax/marker_callees.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/schema_fail.h"
#include "pyparse/identifiers.h"

namespace velmora {

using namespace pyparse;
using Kind = CallArgumentTarget::Kind;

namespace {

// The locator split into the path of the parent node and its last segment, together with the hole
// kind that segment selects.
struct HoleLocator {
  std::string_view parent_path;
  AstPathSegment last;
  Kind kind;
};

// The checks of the locator text alone.
HoleLocator classify_hole(std::string_view locator) {
  CallArgumentParent parts = call_argument_parent_path(locator);
  // A `values` segment is classified before the index test; if its index is missing, locate_hole
  // refuses it once the parent is known to be a dict.
  if (parts.last.name == "values") return HoleLocator{parts.parent_path, parts.last, Kind::DictEntry};
  if (!parts.last.index) schema_fail("native call-argument segment requires an index");
  if (parts.last.name == "args") return HoleLocator{parts.parent_path, parts.last, Kind::Positional};
  if (parts.last.name == "keywords") return HoleLocator{parts.parent_path, parts.last, Kind::Keyword};
  if (parts.last.name == "elts") return HoleLocator{parts.parent_path, parts.last, Kind::SequenceElement};
  schema_fail("native call-argument splice expected args[index], keywords[index], or elts[index] locator");
}

// Rejects payloads that the hole's kind cannot take, before any tree is touched. A dict entry
// takes only dict displays, whose entries are merged in. A positional or sequence hole takes no
// keywords. A keyword hole takes no positional expressions.
void check_payload(Kind kind, const Seq<Expr*>& positional, const Seq<Keyword*>& keywords) {
  switch (kind) {
    case Kind::DictEntry:
      if (!keywords.empty()) schema_fail("native dict-display splice requires dict expression payloads");
      for (const Expr* payload : positional) {
        if (payload->kind != ExprKind::Dict) schema_fail("native dict-display splice requires dict expression payloads");
      }
      break;
    case Kind::Positional:
      if (!keywords.empty()) schema_fail("native positional call-argument splice received keyword payloads");
      break;
    case Kind::Keyword:
      if (!positional.empty()) schema_fail("native keyword call-argument splice received positional payloads");
      break;
    case Kind::SequenceElement:
      if (!keywords.empty()) schema_fail("native sequence call-argument splice received keyword payloads");
      break;
  }
}

// The checks of the tree the locator names.
CallArgumentTarget locate_hole(Module& module, const HoleLocator& hole) {
  CallArgumentTarget target;
  target.kind = hole.kind;
  Arena& arena = *module.arena;
  // Only the dict case can have a missing index here, and that case refuses it below;
  // classify_hole has already required an index for the other kinds.
  std::uint64_t index = hole.last.index.value_or(0);
  switch (hole.kind) {
    case Kind::DictEntry: {
      // Each *_at_path_mut call pushes the links down to the parent into target.links, so the hole
      // link pushed last completes the chain.
      Expr* parent = expression_at_path_mut(module, hole.parent_path, &target.links);
      if (parent->kind != ExprKind::Dict) schema_fail("native dict-display path did not resolve to a dict");
      if (!hole.last.index) schema_fail("native dict-display segment requires an index");
      auto* dict = as<DictExpr>(parent);
      // Only a `**` entry, whose key is null, counts as a hole. At the same index, a keyed entry
      // such as `1: x` fails.
      if (index >= dict->values.size() || dict->keys[index] != nullptr) {
        schema_fail("native dict-display splice expected an unpacking entry");
      }
      // The link holds the dict itself as its container, because one entry spans both the keys and
      // the values lists.
      target.links.push(arena, TreeLink{TreeLink::Kind::DictValue, false, std::uint32_t(index), dict,
                                        dict->values[index]});
      break;
    }
    case Kind::Positional: {
      CallExpr* call = call_at_path_mut(module, hole.parent_path, &target.links);
      if (index >= call->args.size()) schema_fail("native call argument index is out of range");
      target.links.push(arena, TreeLink{TreeLink::Kind::ExpressionElement, false, std::uint32_t(index),
                                        &call->args, call->args[index]});
      break;
    }
    case Kind::Keyword: {
      CallExpr* call = call_at_path_mut(module, hole.parent_path, &target.links);
      if (index >= call->keywords.size()) schema_fail("native call keyword index is out of range");
      target.links.push(arena, TreeLink{TreeLink::Kind::KeywordElement, false, std::uint32_t(index),
                                        &call->keywords, call->keywords[index]});
      break;
    }
    case Kind::SequenceElement: {
      Expr* parent = expression_at_path_mut(module, hole.parent_path, &target.links);
      if (parent->kind != ExprKind::List && parent->kind != ExprKind::Tuple) {
        schema_fail("native sequence call-argument path did not resolve to tuple/list");
      }
      auto* sequence = as<SequenceExpr>(parent);
      if (index >= sequence->elts.size()) schema_fail("native sequence argument index is out of range");
      target.links.push(arena, TreeLink{TreeLink::Kind::ExpressionElement, false, std::uint32_t(index),
                                        &sequence->elts, sequence->elts[index]});
      break;
    }
  }
  return target;
}

// Keyword names that reach the call must read back as names, once each.
void check_keyword_names(const Seq<Keyword*>& call_keywords, std::uint32_t hole, const Seq<Keyword*>& payload) {
  for (const Keyword* keyword : payload) {
    if (keyword->arg && !is_name_text(*keyword->arg)) {
      schema_fail("native call keyword name `{}` is not a valid identifier", *keyword->arg);
    }
  }
  // With 32 names or fewer in all, a pairwise scan is used instead of a hash set. Each named
  // payload keyword is compared with the call's other keywords, skipping index `hole`, which is
  // being replaced, and with the payload keywords before it. For example, call `f(a=1, HOLE, b=2)`
  // with payload `c=3, a=4` fails on `a`. Unnamed `**` keywords never clash.
  std::size_t total = call_keywords.size() + payload.size();
  if (total <= 32) {
    auto taken = [&](std::string_view name, std::size_t payload_before) {
      for (std::uint32_t i = 0; i < call_keywords.count; ++i) {
        if (i != hole && call_keywords[i]->arg == name) return true;
      }
      for (std::size_t i = 0; i < payload_before; ++i) {
        if (payload[i]->arg == name) return true;
      }
      return false;
    };
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (payload[i]->arg && taken(*payload[i]->arg, i)) {
        schema_fail("native call keyword name `{}` is repeated", *payload[i]->arg);
      }
    }
    return;
  }
  // For larger totals, the call's remaining names are inserted first, then each payload name; a
  // failed insert marks a repeat.
  std::unordered_set<std::string_view> names;
  names.reserve(total);
  for (std::uint32_t i = 0; i < call_keywords.count; ++i) {
    if (i != hole && call_keywords[i]->arg) names.insert(*call_keywords[i]->arg);
  }
  for (const Keyword* keyword : payload) {
    if (keyword->arg && !names.insert(*keyword->arg).second) {
      schema_fail("native call keyword name `{}` is repeated", *keyword->arg);
    }
  }
}

// Flattens the entries of every payload dict, in order, into parallel key and value lists, keeping
// the null keys of `**` entries. Both lists are then spliced at the same position, so keys[i]
// still pairs with values[i]. For example, payloads `{'k': v}` and `{**m}` give keys ['k', null]
// and values [v, m].
void splice_dict_entries(DictExpr& dict, std::uint32_t position, const Seq<Expr*>& payloads, Arena& arena) {
  Seq<Expr*> keys;
  Seq<Expr*> values;
  for (const Expr* payload : payloads) {
    const auto* entries = as<DictExpr>(payload);
    for (std::uint32_t i = 0; i < entries->values.count; ++i) {
      keys.push_back(arena, entries->keys[i]);
      values.push_back(arena, entries->values[i]);
    }
  }
  dict.keys.splice(arena, position, keys);
  dict.values.splice(arena, position, values);
}

}  // namespace

CallArgumentTarget resolve_call_argument_target(Module& module, std::string_view locator) {
  return locate_hole(module, classify_hole(locator));
}

void splice_call_arguments(Module& module, const CallArgumentTarget& target, const Seq<Expr*>& positional,
                           const Seq<Keyword*>& keywords) {
  check_payload(target.kind, positional, keywords);
  // The position is recomputed from the recorded links at splice time; it is not taken from the
  // locator's index.
  std::uint32_t position = target.links.locate(module);
  const TreeLink& hole = target.links.last();
  Arena& arena = *module.arena;
  switch (target.kind) {
    case Kind::DictEntry:
      splice_dict_entries(*static_cast<DictExpr*>(hole.container), position, positional, arena);
      break;
    case Kind::Positional:
    case Kind::SequenceElement:
      static_cast<Seq<Expr*>*>(hole.container)->splice(arena, position, positional);
      break;
    case Kind::Keyword: {
      auto& call_keywords = *static_cast<Seq<Keyword*>*>(hole.container);
      // Names are checked against the keyword list as it stands before the splice, and `position`
      // excludes the hole's own name.
      check_keyword_names(call_keywords, position, keywords);
      call_keywords.splice(arena, position, keywords);
      break;
    }
  }
}

void check_call_argument_payload(std::string_view locator, const Seq<Expr*>& positional,
                                 const Seq<Keyword*>& keywords) {
  check_payload(classify_hole(locator).kind, positional, keywords);
}

void splice_call_arguments_at_path(Module& module, std::string_view locator, const Seq<Expr*>& positional,
                                   const Seq<Keyword*>& keywords) {
  HoleLocator hole = classify_hole(locator);
  // Payloads are checked before the tree is walked, so a payload error is reported even when the
  // path does not resolve; splice_call_arguments checks them once more.
  check_payload(hole.kind, positional, keywords);
  splice_call_arguments(module, locate_hole(module, hole), positional, keywords);
}

const CallExpr* funcargs_production_call(const Expr* expression) {
  if (expression->kind != ExprKind::Call) schema_fail("native funcargs production path did not resolve to a call");
  const auto* call = as<CallExpr>(expression);
  if (!callee_is(call, "velmora_funcargs")) schema_fail("native funcargs production is not velmora_funcargs");
  return call;
}

CallArgumentPayload funcargs_production_payload(const Seq<Stmt*>& statements, std::string_view production_path,
                                                Arena& into) {
  // The production is read through a copy path of `statements`, and its arguments and keywords are
  // cloned into `into`.
  const CallExpr* call = funcargs_production_call(expression_at_copy_path(statements, production_path));
  CallArgumentPayload payload;
  payload.positional = clone_expr_list(call->args, into);
  payload.keywords.reserve(into, call->keywords.size());
  for (const Keyword* keyword : call->keywords) payload.keywords.push_back(into, clone_keyword(keyword, into));
  return payload;
}

// Each dict entry becomes a keyword named by its key's string, and the entry's value node itself
// is stored as the value. Repeated keys are not refused here.
Seq<Keyword*> named_variadic_payload(Expr* expression, Arena& arena) {
  if (expression->kind != ExprKind::Dict) schema_fail("native named-variadic expression payload must be a dict literal");
  auto* dict = as<DictExpr>(expression);
  Seq<Keyword*> keywords;
  keywords.reserve(arena, dict->values.size());
  for (std::uint32_t i = 0; i < dict->values.count; ++i) {
    const Expr* key = dict->keys[i];
    if (!key) schema_fail("native named-variadic expression payload cannot contain ** unpacking");
    if (key->kind != ExprKind::Constant) {
      schema_fail("native named-variadic expression payload keys must be string constants");
    }
    const ConstantValue& value = as<ConstantExpr>(key)->value;
    if (value.kind != ConstantKind::Str) schema_fail("native named-variadic expression payload keys must be strings");
    auto* keyword = arena.make<Keyword>();
    keyword->arg = value.text;
    keyword->value = dict->values[i];
    keywords.push_back(arena, keyword);
  }
  return keywords;
}

}  // namespace velmora
