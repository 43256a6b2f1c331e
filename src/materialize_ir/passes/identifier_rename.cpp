#include "materialize_ir/passes/identifier_rename.h"

#include <span>
#include <unordered_map>

#include "materialize_ir/edits/new_nodes.h"
#include "materialize_ir/passes/child_visitor.h"
#include "template_syntax/marker_callees.h"
#include "materialize_ir/schema_fail.h"
#include "pyparse/identifiers.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

using Rename = IdentifierRenames::Rename;

// What a rename does to import statements: an identifier overlay renames
// module paths and imported names too; hygiene moves only the bindings.
enum class ImportRename { kPathsToo, kBindingsOnly };

// What a slot's text becomes: one rename, or renames composed.
class NameTable {
 public:
  NameTable(std::string_view old_name, Text new_name) : old_(old_name), new_(new_name) {}

  // Built backwards: the final name of a rename's old name (and of its
  // suffixed form) is the final name of its new name.
  NameTable(std::span<const Rename> renames, Arena& arena) : composed_(true) {
    suffixed_.reserve(renames.size());  // the map keeps views of them
    for (auto rename = renames.rbegin(); rename != renames.rend(); ++rename) {
      const Text* later = find(rename->second);
      Text final_name = later ? *later : arena.copy_text(rename->second);
      suffixed_.push_back(rename->first + std::string(marker::kArgSuffix));
      map_.insert_or_assign(std::string_view(rename->first), final_name);
      map_.insert_or_assign(std::string_view(suffixed_.back()), final_name);
    }
  }

  // The new text of a matching slot, or null.
  const Text* find(std::string_view text) const {
    if (composed_) {
      auto found = map_.find(text);
      return found == map_.end() ? nullptr : &found->second;
    }
    return names_identifier(text, old_) ? &new_ : nullptr;
  }

 private:
  bool composed_ = false;
  std::string_view old_;
  Text new_;
  std::vector<std::string> suffixed_;
  std::unordered_map<std::string_view, Text> map_;
};

class IdentifierRename : public ChildVisitor<IdentifierRename> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = false;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  IdentifierRename(Arena& arena, const NameTable& names, ImportRename imports = ImportRename::kPathsToo)
      : arena_(arena), names_(names), imports_(imports) {}

  std::uint64_t count() const { return count_; }

 private:
  friend class ChildVisitor<IdentifierRename>;

  // The identifier fields, the names `global` and `nonlocal` declare among
  // them: a declaration that kept the old name would leave the renamed uses
  // local to their def.
  void statement(Stmt* node) {
    switch (node->kind) {
      case StmtKind::Global:
      case StmtKind::Nonlocal:
        for (Text& name : as<GlobalStmt>(node)->names) slot(name);
        return;
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: slot(as<FunctionDefStmt>(node)->name); break;
      case StmtKind::ClassDef: slot(as<ClassDefStmt>(node)->name); break;
      case StmtKind::Try:
      case StmtKind::TryStar:
        for (ExceptHandler* handler : as<TryStmt>(node)->handlers) slot(handler->name);
        break;
      case StmtKind::Import:
        if (imports_ == ImportRename::kBindingsOnly) return move_import_bindings(as<ImportStmt>(node));
        for (Alias* alias : as<ImportStmt>(node)->names) {
          dotted(alias->name);
          slot(alias->asname);
        }
        return;
      case StmtKind::ImportFrom: {
        auto* import = as<ImportFromStmt>(node);
        if (imports_ == ImportRename::kBindingsOnly) {
          for (Alias* alias : import->names) move_binding(*alias, alias->name);
          return;
        }
        if (import->module) dotted(*import->module);
        for (Alias* alias : import->names) {
          slot(alias->name);
          slot(alias->asname);
        }
        return;
      }
      default:
        break;
    }
    statement_children(node);
  }

  // A Name's id whatever its context; an Attribute's attr never.
  void expression(Expr*& node) {
    if (node->kind == ExprKind::Name) {
      slot(as<NameExpr>(node)->id);
    } else if (node->kind == ExprKind::Call) {
      call(as<CallExpr>(node));
    } else {
      expression_children(node);
    }
  }

  void parameter(Arg& parameter) {
    slot(parameter.arg);
    walk_optional(parameter.annotation);
  }

  // Capture names, and the values and classes that are bare names; keys,
  // other values and keyword attributes stay.
  void pattern(Pattern* node) {
    switch (node->kind) {
      case PatternKind::MatchValue: {
        Expr* value = as<MatchValuePattern>(node)->value;
        if (value->kind == ExprKind::Name) slot(as<NameExpr>(value)->id);
        return;
      }
      case PatternKind::MatchMapping: slot(as<MatchMappingPattern>(node)->rest); break;
      case PatternKind::MatchClass: {
        Expr* cls = as<MatchClassPattern>(node)->cls;
        if (cls->kind == ExprKind::Name) slot(as<NameExpr>(cls)->id);
        break;
      }
      case PatternKind::MatchStar: slot(as<MatchStarPattern>(node)->name); break;
      case PatternKind::MatchAs: slot(as<MatchAsPattern>(node)->name); break;
      default:
        break;
    }
    pattern_children(node);
  }

  void slot(Text& text) {
    if (const Text* renamed = names_.find(text)) {
      text = *renamed;
      ++count_;
    }
  }
  void slot(OptText& text) {
    if (text) slot(*text);
  }

  // A dotted module path, piece by piece.
  void dotted(Text& text) {
    std::uint64_t pieces = 0;
    for (std::size_t start = 0;;) {
      std::size_t dot = text.find('.', start);
      if (names_.find(text.substr(start, dot == Text::npos ? Text::npos : dot - start))) ++pieces;
      if (dot == Text::npos) break;
      start = dot + 1;
    }
    if (pieces == 0) return;
    std::string joined;
    for (std::size_t start = 0;;) {
      std::size_t dot = text.find('.', start);
      std::string_view piece = text.substr(start, dot == Text::npos ? Text::npos : dot - start);
      const Text* renamed = names_.find(piece);
      joined += renamed ? *renamed : piece;
      if (dot == Text::npos) break;
      joined += '.';
      start = dot + 1;
    }
    text = arena_.copy_text(joined);
    count_ += pieces;
  }

  // The bound name moves; what is imported stays. `import a.b` binds the
  // package `a` with `a.b` loaded: `import a.b as new, a as new` binds the
  // new name to the same object (its first alias loads `a.b`, its second
  // binds the package), where `import a.b as new` alone would bind the
  // submodule.
  void move_import_bindings(ImportStmt* import) {
    Seq<Alias*> aliases;  // filled once an alias needs a second one
    bool rebuilt = false;
    for (std::size_t i = 0; i < import->names.size(); ++i) {
      Alias* alias = import->names[i];
      const std::size_t dot = alias->asname ? Text::npos : alias->name.find('.');
      const Text* renamed = dot == Text::npos ? nullptr : names_.find(alias->name.substr(0, dot));
      if (!renamed) {
        move_binding(*alias, alias->name);
        if (rebuilt) aliases.push_back(arena_, alias);
        continue;
      }
      if (!rebuilt) {
        aliases.reserve(arena_, import->names.size() + 1);
        for (std::size_t kept = 0; kept < i; ++kept) aliases.push_back(arena_, import->names[kept]);
        rebuilt = true;
      }
      auto* package = arena_.make<Alias>();
      package->name = alias->name.substr(0, dot);
      package->asname = *renamed;
      alias->asname = *renamed;
      aliases.push_back(arena_, alias);
      aliases.push_back(arena_, package);
      ++count_;
    }
    if (rebuilt) import->names = aliases;
  }

  // An import alias binds its `as` name, or else `bound` (the imported name).
  void move_binding(Alias& alias, Text bound) {
    if (alias.asname) return slot(*alias.asname);
    if (const Text* renamed = names_.find(bound)) {
      alias.asname = *renamed;
      ++count_;
    }
  }

  void call(CallExpr* node) {
    // velmora_import(old, ...) and velmora_pass(old, ...) bind the renamed name.
    bool rebind = callee_is_one_of(node, {marker::kImport, marker::kPass}) && !node->args.empty() &&
                  node->args[0]->kind == ExprKind::Name && names_.find(as<NameExpr>(node->args[0])->id);
    for (Keyword* keyword : node->keywords) slot(keyword->arg);
    expression_children(node);
    if (rebind) rebind_marker_call_keywords(node->keywords, arena_);
  }

  Arena& arena_;
  const NameTable& names_;
  const ImportRename imports_;
  std::uint64_t count_ = 0;
};

// Whether a rename leaves alone every name the marker rule reads and makes
// no dotted name, so that composing it with its neighbours changes nothing.
bool composes(const Rename& rename) {
  for (std::string_view name : {marker::kImport, marker::kPass, std::string_view("bound"),
                                std::string_view("outer_bind")}) {
    if (rename.first == name || rename.second == name) return false;
  }
  return rename.second.find('.') == std::string::npos;
}

}  // namespace

void rebind_marker_call_keywords(Seq<Keyword*>& keywords, Arena& arena) {
  bool bound = false;
  std::uint32_t kept = 0;
  for (Keyword* keyword : keywords) {
    if (keyword->arg == "outer_bind") continue;
    if (keyword->arg == "bound") {
      keyword->value = make_true_constant(arena);
      bound = true;
    }
    keywords[kept++] = keyword;
  }
  keywords.count = kept;
  if (!bound) {
    auto* keyword = arena.make<Keyword>();
    keyword->arg = arena.copy_text("bound");
    keyword->value = make_true_constant(arena);
    keywords.push_back(arena, keyword);
  }
}

std::uint64_t rename_identifier_in_statements(Seq<Stmt*>& statements, Arena& arena, std::string_view old_name,
                                              std::string_view new_name) {
  NameTable names(old_name, arena.copy_text(new_name));
  IdentifierRename rename(arena, names);
  rename.walk_statements(statements);
  return rename.count();
}

std::uint64_t rename_identifier_in_statement(Stmt* statement, Arena& arena, std::string_view old_name,
                                             std::string_view new_name) {
  NameTable names(old_name, arena.copy_text(new_name));
  IdentifierRename rename(arena, names);
  rename.walk(statement);
  return rename.count();
}

std::uint64_t move_binding_in_statement(Stmt* statement, Arena& arena, std::string_view old_name,
                                        std::string_view new_name) {
  NameTable names(old_name, arena.copy_text(new_name));
  IdentifierRename rename(arena, names, ImportRename::kBindingsOnly);
  rename.walk(statement);
  return rename.count();
}

std::uint64_t rename_identifier_in_expression(Expr* expression, Arena& arena, std::string_view old_name,
                                              std::string_view new_name) {
  NameTable names(old_name, arena.copy_text(new_name));
  IdentifierRename rename(arena, names);
  rename.walk(expression);
  return rename.count();
}

void check_identifier_overlay_names(std::string_view old_name, std::string_view new_name) {
  for (std::string_view name : {old_name, new_name}) {
    if (!is_name_text(name)) schema_fail("native identifier overlay name `{}` is not a valid identifier", name);
  }
}

void IdentifierRenames::apply(Seq<Stmt*>& statements, Arena& arena) {
  std::span<const Rename> pending(renames_);
  while (!pending.empty()) {
    std::size_t run = 0;
    while (run < pending.size() && composes(pending[run])) ++run;
    if (run == 0) {
      rename_identifier_in_statements(statements, arena, pending[0].first, pending[0].second);
      run = 1;
    } else {
      NameTable names(pending.first(run), arena);
      IdentifierRename(arena, names).walk_statements(statements);
    }
    pending = pending.subspan(run);
  }
  renames_.clear();
}

}  // namespace velmora
