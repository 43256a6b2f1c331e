#include "materialize_ir/passes/expression_origins.h"

#include <optional>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

namespace {

// The expressions below a root in the order of the one walk: a statement's
// own (not those of the statements nested in it), or an expression and
// those below it, itself first. A copy lists its nodes as its original does.
class OwnExpressions : public ChildVisitor<OwnExpressions> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  template <class Root>
  static void list(const Root& root, std::vector<const Expr*>& listed) {
    listed.clear();
    OwnExpressions walk(listed, nullptr);
    walk.start(root);
  }

  // The expressions from the root's first down to `node`; empty when the
  // root does not hold it.
  static std::vector<const Expr*> path_to(const Stmt& root, const Expr& node) {
    std::vector<const Expr*> path;
    OwnExpressions walk(path, &node);
    walk.start(root);
    if (!walk.found_) path.clear();
    return path;
  }

 private:
  friend class ChildVisitor<OwnExpressions>;

  OwnExpressions(std::vector<const Expr*>& out, const Expr* target) : out_(out), target_(target) {}

  void start(const Stmt& root) { walk(const_cast<Stmt*>(&root)); }
  void start(const Expr& root) {
    Expr* slot = const_cast<Expr*>(&root);
    walk(slot);
  }

  void statement(Stmt* node) {
    // A `type` statement's type parameters are its own too.
    if (node->kind == StmtKind::TypeAlias) type_param_bounds(as<TypeAliasStmt>(node)->type_params);
    statement_children(node);
  }
  void suite(Seq<Stmt*>&, bool) {}
  void pattern(Pattern* node) {
    if (!found_) pattern_parts(node, [](OptText&) {});
  }
  void expression(Expr*& slot) {
    if (found_) return;
    out_.push_back(slot);
    if (slot == target_) {
      found_ = true;
      return;
    }
    expression_children(slot);
    if (target_ && !found_) out_.pop_back();
  }

  std::vector<const Expr*>& out_;
  const Expr* target_;  // the node sought, or null when every node is listed
  bool found_ = false;
};

}  // namespace

void ExpressionOrigins::note_copy(const Stmt& original, const Stmt& copy) { copy_notes(original, copy); }
void ExpressionOrigins::note_copy(const Expr& original, const Expr& copy) { copy_notes(original, copy); }

template <class Root>
void ExpressionOrigins::copy_notes(const Root& original, const Root& copy) {
  if (empty()) return;
  OwnExpressions::list(original, originals_);
  // Most nodes carry no note: the copy's are listed only where one does.
  bool noted = false;
  for (const Expr* node : originals_) {
    if (origins_.find(node) || substitutes_.find(node)) {
      noted = true;
      break;
    }
  }
  if (!noted) return;
  OwnExpressions::list(copy, copies_);
  for (std::size_t i = 0; i < originals_.size() && i < copies_.size(); ++i) {
    if (const std::optional<const void*> origin = origins_.find(originals_[i])) origins_.note(copies_[i], *origin);
    if (const std::optional<const void*> replaced = substitutes_.find(originals_[i])) {
      substitutes_.note(copies_[i], *replaced);
    }
  }
}

ExpressionOrigins::Place ExpressionOrigins::place_of(const Stmt& statement, const Expr& node,
                                                     const SourceLineIndex* statement_origin) const {
  Place place{statement_origin, node.range.start};
  if (empty()) return place;
  // Outermost first: an inner note holds over an outer one.
  for (const Expr* step : OwnExpressions::path_to(statement, node)) {
    if (const std::optional<const void*> noted = origins_.find(step)) {
      place.origin = static_cast<const SourceLineIndex*>(*noted);
    }
    if (!substitutes_.find(step)) continue;
    // A literal, and everything it holds, stands where what it replaced
    // stood (which may have been a literal that replaced a name in turn).
    const Expr* stood = step;
    while (const std::optional<const void*> replaced = substitutes_.find(stood)) {
      stood = static_cast<const Expr*>(*replaced);
      if (const std::optional<const void*> noted = origins_.find(stood)) {
        place.origin = static_cast<const SourceLineIndex*>(*noted);
      }
    }
    place.offset = stood->range.start;
    return place;
  }
  return place;
}

}  // namespace velmora
