#include "materialize_ir/passes/expression_origins.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

namespace {

// An expression on the way from a root down to a node, with its number.
struct Place {
  const Expr* node;
  std::size_t ordinal;
};

// The expressions below a root in the order of the one walk, numbered from
// 0: a statement's own (not those of the statements nested in it), or an
// expression and those below it, itself first. A copy numbers its nodes as
// its original does.
class ExpressionOrder : public ChildVisitor<ExpressionOrder> {
 public:
  static constexpr bool kSignatures = true;
  static constexpr bool kTypeParamBounds = true;
  static constexpr bool kTypeAliases = true;
  static constexpr bool kPatterns = true;

  // The expressions from the root's first down to `node`, each with its
  // number; empty when the root does not hold it.
  static std::vector<Place> path_to(const Stmt& root, const Expr& node) {
    ExpressionOrder order;
    order.target_ = &node;
    order.walk(const_cast<Stmt*>(&root));
    return order.found_ ? order.path_ : std::vector<Place>();
  }

  // Puts in path[from...] the expressions below `root` numbered as they are
  // less `base`; false, leaving it as it was, where `root` has fewer (the
  // original is not shaped as its copy).
  template <class Root>
  static bool renumber(const Root& root, std::vector<Place>& path, std::size_t from, std::size_t base) {
    ExpressionOrder order;
    for (std::size_t i = from; i < path.size(); ++i) order.wanted_.push_back(path[i].ordinal - base);
    order.start(root);
    if (order.path_.size() != order.wanted_.size()) return false;
    std::copy(order.path_.begin(), order.path_.end(), path.begin() + std::ptrdiff_t(from));
    return true;
  }

 private:
  friend class ChildVisitor<ExpressionOrder>;

  void start(const Stmt& root) { walk(const_cast<Stmt*>(&root)); }
  void start(const Expr& root) {
    Expr* slot = const_cast<Expr*>(&root);
    walk(slot);
  }

  bool done() const { return target_ ? found_ : path_.size() == wanted_.size(); }

  void statement(Stmt* node) {
    // A `type` statement's type parameters are its own too.
    if (node->kind == StmtKind::TypeAlias) type_param_bounds(as<TypeAliasStmt>(node)->type_params);
    statement_children(node);
  }
  void suite(Seq<Stmt*>&, bool) {}
  void pattern(Pattern* node) {
    if (!done()) pattern_parts(node, [](OptText&) {});
  }
  void expression(Expr*& slot) {
    if (done()) return;
    const std::size_t ordinal = next_++;
    if (!target_) {
      if (ordinal == wanted_[path_.size()]) path_.push_back(Place{slot, ordinal});
      if (!done()) expression_children(slot);
      return;
    }
    path_.push_back(Place{slot, ordinal});
    if (slot == target_) {
      found_ = true;
      return;
    }
    expression_children(slot);
    if (!found_) path_.pop_back();
  }

  const Expr* target_ = nullptr;   // the node sought, or null when numbers are
  std::vector<std::size_t> wanted_;  // ascending
  std::vector<Place> path_;
  std::size_t next_ = 0;
  bool found_ = false;
};

}  // namespace

const void* ExpressionOrigins::step(const void* node, const SourceLineIndex*& origin) const {
  if (const std::optional<const void*> noted = origins_.find(node)) {
    origin = static_cast<const SourceLineIndex*>(*noted);
  }
  const std::optional<const void*> original = copies_.find(node);
  return original ? *original : nullptr;
}

const SourceLineIndex* ExpressionOrigins::origin_of(const Stmt& statement, const Expr& node,
                                                    const SourceLineIndex* statement_origin) const {
  const SourceLineIndex* origin = statement_origin;
  if (origins_.empty()) return origin;
  std::vector<Place> path = ExpressionOrder::path_to(statement, node);
  if (path.empty()) return origin;
  const Stmt* root = &statement;
  for (std::optional<const void*> original = copies_.find(root); original; original = copies_.find(root)) {
    root = static_cast<const Stmt*>(*original);
  }
  if (root != &statement && !ExpressionOrder::renumber(*root, path, 0, 0)) return origin;
  // Outermost first: an inner note holds over an outer one, and an original,
  // which came before its copy, over the copy.
  for (std::size_t i = 0; i < path.size();) {
    const void* original = step(path[i].node, origin);
    if (!original) {
      ++i;
    } else if (!ExpressionOrder::renumber(*static_cast<const Expr*>(original), path, i, path[i].ordinal)) {
      break;
    }
  }
  return origin;
}

}  // namespace velmora
