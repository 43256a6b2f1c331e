/*
 * Builds the lexical scope list of a template module and the sorted, duplicate-free name sets each
 * scope binds. collect_module_scopes appends the module scope as id 0, with bindings taken from
 * all top-level statements, and then runs ScopeWalk. ScopeWalk descends through compound
 * statements and appends a ScopeInfo for each def, async def and class before walking its body, so
 * ids follow pre-order and a scope's parent id is the id of the definition that encloses it. The
 * binding collectors gather names into a NameCollection, which collect_local_bindings then sorts
 * and deduplicates. They record a nested definition's name but never enter its body, so each scope
 * holds only its own names. Every recursive visit calls walk_step first, which is where the "nests
 * too deeply" SchemaError comes from.
 */
#include "template_package_v2/scope_table.h"

#include <algorithm>

#include "binding/errors.h"
#include "template_extract/inventory_walk_state.h"
#include "template_package_v2/package_vocabulary.h"
#include "template_package_v2/template_package.h"
#include "template_syntax/stack_guard.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::StmtKind;

void collect_statement_list_bindings(const pyparse::Seq<pyparse::Stmt*>& statements, NameCollection& names) {
  for (const pyparse::Stmt* statement : statements) collect_statement_bindings(*statement, names);
}

void collect_optional_expression_bindings(const pyparse::Expr* expression, NameCollection& names) {
  if (expression) collect_expression_bindings(*expression, names);
}

void collect_expression_list_bindings(const pyparse::Seq<pyparse::Expr*>& expressions,
                                      NameCollection& names) {
  for (const pyparse::Expr* expression : expressions) collect_expression_bindings(*expression, names);
}

void collect_generator_bindings(const pyparse::Seq<pyparse::Comprehension>& generators,
                                NameCollection& names) {
  for (const pyparse::Comprehension& generator : generators) {
    // A comprehension's targets count as bindings of the scope that holds the comprehension. Its
    // iterable and conditions are searched only for names that walrus or nested comprehensions
    // bind.
    collect_target_names(*generator.target, names);
    collect_expression_bindings(*generator.iter, names);
    collect_expression_list_bindings(generator.ifs, names);
  }
}

// Push order is irrelevant because every caller sorts the collection afterwards.
void append_parameters(const pyparse::Seq<pyparse::ParameterEntry>& entries, NameCollection& names) {
  for (const pyparse::ParameterEntry& entry : entries) names.push_back(entry.parameter->arg);
}

// Collects the scopes below the module, keeping the path and the owner path
// of the statement being visited in growing and shrinking buffers.
class ScopeWalk {
 public:
  // Holds references only, so the scope vector and the line index must outlive the walk. path_ and
  // owner_ start empty, which matches the module scope.
  ScopeWalk(const SourceLineIndex& line_index, std::vector<ScopeInfo>& scopes)
      : line_index_(line_index), scopes_(scopes) {}

  // The PathSegment appends "{field}[i]" to path_ and removes it again when the iteration ends, so
  // each visit sees exactly its own path. For example, the first body statement of module
  // statement 2 is visited at "body[2]/body[0]".
  void block(const pyparse::Seq<pyparse::Stmt*>& statements, std::string_view field, std::uint64_t holder) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      PathSegment segment(path_, field, i);
      statement(*statements[i], holder);
    }
  }

 private:
  // Only statements that can contain a definition are entered, and a plain block keeps the
  // enclosing holder because it opens no scope. Any kind that lands in default is not entered, so
  // a definition beneath it gets no scope.
  void statement(const pyparse::Stmt& s, std::uint64_t holder) {
    walk_step();
    switch (s.kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        const auto& def = *as<pyparse::FunctionDefStmt>(&s);
        // Parameter names arrive already sorted and deduplicated from collect_parameter_names;
        // they become both the arguments and the seed of the local bindings.
        definition(s, def.name,
                   s.kind == StmtKind::FunctionDef ? package::scope_kind::kFunction
                                                   : package::scope_kind::kAsyncFunction,
                   collect_parameter_names(def.args), def.body, holder);
        return;
      }
      case StmtKind::ClassDef: {
        const auto& cls = *as<pyparse::ClassDefStmt>(&s);
        // A class has no parameters, so its arguments and its binding seed are empty.
        definition(s, cls.name, package::scope_kind::kClass, {}, cls.body, holder);
        return;
      }
      case StmtKind::For: {
        const auto& loop = *as<pyparse::ForStmt>(&s);
        block(loop.body, "/body", holder);
        block(loop.orelse, "/orelse", holder);
        return;
      }
      case StmtKind::While: {
        const auto& loop = *as<pyparse::WhileStmt>(&s);
        block(loop.body, "/body", holder);
        block(loop.orelse, "/orelse", holder);
        return;
      }
      case StmtKind::If: {
        const auto& branch = *as<pyparse::IfStmt>(&s);
        block(branch.body, "/body", holder);
        block(branch.orelse, "/orelse", holder);
        return;
      }
      case StmtKind::With:
        block(as<pyparse::WithStmt>(&s)->body, "/body", holder);
        return;
      case StmtKind::Try: {
        const auto& t = *as<pyparse::TryStmt>(&s);
        block(t.body, "/body", holder);
        // Each handler adds its own segment, so handler k's statements sit at
        // "{path}/handlers[k]/body[j]".
        for (std::size_t k = 0; k < t.handlers.size(); ++k) {
          PathSegment segment(path_, "/handlers", k);
          block(t.handlers[k]->body, "/body", holder);
        }
        block(t.orelse, "/orelse", holder);
        block(t.finalbody, "/finalbody", holder);
        return;
      }
      default:
        return;
    }
  }

  // Appends the scope before walking its body, so ids follow pre-order.
  void definition(const pyparse::Stmt& s, std::string_view name, std::string_view kind,
                  std::vector<std::string_view> arguments, const pyparse::Seq<pyparse::Stmt*>& body,
                  std::uint64_t holder) {
    // The name is pushed before the ScopeInfo is filled, so owner_path lists the enclosing names
    // followed by the scope's own name. It is popped only after the body has been walked.
    owner_.push_back(name);
    ScopeInfo scope;
    scope.parent_scope_id = holder;
    scope.scope_kind = kind;
    scope.ast_path = path_;
    scope.owner_path = owner_;
    // This must run before arguments is moved on the next line, because the seed is passed by
    // value and would otherwise be empty.
    scope.local_bindings = collect_local_bindings(body, arguments);
    scope.arguments = std::move(arguments);
    // The start line is read from the start offset of the defining statement, not from its body.
    scope.start_line = static_cast<std::uint32_t>(source_line_index_line_of(line_index_, s.range.start));
    // The id is the list size before the push, so it equals the scope's position in the list. It
    // is copied out because scope is moved away on the next line.
    scope.scope_id = scopes_.size();
    const std::uint64_t id = scope.scope_id;
    scopes_.push_back(std::move(scope));
    // The body is walked with this scope's id as holder, so definitions nested inside record it as
    // their parent.
    block(body, "/body", id);
    owner_.pop_back();
  }

  const SourceLineIndex& line_index_;
  std::vector<ScopeInfo>& scopes_;
  std::string path_;
  std::vector<std::string_view> owner_;
};

}  // namespace

// std::unique removes only adjacent duplicates, so the sort must come first. Ordering is
// string_view comparison, which is byte order.
void sort_unique_names(NameCollection& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The module scope keeps no parent id, an empty ast_path and an empty owner_path. Because its path
// is empty, every path lies inside it.
std::vector<ScopeInfo> collect_module_scopes(const pyparse::Seq<pyparse::Stmt*>& statements,
                                             const SourceLineIndex& line_index, std::uint32_t line_number) {
  std::vector<ScopeInfo> scopes;
  ScopeInfo module;
  module.scope_kind = package::scope_kind::kModule;
  module.local_bindings = collect_local_bindings(statements, {});
  module.start_line = line_number;
  module.scope_id = 0;
  scopes.push_back(std::move(module));
  // "body" has no leading slash, so top-level paths begin "body[i]" and nested fields append
  // "/body", "/orelse" and so on.
  ScopeWalk(line_index, scopes).block(statements, "body", 0);
  return scopes;
}

// A null argument list yields no names. The five parameter groups are gathered in signature order,
// but the result is sorted, so that order does not survive.
std::vector<std::string_view> collect_parameter_names(const pyparse::Arguments* arguments) {
  NameCollection names;
  if (!arguments) return names;
  append_parameters(arguments->posonlyargs, names);
  append_parameters(arguments->args, names);
  if (arguments->vararg) names.push_back(arguments->vararg->arg);
  append_parameters(arguments->kwonlyargs, names);
  if (arguments->kwarg) names.push_back(arguments->kwarg->arg);
  sort_unique_names(names);
  return names;
}

// The seed is taken by value and returned sorted, so the caller's collection is not changed.
std::vector<std::string_view> collect_local_bindings(const pyparse::Seq<pyparse::Stmt*>& statements,
                                                     NameCollection seed) {
  collect_statement_list_bindings(statements, seed);
  sort_unique_names(seed);
  return seed;
}

// Adds every name a statement binds in the current scope. A def or class adds only its name, and
// its body is left to its own scope. Expression-bearing statements are searched for walrus and
// comprehension targets, and any kind that reaches default binds nothing.
void collect_statement_bindings(const pyparse::Stmt& s, NameCollection& names) {
  walk_step();
  switch (s.kind) {
    case StmtKind::FunctionDef:
    case StmtKind::AsyncFunctionDef:
      names.push_back(as<pyparse::FunctionDefStmt>(&s)->name);
      return;
    case StmtKind::ClassDef:
      names.push_back(as<pyparse::ClassDefStmt>(&s)->name);
      return;
    case StmtKind::Return:
      collect_optional_expression_bindings(as<pyparse::ReturnStmt>(&s)->value, names);
      return;
    case StmtKind::Delete:
      // A del target counts as a binding here, so a name that is only deleted still appears among
      // the scope's local bindings.
      for (const pyparse::Expr* target : as<pyparse::DeleteStmt>(&s)->targets) {
        collect_target_names(*target, names);
      }
      return;
    case StmtKind::Assign: {
      const auto& assign = *as<pyparse::AssignStmt>(&s);
      for (const pyparse::Expr* target : assign.targets) collect_target_names(*target, names);
      collect_expression_bindings(*assign.value, names);
      return;
    }
    case StmtKind::AugAssign: {
      const auto& assign = *as<pyparse::AugAssignStmt>(&s);
      collect_target_names(*assign.target, names);
      collect_expression_bindings(*assign.value, names);
      return;
    }
    case StmtKind::AnnAssign: {
      const auto& assign = *as<pyparse::AnnAssignStmt>(&s);
      collect_target_names(*assign.target, names);
      collect_expression_bindings(*assign.annotation, names);
      collect_optional_expression_bindings(assign.value, names);
      return;
    }
    case StmtKind::For: {
      const auto& loop = *as<pyparse::ForStmt>(&s);
      collect_target_names(*loop.target, names);
      collect_expression_bindings(*loop.iter, names);
      collect_statement_list_bindings(loop.body, names);
      collect_statement_list_bindings(loop.orelse, names);
      return;
    }
    case StmtKind::While: {
      const auto& loop = *as<pyparse::WhileStmt>(&s);
      collect_expression_bindings(*loop.test, names);
      collect_statement_list_bindings(loop.body, names);
      collect_statement_list_bindings(loop.orelse, names);
      return;
    }
    case StmtKind::If: {
      const auto& branch = *as<pyparse::IfStmt>(&s);
      collect_expression_bindings(*branch.test, names);
      collect_statement_list_bindings(branch.body, names);
      collect_statement_list_bindings(branch.orelse, names);
      return;
    }
    case StmtKind::With: {
      const auto& with = *as<pyparse::WithStmt>(&s);
      for (const pyparse::WithItem& item : with.items) {
        collect_expression_bindings(*item.context_expr, names);
        if (item.optional_vars) collect_target_names(*item.optional_vars, names);
      }
      collect_statement_list_bindings(with.body, names);
      return;
    }
    case StmtKind::Try: {
      const auto& t = *as<pyparse::TryStmt>(&s);
      collect_statement_list_bindings(t.body, names);
      for (const pyparse::ExceptHandler* handler : t.handlers) {
        // Only the handler's type expression and its body are searched here.
        collect_optional_expression_bindings(handler->type, names);
        collect_statement_list_bindings(handler->body, names);
      }
      collect_statement_list_bindings(t.orelse, names);
      collect_statement_list_bindings(t.finalbody, names);
      return;
    }
    case StmtKind::Import:
      for (const pyparse::Alias* alias : as<pyparse::ImportStmt>(&s)->names) {
        // A plain import binds only the first dotted piece unless it has an alias, while a
        // from-import binds the full name.
        names.push_back(import_alias_bound_name(*alias, false));
      }
      return;
    case StmtKind::ImportFrom:
      for (const pyparse::Alias* alias : as<pyparse::ImportFromStmt>(&s)->names) {
        names.push_back(import_alias_bound_name(*alias, true));
      }
      return;
    case StmtKind::Expr:
      collect_expression_bindings(*as<pyparse::ExprStmt>(&s)->value, names);
      return;
    default:
      return;
  }
}

// Finds the names bound inside an expression, which are walrus targets and comprehension targets.
// Everything else only recurses into its children.
void collect_expression_bindings(const pyparse::Expr& e, NameCollection& names) {
  walk_step();
  switch (e.kind) {
    case ExprKind::BoolOp:
      collect_expression_list_bindings(as<pyparse::BoolOpExpr>(&e)->values, names);
      return;
    case ExprKind::NamedExpr: {
      const auto& named = *as<pyparse::NamedExprExpr>(&e);
      collect_target_names(*named.target, names);
      collect_expression_bindings(*named.value, names);
      return;
    }
    case ExprKind::BinOp: {
      const auto& op = *as<pyparse::BinOpExpr>(&e);
      collect_expression_bindings(*op.left, names);
      collect_expression_bindings(*op.right, names);
      return;
    }
    case ExprKind::UnaryOp:
      collect_expression_bindings(*as<pyparse::UnaryOpExpr>(&e)->operand, names);
      return;
    case ExprKind::Lambda:
      // Only the lambda body is searched; its parameters are not added to the enclosing scope.
      collect_expression_bindings(*as<pyparse::LambdaExpr>(&e)->body, names);
      return;
    case ExprKind::IfExp: {
      const auto& choice = *as<pyparse::IfExpExpr>(&e);
      collect_expression_bindings(*choice.test, names);
      collect_expression_bindings(*choice.body, names);
      collect_expression_bindings(*choice.orelse, names);
      return;
    }
    case ExprKind::Dict: {
      const auto& dict = *as<pyparse::DictExpr>(&e);
      for (const pyparse::Expr* key : dict.keys) collect_optional_expression_bindings(key, names);
      collect_expression_list_bindings(dict.values, names);
      return;
    }
    case ExprKind::Set:
      collect_expression_list_bindings(as<pyparse::SetExpr>(&e)->elts, names);
      return;
    case ExprKind::List:
    case ExprKind::Tuple:
      collect_expression_list_bindings(as<pyparse::SequenceExpr>(&e)->elts, names);
      return;
    case ExprKind::ListComp:
    case ExprKind::SetComp:
    case ExprKind::GeneratorExp: {
      const auto& comp = *as<pyparse::ComprehensionExpr>(&e);
      collect_expression_bindings(*comp.elt, names);
      collect_generator_bindings(comp.generators, names);
      return;
    }
    case ExprKind::DictComp: {
      const auto& comp = *as<pyparse::DictCompExpr>(&e);
      collect_expression_bindings(*comp.key, names);
      collect_expression_bindings(*comp.value, names);
      collect_generator_bindings(comp.generators, names);
      return;
    }
    case ExprKind::Await:
    case ExprKind::YieldFrom:
      collect_expression_bindings(*as<pyparse::AwaitExpr>(&e)->value, names);
      return;
    case ExprKind::Yield:
      collect_optional_expression_bindings(as<pyparse::YieldExpr>(&e)->value, names);
      return;
    case ExprKind::Compare: {
      const auto& compare = *as<pyparse::CompareExpr>(&e);
      collect_expression_bindings(*compare.left, names);
      collect_expression_list_bindings(compare.comparators, names);
      return;
    }
    case ExprKind::Call: {
      const auto& call = *as<pyparse::CallExpr>(&e);
      collect_expression_bindings(*call.func, names);
      collect_expression_list_bindings(call.args, names);
      for (const pyparse::Keyword* keyword : call.keywords) {
        collect_expression_bindings(*keyword->value, names);
      }
      return;
    }
    case ExprKind::FormattedValue: {
      const auto& value = *as<pyparse::FormattedValueExpr>(&e);
      collect_expression_bindings(*value.value, names);
      collect_optional_expression_bindings(value.format_spec, names);
      return;
    }
    case ExprKind::JoinedStr:
      collect_expression_list_bindings(as<pyparse::JoinedStrExpr>(&e)->values, names);
      return;
    case ExprKind::Attribute:
      // An attribute binds nothing itself; only the object expression is searched.
      collect_expression_bindings(*as<pyparse::AttributeExpr>(&e)->value, names);
      return;
    case ExprKind::Subscript: {
      const auto& subscript = *as<pyparse::SubscriptExpr>(&e);
      collect_expression_bindings(*subscript.value, names);
      collect_expression_bindings(*subscript.slice, names);
      return;
    }
    case ExprKind::Starred:
      collect_expression_bindings(*as<pyparse::StarredExpr>(&e)->value, names);
      return;
    case ExprKind::Slice: {
      const auto& slice = *as<pyparse::SliceExpr>(&e);
      collect_optional_expression_bindings(slice.lower, names);
      collect_optional_expression_bindings(slice.upper, names);
      collect_optional_expression_bindings(slice.step, names);
      return;
    }
    // A bare name or a constant binds nothing when it is read.
    case ExprKind::Constant:
    case ExprKind::Name:
      return;
  }
}

// Collects the names a target binds. Starred wrappers are peeled off, and tuples and lists are
// entered element by element. Attribute and subscript targets bind nothing. For example, (a, [b,
// *c]) yields a, b and c.
void collect_target_names(const pyparse::Expr& target, NameCollection& names) {
  walk_step();
  const pyparse::Expr* node = &target;
  while (node->kind == ExprKind::Starred) node = as<pyparse::StarredExpr>(node)->value;
  if (node->kind == ExprKind::Name) {
    names.push_back(as<pyparse::NameExpr>(node)->id);
  } else if (node->kind == ExprKind::List || node->kind == ExprKind::Tuple) {
    for (const pyparse::Expr* element : as<pyparse::SequenceExpr>(node)->elts) {
      collect_target_names(*element, names);
    }
  }
}

std::string_view import_alias_bound_name(const pyparse::Alias& alias, bool from_import) {
  if (alias.asname) return *alias.asname;
  if (from_import) return alias.name;
  // When no "." is present, find returns npos and substr keeps the whole name. For example,
  // "import os.path" binds "os", "import x.y as z" binds "z", and "from os import path" binds
  // "path".
  return alias.name.substr(0, alias.name.find('.'));
}

const ScopeInfo& find_innermost_scope(const std::vector<ScopeInfo>& scopes, std::string_view ast_path) {
  const ScopeInfo* scope = innermost_enclosing(
      scopes, ast_path, [](const ScopeInfo& info) -> std::string_view { return info.ast_path; });
  // The module scope's empty path matches every path, so a null result means the list lacks its
  // module scope, for instance because it is empty.
  if (!scope) throw InternalFault("scope list has no module scope");
  return *scope;
}

}  // namespace velmora
