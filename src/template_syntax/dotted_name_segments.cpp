#include "template_syntax/dotted_name_segments.h"

#include <algorithm>

namespace velmora {

std::optional<std::vector<std::string_view>> dotted_name_segments(const pyparse::Expr* expression) {
  // Walk down the chain collecting attributes (outermost first), then reverse;
  // a loop rather than recursion, so a long chain needs no stack.
  std::vector<std::string_view> names;
  const pyparse::Expr* node = expression;
  while (node != nullptr && node->kind == pyparse::ExprKind::Attribute) {
    const auto* attribute = pyparse::as<pyparse::AttributeExpr>(node);
    names.push_back(attribute->attr);
    node = attribute->value;
  }
  if (node == nullptr || node->kind != pyparse::ExprKind::Name) return std::nullopt;
  names.push_back(pyparse::as<pyparse::NameExpr>(node)->id);
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace velmora
