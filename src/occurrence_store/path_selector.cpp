/*
 * Matches a path selector's parts against a whole list of segments by dynamic programming over
 * (part, segment) positions, with no recursion. The constructor classifies each part once. match()
 * then drives a stack of Frames, each evaluating parts[a..] against segments[b..], and a Memo of
 * two bits per position, so each position is decided once. A frame's stage records which
 * alternative it waits on, and the shared `answer` carries the result of the last finished
 * evaluation back to the frame beneath it. matches() only chooses whether the loop polls for
 * interruption.
 */
#include "occurrence_store/path_selector.h"

#include <limits>
#include <new>

#include "binding/errors.h"
#include "binding/quoted.h"
#include "pyparse/interrupt_check.h"

namespace velmora {
namespace {

constexpr std::string_view kReservedCharacters = ".+?*/";

// Two bits per (part, segment) position: known, and the answer.
class Memo {
 public:
  Memo(std::size_t parts, std::size_t segments) : row_(segments + 1) {
    // Rejects sizes where parts * (segments + 1) * 2 + 63 would overflow size_t, so the word count
    // below cannot wrap.
    if (parts > (std::numeric_limits<std::size_t>::max() - 63) / 2 / row_) throw std::bad_alloc();
    // Rounds up to whole 64-bit words: for example, 3 parts and 4 segments give 30 bits, which
    // fits in one word.
    words_.assign((parts * row_ * 2 + 63) / 64, 0);
  }

  bool known(std::size_t a, std::size_t b) const { return bit(2 * (a * row_ + b)); }
  bool answer(std::size_t a, std::size_t b) const { return bit(2 * (a * row_ + b) + 1); }
  void store(std::size_t a, std::size_t b, bool answer) {
    const std::size_t at = 2 * (a * row_ + b);
    words_[at / 64] |= std::uint64_t{1} << (at % 64);
    // The answer bit follows the known bit, and a false answer leaves it zero, so answer() is read
    // only after known() is true.
    if (answer) words_[(at + 1) / 64] |= std::uint64_t{1} << ((at + 1) % 64);
  }

 private:
  bool bit(std::size_t at) const { return (words_[at / 64] >> (at % 64)) & 1; }

  std::size_t row_;
  std::vector<std::uint64_t> words_;
};

// One pending evaluation of parts[a..] against segments[b..]. Stage 0: not
// begun; 1: waiting for its first alternative; 2: its answer is the answer of
// the evaluation it waits for.
struct Frame {
  std::size_t a;
  std::size_t b;
  std::uint8_t stage;
};

}  // namespace

PathSelectorMatcher::PathSelectorMatcher(const PathSelector& parts) : parts_(parts) {
  kinds_.reserve(parts.size());
  for (const std::string& part : parts) {
    PartKind kind = PartKind::kLiteral;
    if (part.empty()) {
      kind = PartKind::kEmpty;
    } else if (part == "*") {
      kind = PartKind::kStar;
    } else if (part == "+") {
      kind = PartKind::kPlus;
    } else if (part == "?") {
      kind = PartKind::kQuestion;
    } else if (part == ".") {
      kind = PartKind::kDot;
    } else if (part.find_first_of(kReservedCharacters) != std::string::npos) {
      kind = PartKind::kReserved;
    }
    kinds_.push_back(kind);
  }
}

bool PathSelectorMatcher::matches(std::span<const std::string_view> segments) const {
  // Only a match with many positions can run long enough to need stopping;
  // the others keep their loop free of the check.
  constexpr std::size_t kLongMatch = std::size_t{1} << 30;
  // For example, 4 parts and 3 segments give 16 positions, far below the threshold, so the loop
  // without the check runs.
  if (parts_.size() * (segments.size() + 1) >= kLongMatch) return match<true>(segments);
  return match<false>(segments);
}

template <bool kStoppable>
bool PathSelectorMatcher::match(std::span<const std::string_view> segments) const {
  const std::size_t part_count = parts_.size();
  const std::size_t n = segments.size();
  // No parts match only an empty segment list. Returning here also keeps Memo and kinds_[0] from
  // being used with no parts.
  if (part_count == 0) return n == 0;
  Memo memo(part_count, n);
  std::vector<Frame> stack;
  stack.push_back(Frame{0, 0, 0});
  bool answer = false;  // of the evaluation that finished last
  pyparse::InterruptPoll poll(1u << 16);

  while (!stack.empty()) {
    if constexpr (kStoppable) poll.step();
    const std::size_t top = stack.size() - 1;
    const std::size_t a = stack[top].a;
    const std::size_t b = stack[top].b;
    const auto finish = [&](bool value) {
      memo.store(a, b, value);
      answer = value;
      stack.pop_back();
    };
    const auto wait_for = [&](std::uint8_t stage, std::size_t next_a, std::size_t next_b) {
      stack[top].stage = stage;
      // No frame is pushed here. On the loop's next turn the current frame is seen at its new
      // stage, with `answer` already set.
      if (next_a == part_count) {  // the end of the parts answers at once
        answer = next_b == n;
        return;
      }
      stack.push_back(Frame{next_a, next_b, 0});
    };

    const PartKind kind = kinds_[a];
    switch (stack[top].stage) {
      case 0:
        if (memo.known(a, b)) {
          answer = memo.answer(a, b);
          stack.pop_back();
          break;
        }
        switch (kind) {
          case PartKind::kEmpty:
            throw SchemaError("invalid path selector: empty path selector part");
          case PartKind::kReserved:
            throw SchemaError("invalid path selector: reserved path selector character in " +
                              binding::quoted(parts_[a]));
          case PartKind::kStar:
          case PartKind::kQuestion:
            // Tries consuming zero segments first; stage 1 then decides whether to consume one.
            wait_for(1, a + 1, b);
            break;
          case PartKind::kPlus:
            if (b == n) {
              finish(false);
            } else {
              wait_for(1, a + 1, b + 1);
            }
            break;
          case PartKind::kDot:
            if (b == n) {
              finish(false);
            } else {
              wait_for(2, a + 1, b + 1);
            }
            break;
          case PartKind::kLiteral:
            if (b == n || segments[b] != parts_[a]) {
              finish(false);
            } else {
              wait_for(2, a + 1, b + 1);
            }
            break;
        }
        break;
      case 1:  // the first alternative answered
        // On failure, plus has already tried one segment then the next part, so it now takes one
        // segment and stays on the same part, which needs at least one more. Star likewise takes
        // one and stays; question mark takes one and moves on.
        if (answer) {
          finish(true);
        } else if (kind == PartKind::kPlus) {
          wait_for(2, a, b + 1);
        } else if (b == n) {
          finish(false);
        } else if (kind == PartKind::kStar) {
          wait_for(2, a, b + 1);
        } else {  // "?"
          wait_for(2, a + 1, b + 1);
        }
        break;
      default:
        // A stage 2 frame adopts the answer of the evaluation it waited for and memoizes it.
        finish(answer);
        break;
    }
  }
  return answer;
}

bool match_path_selector(const PathSelector& selector, std::span<const std::string_view> segments) {
  return PathSelectorMatcher(selector).matches(segments);
}

}  // namespace velmora
