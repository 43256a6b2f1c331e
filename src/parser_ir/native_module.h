// `NativeModule`: one parsed module kept on the native side (source text, file
// name, syntax tree, node counts), immutable once made by compile_composable.
#pragma once

#include <string>

#include "binding/class_object.h"
#include "parser_ir/node_counts.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

struct NativeModuleData {
  std::string source;    // kept for the line starts of later conversions
  std::string filename;
  pyparse::Module module;
  NodeCounts node_counts;
};

const binding::Class<NativeModuleData>& native_module_class();

// The file name used when the caller gives None or nothing.
inline constexpr const char* kDefaultFilename = "<velmora-native>";

}  // namespace velmora::parser_ir
