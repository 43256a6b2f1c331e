/*
 * Checks and records the reserved-name marker calls that the expression walk meets.
 * inventory_extract_marker_call picks a branch by callee name. Hole, insert, export, import, pass,
 * bind-external and ref calls push records onto walk.records, each carrying walk.path, the call's
 * line and a copy of the walk's owner path. Funcargs calls are only checked, and their arguments
 * are walked later by the caller. The keep marker reads the imported and exported name sets, which
 * the prescan fills before the walk. The pass marker reads the supply records already pushed, so
 * the order of the walk decides what it finds.
 */
#include "template_extract/direct_call_markers.h"

#include <charconv>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "template_extract/declared_names.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ConstantKind;
using pyparse::ExprKind;

// Shared by the three places in funcargs_check that find a declaration call somewhere other than a
// placeholder keyword.
constexpr std::string_view kCarrierMessage =
    "velmora_import(...) / velmora_export(...) are only valid as direct __velmora_ph_{N}__= "
    "carriers inside velmora_funcargs(...)";

// A null expression gives false, so optional keyword values can be passed straight in.
bool is_constant_of(const pyparse::Expr* e, ConstantKind kind) {
  return e && e->kind == ExprKind::Constant && as<pyparse::ConstantExpr>(e)->value.kind == kind;
}

// The stem starts as the whole name, which is the result meant for a name that lacks the argument
// suffix.
std::string_view stem_of_arg_suffix(std::string_view name) {
  std::string_view stem = name;
  strip_suffix(name, marker::kArgSuffix, stem);
  return stem;
}

bool has_assign_prefix(std::string_view name) { return name.starts_with(marker::kAssignPrefix); }

// "__velmora_ph_{N}__": N decimal without leading zeros, fitting 64 bits.
bool placeholder_number(std::string_view name, std::uint64_t& number) {
  const std::size_t prefix = marker::kPlaceholderPrefix.size();
  // The prefix itself is not tested here; funcargs_check calls this only after starts_with
  // succeeds. The minimum length is the prefix, at least one digit and the closing "__".
  if (name.size() < prefix + 3 || !name.ends_with("__")) return false;
  // The digits are the text between the prefix and the trailing "__".
  std::string_view digits = name.substr(prefix, name.size() - prefix - 2);
  if (digits.size() > 1 && digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The digit loop above means from_chars only has to report overflow: a number above 2^64-1 gives
  // an error code and is rejected.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Positional arguments and `**` values may not contain declaration calls at any depth. Placeholder
// keywords must carry one directly. Every other keyword value must be free of them. Placeholder
// numbers are then checked for order.
void funcargs_check(const pyparse::CallExpr& call) {
  for (const pyparse::Expr* arg : call.args) {
    if (expression_has_declaration_call(*arg)) throw SchemaError(std::string(kCarrierMessage));
  }
  std::vector<std::uint64_t> placeholders;
  for (const pyparse::Keyword* keyword : call.keywords) {
    // A null keyword name is a `**mapping` unpack.
    if (!keyword->arg) {
      if (expression_has_declaration_call(*keyword->value)) {
        throw SchemaError(std::string(kCarrierMessage));
      }
      continue;
    }
    std::string_view name = *keyword->arg;
    if (name == "_") {
      throw SchemaError(
          "keyword `_` is reserved inside velmora_funcargs(...); use "
          "__velmora_ph_{N}__=velmora_import/export(...) for payload-local directives");
    }
    if (name.starts_with(marker::kPlaceholderPrefix)) {
      std::uint64_t number = 0;
      if (!placeholder_number(name, number)) {
        throw SchemaError(
            "velmora_funcargs directive placeholder names must match __velmora_ph_{N}__");
      }
      // Only the value's own callee counts, so a declaration call nested inside a tuple or another
      // call is rejected here.
      std::string_view carried = bare_callee_name(keyword->value);
      if (carried != marker::kImport && carried != marker::kExport) {
        throw SchemaError(
            "velmora_funcargs directive placeholders may only carry direct velmora_import(...) "
            "or velmora_export(...) calls");
      }
      placeholders.push_back(number);
      continue;
    }
    if (expression_has_declaration_call(*keyword->value)) {
      throw SchemaError(std::string(kCarrierMessage));
    }
  }
  // Numbers must read 0, 1, 2… in keyword order. For example, ph_1 then ph_0 fails at i=0, ph_0
  // then ph_2 fails at i=1, and a duplicate ph_0, ph_0 also fails at i=1.
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    if (placeholders[i] != i) {
      throw SchemaError(
          "velmora_funcargs directive placeholders must be contiguous and ordered from "
          "__velmora_ph_0__");
    }
  }
}

// Decorator form: every `kind=` must be a string constant, the last one a known kind.
void insert_kind_check(const pyparse::CallExpr& call) {
  const pyparse::Expr* last = nullptr;
  for (const pyparse::Keyword* keyword : call.keywords) {
    if (!keyword->arg || *keyword->arg != "kind") continue;
    if (!is_constant_of(keyword->value, ConstantKind::Str)) {
      throw SchemaError("velmora_insert kind= must be a string constant");
    }
    last = keyword->value;
  }
  std::string_view value = as<pyparse::ConstantExpr>(last)->value.text;
  if (value != "block" && value != "elif" && value != "params") {
    throw SchemaError("velmora_insert kind= must be the literal string 'block', 'elif', or 'params'");
  }
}

// A missing value and a list are both rejected. An empty tuple passes, since there are no entries
// to test.
void insert_pyimport_check(const pyparse::Expr* value) {
  if (!value || value->kind != ExprKind::Tuple) {
    throw SchemaError("velmora_insert pyimport= must be a tuple");
  }
  for (const pyparse::Expr* element : as<pyparse::SequenceExpr>(value)->elts) {
    if (!is_call_of(element, marker::kPyimport)) {
      throw SchemaError("velmora_insert pyimport= entries must be velmora_pyimport(...) calls");
    }
  }
}

// An assign-prefixed name always records a demand. An exported name then records a supply and
// stops, so an assign-prefixed exported name yields both. Any other name records a demand only
// when it was imported, and a name in neither set records nothing.
void keep_marker(InventoryWalk& walk, std::string_view name, std::uint64_t line) {
  const bool assigned = has_assign_prefix(name);
  if (assigned) {
    walk.append_demand(name, line);
  }
  const auto& context = walk.context;
  if (context.exported_names.find(name) != context.exported_names.end()) {
    walk.records.push_back(identifier_supply_record_new(walk.path, name, line, walk.owner_copy()));
    return;
  }
  if (!assigned && context.imported_names.find(name) != context.imported_names.end()) {
    walk.append_demand(name, line);
  }
}

// The argument suffix is removed first, and the demand is always recorded on the stem. A supply
// follows only for an assign-prefixed stem. For import it always follows. For pass it follows only
// when some earlier record already supplies the same stem.
void import_or_pass_marker(InventoryWalk& walk, std::string_view name, std::uint64_t line,
                           bool is_import) {
  std::string_view stem = stem_of_arg_suffix(name);
  walk.append_demand(stem, line);
  if (!has_assign_prefix(stem)) return;
  if (is_import || identifier_supply_exists(walk.records, stem)) {
    walk.records.push_back(identifier_supply_record_new(walk.path, stem, line, walk.owner_copy()));
  }
}

// Only the first `external=` keyword is recorded and any later ones are ignored. A call with no
// such keyword records nothing.
void ref_marker(InventoryWalk& walk, const pyparse::CallExpr& call, std::uint64_t line) {
  for (const pyparse::Keyword* keyword : call.keywords) {
    if (!keyword->arg || *keyword->arg != "external") continue;
    if (keyword->value->kind != ExprKind::Name) {
      throw SchemaError("velmora_ref external argument must be a bare identifier");
    }
    // The record's path gains "/args[0]" even though the value comes from a keyword.
    PathSegment segment(walk.path, "/args", 0);
    walk.records.push_back(external_bind_record_new(
        walk.path, as<pyparse::NameExpr>(keyword->value)->id, line, walk.owner_copy()));
    return;
  }
}

}  // namespace

// The returned view points into the syntax tree's identifier. The error text starts with
// `marker_name`.
std::string_view marker_name_argument(const pyparse::Seq<pyparse::Expr*>& args,
                                      std::string_view marker_name) {
  if (args.empty()) {
    throw SchemaError(std::string(marker_name).append(" requires a name argument"));
  }
  if (args[0]->kind != ExprKind::Name) {
    throw SchemaError(std::string(marker_name).append(" name argument must be a bare identifier"));
  }
  return as<pyparse::NameExpr>(args[0])->id;
}

// On false, `name` is left as it was.
bool first_argument_name(const pyparse::Seq<pyparse::Expr*>& args, std::string_view& name) {
  if (args.empty() || args[0]->kind != ExprKind::Name) return false;
  name = as<pyparse::NameExpr>(args[0])->id;
  return true;
}

void insert_arguments_check(const pyparse::CallExpr& call, bool expression_form) {
  // Expression form takes a name and an expression, for example `velmora_insert(n, e)`. Decorator
  // form takes only the name.
  if (call.args.size() != (expression_form ? 2u : 1u)) {
    throw SchemaError(
        "velmora_insert expects 1 positional argument (decorator) or 2 positional arguments "
        "(expression)");
  }
  marker_name_argument(call.args, marker::kInsert);
  // Per form: ref and kind are decorator-only, pyimport is expression-only, and order is allowed
  // in both but must be an int constant. Any other keyword and any `**` unpack throws.
  for (const pyparse::Keyword* keyword : call.keywords) {
    if (!keyword->arg) throw SchemaError("velmora_insert does not accept **kwargs");
    std::string_view name = *keyword->arg;
    if (name == "ref") {
      if (expression_form) {
        throw SchemaError("velmora_insert ref= is only valid on decorator-form shells");
      }
    } else if (name == "kind") {
      if (expression_form) {
        throw SchemaError("velmora_insert kind= is only valid on decorator-form shells");
      }
      insert_kind_check(call);
    } else if (name == "order") {
      if (!is_constant_of(keyword->value, ConstantKind::Int)) {
        throw SchemaError("velmora_insert order must be an integer constant");
      }
    } else if (name == "pyimport") {
      if (!expression_form) {
        throw SchemaError("velmora_insert pyimport= is only valid on expression-form inserts");
      }
      insert_pyimport_check(keyword->value);
    } else {
      throw SchemaError(std::string("velmora_insert does not accept keyword `")
                            .append(name)
                            .append("`"));
    }
  }
}

void inventory_extract_marker_call(InventoryWalk& walk, std::string_view callee,
                                   const pyparse::CallExpr& call, MarkerContext context) {
  // Cheap exit for the common case: ordinary calls never reach the table below.
  if (!callee.starts_with(marker::kReservedPrefix)) return;
  // The line is looked up only for reserved names, after the cheap exit.
  const std::uint64_t line = walk.line_of(call.range.start);
  if (callee == marker::kHole) {
    std::string_view name = marker_name_argument(call.args, marker::kHole);
    walk.records.push_back(marker_hole_record_new(walk.path, name, line, context, walk.owner_copy()));
  } else if (callee == marker::kInsert) {
    insert_arguments_check(call, /*expression_form=*/true);
    std::string_view name = marker_name_argument(call.args, marker::kInsert);
    // An insert in a call-argument, starred or double-starred position also records a hole, with
    // the row for that context. An insert used as a statement or plain expression gets only the
    // supply record.
    if (context == MarkerContext::call_argument || context == MarkerContext::starred ||
        context == MarkerContext::double_starred) {
      walk.records.push_back(
          marker_hole_record_new(walk.path, name, line, context, walk.owner_copy()));
    }
    walk.records.push_back(expression_supply_record_new(walk.path, name, line, walk.owner_copy()));
  } else if (callee == marker::kKeep) {
    std::string_view name = marker_name_argument(call.args, marker::kKeep);
    // Outside statement context the name argument is still checked, but nothing is recorded.
    if (context == MarkerContext::statement) keep_marker(walk, name, line);
  } else if (callee == marker::kExport) {
    std::string_view name = marker_name_argument(call.args, marker::kExport);
    if (has_assign_prefix(name)) {
      walk.append_demand(name, line);
    }
    walk.records.push_back(identifier_supply_record_new(walk.path, name, line, walk.owner_copy()));
  } else if (callee == marker::kImport || callee == marker::kPass) {
    // Passing `callee` makes the error text name whichever of the two markers was written.
    std::string_view name = marker_name_argument(call.args, callee);
    import_or_pass_marker(walk, name, line, callee == marker::kImport);
  } else if (callee == marker::kBindExternal) {
    std::string_view name = marker_name_argument(call.args, marker::kBindExternal);
    walk.records.push_back(external_bind_record_new(walk.path, name, line, walk.owner_copy()));
  } else if (callee == marker::kRef) {
    ref_marker(walk, call, line);
  } else if (callee == marker::kFuncargs) {
    // This only validates. The caller walks the arguments afterwards, so markers inside them are
    // still recorded.
    funcargs_check(call);
  } else if (callee == marker::kPyimport || callee == marker::kFor || callee == marker::kComment) {
    // Their arguments belong to other subsystems.
  } else {
    // Any other reserved-prefix name is rejected, so a new marker needs its own branch above.
    throw SchemaError(std::string("unsupported native direct call marker: ").append(callee));
  }
}

}  // namespace velmora
