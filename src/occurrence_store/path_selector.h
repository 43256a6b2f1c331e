// Path selectors: small patterns over a list of path segments (a build path,
// or a record's bound code_owner). Parts: "*" zero or more segments, "+" one
// or more, "?" zero or one, "." exactly one, any other non-empty text one
// segment equal to it. A literal part must not hold ".", "+", "?", "*" or "/".
//
// Parts are validated lazily, in evaluation order: only parts the match
// reaches can fail, and the one reported is the first reached. Evaluation runs
// on an explicit stack with one memo bit pair per (part, segment) position, so
// a match does at most (parts + 1) x (segments + 1) steps, whatever the
// wildcards, and no native recursion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using PathSelector = std::vector<std::string>;

// A selector prepared for matching many segment lists.
class PathSelectorMatcher {
 public:
  // Keeps a reference to `parts`, which must outlive the matcher.
  explicit PathSelectorMatcher(const PathSelector& parts);

  // Whether the parts match the whole of `segments`. SchemaError
  // "invalid path selector: empty path selector part" or "invalid path
  // selector: reserved path selector character in {}" (the part quoted) for
  // the first malformed part the evaluation reaches.
  bool matches(std::span<const std::string_view> segments) const;

 private:
  enum class PartKind : std::uint8_t { kStar, kPlus, kQuestion, kDot, kLiteral, kEmpty, kReserved };

  // `kStoppable`: the evaluation asks now and then whether to stop (pyparse/interrupt_check.h).
  template <bool kStoppable>
  bool match(std::span<const std::string_view> segments) const;

  const PathSelector& parts_;
  std::vector<PartKind> kinds_;
};

bool match_path_selector(const PathSelector& selector, std::span<const std::string_view> segments);

}  // namespace velmora
