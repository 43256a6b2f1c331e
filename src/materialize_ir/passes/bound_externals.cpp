#include "materialize_ir/passes/bound_externals.h"

#include <algorithm>
#include <set>

#include "materialize_ir/passes/code_parts_walk.h"
#include "materialize_ir/passes/pyimport_markers.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

const NameExpr* bound_external(const Expr* expression) {
  if (expression->kind != ExprKind::Call) return nullptr;
  const auto* call = as<CallExpr>(expression);
  if (!callee_is(call, marker::kBindExternal) || call->args.size() != 1 || !call->keywords.empty()) return nullptr;
  const Expr* argument = call->args[0];
  if (argument->kind != ExprKind::Name || as<NameExpr>(argument)->ctx != ExprContext::Load) return nullptr;
  return as<NameExpr>(argument);
}

// The walk: what binds in the module's or a class's own code, what declares
// a name `global`, the declarations, and the managed import markers with
// the scope each stands in.
class BindingSitesReading : public CodePartsWalk<BindingSitesReading> {
 public:
  // Defs, classes, lambdas, comprehensions and `type` aliases go by their
  // parts; the rest is the default walk.
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  BindingSitesReading(BoundExternals& out, Seq<Stmt*>& module,
                      const std::function<std::uint32_t(std::string_view)>& id_of)
      : out_(out), id_of_(id_of) {
    bodies_.push_back(&module);
  }

  void run(Seq<Stmt*>& module) { walk_statements(module); }

  // ------------------------------------------------ code_parts.h's visitor

  PartScope open(PartScope scope, std::string_view) {
    scopes_.push_back(scope);
    if (scope == PartScope::kFunctionBody || scope == PartScope::kClassBody) frames_.push_back(Frame{scope, {}, {}});
    return scope;
  }
  // The declarations of a def or class that does not bind their name
  // declare the name of the scope Python finds it in: a def around it (not
  // a class), else the module.
  void close(PartScope scope) {
    scopes_.pop_back();
    if (scope != PartScope::kFunctionBody && scope != PartScope::kClassBody) return;
    Frame closed = std::move(frames_.back());
    frames_.pop_back();
    Frame* around = nullptr;
    for (auto at = frames_.rbegin(); at != frames_.rend() && !around; ++at) {
      if (at->kind == PartScope::kFunctionBody) around = &*at;
    }
    for (const std::uint32_t id : closed.pending) {
      if (std::find(closed.binds.begin(), closed.binds.end(), id) != closed.binds.end()) continue;
      if (around) {
        around->pending.push_back(id);
      } else {
        out_.declared_for_module_[id] = true;
      }
    }
  }
  void parameter(Arg& parameter) { binds(parameter.arg); }
  void body(Seq<Stmt*>& statements) {
    bodies_.push_back(&statements);
    walk_statements(statements);
    bodies_.pop_back();
  }
  void named(Text& name) { binds(name); }

 private:
  friend class ChildVisitor<BindingSitesReading>;
  friend class CodePartsWalk<BindingSitesReading>;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void statement(Stmt* node) {
    if (scope_statement(node)) {
      // A `type` alias's name, a target, is bound once its parts are made.
      if (node->kind == StmtKind::TypeAlias && as<TypeAliasStmt>(node)->name->kind == ExprKind::Name) {
        binds(as<NameExpr>(as<TypeAliasStmt>(node)->name)->id);
      }
      return;
    }
    switch (node->kind) {
      case StmtKind::Global:
        // A def's or class's `global` binds the module's name by what it
        // does with it; the module's own declares nothing.
        if (!scopes_.empty()) {
          for (Text name : as<GlobalStmt>(node)->names) mark_bound(name);
        }
        return;
      case StmtKind::Nonlocal:
        for (Text name : as<GlobalStmt>(node)->names) binds(name);
        return;
      case StmtKind::Import:
        for (const Alias* alias : as<ImportStmt>(node)->names) {
          binds(alias->asname ? *alias->asname : alias->name.substr(0, alias->name.find('.')));
        }
        return;
      case StmtKind::ImportFrom:
        for (const Alias* alias : as<ImportFromStmt>(node)->names) {
          if (alias->name == "*") {
            out_.star_import_ = true;
          } else {
            binds(alias->asname ? *alias->asname : alias->name);
          }
        }
        return;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (const ExceptHandler* handler : as<TryStmt>(node)->handlers) {
          if (handler->name) binds(*handler->name);
        }
        return statement_children(node);
      case StmtKind::Expr: return expression_statement(node);
      default: return statement_children(node);
    }
  }

  void expression_statement(Stmt* node) {
    if (const CallExpr* call = pyimport_call(node)) {
      std::set<std::string_view> names;
      add_valid_pyimport_bound_names(call, names);
      for (std::string_view name : names) {
        binds(name);
        const std::uint32_t id = id_of_(name);
        if (id != kNone) out_.managed_imports_.try_emplace({bodies_.back(), id}, node);
      }
      return;
    }
    if (const NameExpr* declared = bound_external(as<ExprStmt>(node)->value)) {
      const std::uint32_t id = id_of_(declared->id);
      if (id != kNone && out_.declarations_[id]++ == 0) {
        out_.first_declaration_[id] = as<CallExpr>(as<ExprStmt>(node)->value);
      }
      if (id != kNone && out_.declarations_[id] > 1) out_.bound_[id] = true;
      if (id != kNone && frames_.empty()) out_.declared_for_module_[id] = true;
      if (id != kNone && !frames_.empty()) frames_.back().pending.push_back(id);
      return;
    }
    statement_children(node);
  }

  void expression(Expr*& slot) {
    switch (slot->kind) {
      case ExprKind::Name:
        if (as<NameExpr>(slot)->ctx != ExprContext::Load) {
          binds(as<NameExpr>(slot)->id);
        } else if (in_pattern_) {
          // A value or class pattern reads a dotted name, where no literal may stand.
          mark_bound(as<NameExpr>(slot)->id);
        } else if (in_a_class_annotation_scope()) {
          const std::uint32_t id = id_of_(as<NameExpr>(slot)->id);
          if (id != kNone) out_.class_annotation_reads_[id] = true;
        }
        return;
      case ExprKind::Attribute:
        sentinel_target(as<AttributeExpr>(slot));
        return expression_children(slot);
      case ExprKind::NamedExpr: {
        auto* walrus = as<NamedExprExpr>(slot);
        if (walrus->target->kind == ExprKind::Name) binds_past_comprehensions(as<NameExpr>(walrus->target)->id);
        return walk(walrus->value);
      }
      default:
        if (!scope_expression(slot)) expression_children(slot);
        return;
    }
  }

  void pattern(Pattern* node) {
    const bool outer = in_pattern_;
    in_pattern_ = true;
    pattern_parts(node, [this](OptText& name) {
      if (name) binds(*name);
    });
    in_pattern_ = outer;
  }

  // `velmora_pass(x)._ = v` (or `velmora_import`, `velmora_export`, the
  // attribute `velmora_v`) and `velmora_ref('x')._ = v` bind x once literal
  // refs are lowered, which comes after the externals: in whatever scope
  // they stand, the name is bound, so that no read of it is taken for the
  // module's by a reading that sees only a call.
  void sentinel_target(const AttributeExpr* attribute) {
    if (attribute->ctx == ExprContext::Load || (attribute->attr != "_" && attribute->attr != "velmora_v")) return;
    if (attribute->value->kind != ExprKind::Call) return;
    const auto* call = as<CallExpr>(attribute->value);
    if (call->args.empty()) return;
    const Expr* subject = call->args[0];
    if (callee_is_one_of(call, {marker::kPass, marker::kImport, marker::kExport}) && subject->kind == ExprKind::Name) {
      mark_bound(as<NameExpr>(subject)->id);
    } else if (callee_is(call, marker::kRef) && subject->kind == ExprKind::Constant &&
               as<ConstantExpr>(subject)->value.kind == ConstantKind::Str) {
      const std::string_view path = as<ConstantExpr>(subject)->value.text;
      mark_bound(path.substr(0, path.find('.')));
    }
  }

  bool in_a_class_annotation_scope() const {
    std::size_t at = scopes_.size();
    if (at == 0 || (scopes_[at - 1] != PartScope::kTypeParams && scopes_[at - 1] != PartScope::kLazyAnnotation)) {
      return false;
    }
    while (at > 0 && (scopes_[at - 1] == PartScope::kTypeParams || scopes_[at - 1] == PartScope::kLazyAnnotation)) --at;
    return at > 0 && scopes_[at - 1] == PartScope::kClassBody;
  }

  // A binding of the scope the walk stands in: the module's and a class's
  // bind the external; a def's keeps its declarations its own.
  void binds(std::string_view name) { binds_in(scopes_.size(), name); }
  // `:=` binds in the scope around the comprehensions it stands in.
  void binds_past_comprehensions(std::string_view name) {
    std::size_t at = scopes_.size();
    while (at > 0 && (scopes_[at - 1] == PartScope::kComprehension || scopes_[at - 1] == PartScope::kGenerator)) --at;
    binds_in(at, name);
  }
  // In scopes_[depth - 1], the module's own code at depth 0.
  void binds_in(std::size_t depth, std::string_view name) {
    if (depth == 0 || scopes_[depth - 1] == PartScope::kClassBody) mark_bound(name);
    if (depth == 0 || scopes_[depth - 1] == PartScope::kLambdaBody || frames_.empty()) return;
    if (scopes_[depth - 1] == PartScope::kFunctionBody || scopes_[depth - 1] == PartScope::kClassBody) {
      const std::uint32_t id = id_of_(name);
      if (id != kNone) frames_.back().binds.push_back(id);
    }
  }
  void mark_bound(std::string_view name) {
    const std::uint32_t id = id_of_(name);
    if (id != kNone) out_.bound_[id] = true;
  }

  BoundExternals& out_;
  const std::function<std::uint32_t(std::string_view)>& id_of_;
  // A def or class around the walk: what it binds of the names, and the
  // declarations in it whose scope is not known yet.
  struct Frame {
    PartScope kind;
    std::vector<std::uint32_t> binds;
    std::vector<std::uint32_t> pending;
  };
  bool in_pattern_ = false;
  std::vector<PartScope> scopes_;                // open around the walk; none: the module's own code
  std::vector<Frame> frames_;
  std::vector<const Seq<Stmt*>*> bodies_;        // the statements of the module, def or class the walk is in
};

BoundExternals::BoundExternals(Seq<Stmt*>& module, std::size_t names,
                               const std::function<std::uint32_t(std::string_view)>& id_of)
    : bound_(names, false),
      class_annotation_reads_(names, false),
      declared_for_module_(names, false),
      declarations_(names, 0),
      first_declaration_(names, nullptr) {
  BindingSitesReading(*this, module, id_of).run(module);
}

}  // namespace velmora
