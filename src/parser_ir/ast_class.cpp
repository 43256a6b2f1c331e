/*
 * Maps each AstClass to its ast name through a table expanded from the enumeration's own class
 * lists.
 */
#include "parser_ir/ast_class.h"

namespace velmora::parser_ir {

namespace {
constexpr const char* kNames[] = {
#define VELMORA_X(name) #name,
    VELMORA_AST_COUNTED_CLASSES(VELMORA_X) VELMORA_AST_SINGLETON_CLASSES(VELMORA_X)
#undef VELMORA_X
};
// Fails the build if NotIn stops being the last class.
static_assert(std::size(kNames) == kAstClassCount);
}  // namespace

const char* ast_class_name(AstClass cls) { return kNames[std::size_t(cls)]; }

}  // namespace velmora::parser_ir
