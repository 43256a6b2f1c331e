// Tokenizer and literal-decoding throughput over a corpus of Python files.
//
//   tokenize_throughput FILE...            (or: tokenize_throughput @list.txt)
//
// Prints MB/s for tokenizing alone and for tokenizing plus decoding every
// string, f-string text and number, the best of several rounds.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pyparse/literals.h"
#include "bench_command_line.h"
#include "pyparse/tokenizer.h"

namespace {

// Counts for one pass over the corpus: tokens read, not counting the end marker, and failures,
// which are literal decodes that failed plus one for each file whose tokenizer stopped with an
// error.
struct Totals {
  std::size_t tokens = 0;
  std::size_t failures = 0;
};

// Tokenizes each source in turn; with `decode`, it also decodes every string, f-string middle and
// number token. A failure is counted and the scan goes on. The token, the decoded value and the
// error are reused across all files.
Totals run(const std::vector<std::string>& corpus, bool decode) {
  Totals t;
  pyparse::Token tok;
  std::string value;
  pyparse::LiteralError error;
  for (const std::string& src : corpus) {
    pyparse::Tokenizer tz(src);
    // A new arena for each file receives the decoded numbers and is freed when that file is done.
    pyparse::Arena arena;
    // Set from the prefix of each f-string start, so the middle pieces that follow it are decoded
    // as raw or not.
    bool raw = false;
    // Stops at the end marker or when `next` fails; a failure shows up afterwards in `error_kind`.
    while (tz.next(tok) && tok.type != pyparse::TokenType::EndMarker) {
      ++t.tokens;
      if (!decode) continue;
      std::string_view text = tz.text(tok);
      switch (tok.type) {
        case pyparse::TokenType::String: {
          pyparse::StringPrefix prefix;
          if (!pyparse::decode_string_token(text, tok.start, prefix, value, error)) ++t.failures;
          break;
        }
        case pyparse::TokenType::FStringStart:
          raw = pyparse::string_prefix(text).raw;
          break;
        case pyparse::TokenType::FStringMiddle:
          if (!pyparse::decode_fstring_middle(text, tok.start, raw, value, error)) ++t.failures;
          break;
        case pyparse::TokenType::Number: {
          pyparse::ConstantValue v;
          if (!pyparse::decode_number_token(text, tok.start, arena, v, error)) ++t.failures;
          break;
        }
        default:
          break;
      }
    }
    // A tokenizer error counts once per file, on top of any decode failures already counted.
    if (tz.error_kind() != pyparse::TokenizerErrorKind::None) ++t.failures;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    // An argument such as "@list.txt" names a list file with one path per line; blank lines are
    // skipped.
    if (!arg.empty() && arg[0] == '@') {
      std::ifstream list(arg.substr(1));
      for (std::string line; std::getline(list, line);)
        if (!line.empty()) paths.push_back(line);
    } else {
      paths.push_back(arg);
    }
  }
  std::vector<std::string> corpus;
  std::size_t bytes = 0;
  for (const auto& p : paths) {
    corpus.push_back(bench::read_file(p));
    bytes += corpus.back().size();
  }
  // Only an empty path list gives the usage message and exit code 2. A path that cannot be read
  // still adds an empty source.
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: tokenize_throughput FILE... | @list\n");
    return 2;
  }
  // The first pass only tokenizes; the second also decodes, over the same corpus.
  for (bool decode : {false, true}) {
    double best = 1e300;
    Totals totals;
    // Five rounds are fixed and the fastest time is kept; the totals printed come from the last
    // round.
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      totals = run(corpus, decode);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (s < best) best = s;
    }
    // MB means 1e6 bytes; for example, 50e6 bytes with a best round of 0.5 s prints 50.0 MB and
    // 100.0 MB/s.
    std::printf("%-22s %zu files, %.1f MB, %zu tokens, %zu failures: %.1f MB/s, %.1f Mtokens/s\n",
                decode ? "tokenize+decode" : "tokenize", corpus.size(), bytes / 1e6,
                totals.tokens, totals.failures, bytes / 1e6 / best, totals.tokens / 1e6 / best);
  }
  return 0;
}
