/*
 * Walks a parsed module and appends one ref row to the package for each velmora_ref use. A bare
 * call velmora_ref(...) gives a value-form row with load context. An attribute `._` or
 * `.velmora_v` on such a call gives a sentinel-attribute row that carries the attribute's context.
 * The marker id of each use is looked up by the current path_ in a MarkerRowIndex built from the
 * package when the walk starts. The same walk also records an unroll marker for each for loop over
 * velmora_for(...).
 */
#include "template_package_v2/ref_scan.h"

#include <string>

#include "binding/errors.h"
#include "template_package_v2/identifier_markers.h"
#include "template_package_v2/package_interning.h"
#include "template_package_v2/package_vocabulary.h"
#include "template_package_v2/syntax_walk.h"
#include "template_package_v2/unroll_markers.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

namespace {

using pyparse::as;
using pyparse::ExprKind;
using pyparse::StmtKind;

bool is_ref_call(const pyparse::Expr* expr) { return is_call_of(expr, marker::kRef); }

// velmora_ref(...)._ or velmora_ref(...).velmora_v
bool is_sentinel_ref(const pyparse::Expr* expr) {
  // Only Attribute nodes qualify, and the attribute's value must itself be a velmora_ref call.
  if (!expr || expr->kind != ExprKind::Attribute) return false;
  const auto& attribute = *as<pyparse::AttributeExpr>(expr);
  return (attribute.attr == package::ref::kSentinelValue ||
          attribute.attr == package::ref::kSentinelUnderscore) &&
         is_ref_call(attribute.value);
}

// Store maps to "store" and Del to "delete"; Load and any value outside the switch give "load".
std::string_view context_name(pyparse::ExprContext context) {
  switch (context) {
    case pyparse::ExprContext::Store:
      return package::ref::kStore;
    case pyparse::ExprContext::Del:
      return package::ref::kDelete;
    case pyparse::ExprContext::Load:
      break;
  }
  return package::ref::kLoad;
}

class RefWalk : public SyntaxWalk<RefWalk> {
  friend class SyntaxWalk<RefWalk>;

 public:
  explicit RefWalk(TemplatePackage& package) : package_(package), markers_(package) {}

  // The top-level segment is "body" with no slash. Nested segments such as "/body" are appended to
  // it.
  void module(const pyparse::Seq<pyparse::Stmt*>& statements) { block(statements, "body"); }

 private:
  void statement(const pyparse::Stmt& s) {
    walk_step();
    switch (s.kind) {
      case StmtKind::FunctionDef:
      case StmtKind::AsyncFunctionDef: {
        const auto& def = *as<pyparse::FunctionDefStmt>(&s);
        // Decorators, arguments, body and return annotation are walked in that order, each under
        // its own path segment.
        expression_list_at(def.decorator_list, "/decorator_list");
        arguments_at(def.args);
        block(def.body, "/body");
        expression_at(def.returns, "/returns");
        return;
      }
      case StmtKind::ClassDef: {
        const auto& cls = *as<pyparse::ClassDefStmt>(&s);
        expression_list_at(cls.bases, "/bases");
        for (std::size_t i = 0; i < cls.keywords.size(); ++i) {
          // The segment extends path_ with "/keywords" and index i for this loop step, so the
          // keyword's value is walked under that path.
          PathSegment segment(path_, "/keywords", i);
          expression_at(cls.keywords[i]->value, "/value");
        }
        expression_list_at(cls.decorator_list, "/decorator_list");
        block(cls.body, "/body");
        return;
      }
      case StmtKind::For: {
        const auto& loop = *as<pyparse::ForStmt>(&s);
        // The unroll marker is recorded before the loop's children are walked, using the loop's
        // own path.
        if (is_call_of(loop.iter, marker::kFor)) record_unroll_marker(loop, path_, package_, markers_);
        for_children(loop);
        return;
      }
      case StmtKind::With:
        // No hole rule here: a with velmora_hole(...) statement is walked whole.
        with_children(*as<pyparse::WithStmt>(&s));
        return;
      case StmtKind::Expr: {
        const pyparse::Expr* value = as<pyparse::ExprStmt>(&s)->value;
        // A velmora_ref that stands alone as a statement, in either form, is rejected before its
        // value is walked.
        if (is_ref_call(value) || is_sentinel_ref(value)) {
          throw SchemaError("unsupported velmora_ref statement context");
        }
        expression_at(value, "/value");
        return;
      }
      // Import statements are not walked, so no refs are recorded inside them.
      case StmtKind::Import:
      case StmtKind::ImportFrom:
        return;
      default:
        statement_children(s);
        return;
    }
  }

  void expression(const pyparse::Expr& e) {
    walk_step();
    // When expression_children has handled the node, it is done. Only the kinds it leaves, such as
    // calls and attributes, are treated below.
    if (expression_children(e)) return;
    if (e.kind == ExprKind::Call) {
      const auto& call = *as<pyparse::CallExpr>(&e);
      // The row is appended before the call's callee and arguments are walked. Refs nested in its
      // arguments therefore get later rows.
      if (is_ref_call(&e)) {
        const std::uint64_t marker_id = markers_.find_marker_id(marker::kRef, path_);
        // For example, velmora_ref("pkg.mod") gives a literal path ["pkg", "mod"]. A non-literal
        // argument gives no literal path, and `{}` means no sentinel attribute.
        append_ref_marker(package_, marker_id, package::ref::kValue, package::ref::kLoad, {},
                          literal_span(literal_dotted_path(call)), {package::flag::kValueForm});
      }
      expression_at(call.func, "/func");
      expression_list_at(call.args, "/args");
      for (std::size_t i = 0; i < call.keywords.size(); ++i) {
        PathSegment segment(path_, "/keywords", i);
        expression_at(call.keywords[i]->value, "/value");
      }
    } else if (e.kind == ExprKind::Attribute) {
      const auto& attribute = *as<pyparse::AttributeExpr>(&e);
      if (!is_sentinel_ref(&e)) {
        expression_at(attribute.value, "/value");
        return;
      }
      // The call below belongs to this use: it is not walked.
      std::uint64_t marker_id;
      {
        // The marker belongs to the call, which sits at this attribute's path plus "/value". The
        // segment is scoped so that path_ is restored before the row is appended.
        PathSegment segment(path_, "/value");
        marker_id = markers_.find_marker_id(marker::kRef, path_);
      }
      append_ref_marker(package_, marker_id, package::ref::kSentinelAttribute, context_name(attribute.ctx),
                        attribute.attr,
                        literal_span(literal_dotted_path(*as<pyparse::CallExpr>(attribute.value))),
                        {package::flag::kSentinelAttribute});
    }
  }

  // Parameter names are not examined here; only annotations.
  void parameter(const pyparse::Arg& parameter) { expression_at(parameter.annotation, "/annotation"); }

  // The span views the vector held by the caller's temporary. That temporary lives until the end
  // of the full expression, which covers the whole append_ref_marker call.
  static std::optional<std::span<const std::string_view>> literal_span(
      const std::optional<std::vector<std::string_view>>& path) {
    if (!path) return std::nullopt;
    return std::span<const std::string_view>(*path);
  }

  TemplatePackage& package_;
  const MarkerRowIndex markers_;
};

}  // namespace

// Accepts exactly one positional string constant and no keywords, split at dots, where every piece
// must be an identifier. For example, "a.b" gives ["a", "b"], while velmora_ref(name) or two
// arguments give nullopt. The pieces view the constant's text, so they last as long as the parsed
// tree.
std::optional<std::vector<std::string_view>> literal_dotted_path(const pyparse::CallExpr& call) {
  if (call.args.size() != 1 || !call.keywords.empty() || call.args[0]->kind != ExprKind::Constant) {
    return std::nullopt;
  }
  const pyparse::ConstantValue& constant = as<pyparse::ConstantExpr>(call.args[0])->value;
  if (constant.kind != pyparse::ConstantKind::Str) return std::nullopt;
  std::vector<std::string_view> pieces = split_at_dots(constant.text);
  for (std::string_view piece : pieces) {
    if (!is_identifier(piece)) return std::nullopt;
  }
  return pieces;
}

void scan_module_refs(const pyparse::Seq<pyparse::Stmt*>& statements, TemplatePackage& package) {
  // A fresh walk is made on each call, which also builds a new marker index from the package's
  // current rows.
  RefWalk(package).module(statements);
}

}  // namespace velmora
