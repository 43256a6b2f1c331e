// Side state of one package compilation: what the marker scan collects for
// the pyimport, managed-import and comment rows that the compiler builds after
// it, and the running marker counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "template_package_v2/template_package.h"

namespace velmora {

// One velmora_pyimport(...) call. Texts view the syntax tree's arena.
struct PendingPyimport {
  std::vector<std::string_view> names;
  FlagList flags;
  std::optional<std::vector<std::string_view>> module_path;
  std::optional<std::string_view> as_name;
  std::uint64_t marker_id = 0;
  std::uint64_t source_order = 0;
  std::uint64_t scope_id = 0;
};

// One velmora_comment(...) call with a string literal.
struct PendingComment {
  std::string_view payload;
  std::uint64_t marker_id = 0;
};

struct MarkerCollector {
  std::vector<PendingPyimport> pending_pyimports;
  std::vector<PendingComment> pending_comments;
  std::uint64_t next_source_order = 0;  // raised by 1 after every appended marker row
};

}  // namespace velmora
