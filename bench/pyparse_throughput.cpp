// Parse throughput of pyparse over a list of files.
//
//   pyparse_throughput [--repeat N] [--json] [--single-mb M] FILE...   (or the list on stdin)
//
// Parses every file N times (default 5) and reports the best round: MB/s of
// source text, and the tree's memory per source byte (arena bytes handed out,
// and reserved). Files that do not parse are left out of the figures and
// counted. With --single-mb, also parses one source of at least M MB made of
// the files joined end to end (repeated as needed), and the same bytes as
// separate files, best of N each. bench/pyparse_vs_cpython.py runs this beside
// CPython's ast.parse.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_command_line.h"
#include "pyparse/parser.h"

namespace {

struct Round {
  double seconds = 0;
  std::size_t arena_used = 0;
  std::size_t arena_reserved = 0;
};

// Best of `repeat` rounds, each parsing every source once.
Round best_round(const std::vector<std::string>& sources, int repeat) {
  Round best;
  best.seconds = 1e300;
  for (int r = 0; r < repeat; ++r) {
    Round round;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : sources) {
      pyparse::Module m;
      std::string error;
      if (!pyparse::parse_python_module(s, "<bench>", m, error)) {
        std::fprintf(stderr, "unexpected parse failure: %s\n", error.c_str());
        std::exit(1);
      }
      round.arena_used += m.arena->bytes_used();
      round.arena_reserved += m.arena->bytes_reserved();
    }
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (round.seconds < best.seconds) best = round;
  }
  return best;
}

// The sources joined end to end (each ended by a line feed) until the text
// holds at least `megabytes` MB; `pieces` receives the same bytes file by file.
std::string joined_source(const std::vector<std::string>& sources, double megabytes,
                          std::vector<std::string>& pieces) {
  std::string text;
  const std::size_t want = std::size_t(megabytes * 1e6);
  while (text.size() < want && !sources.empty()) {
    for (const auto& s : sources) {
      std::string piece = s;
      if (!piece.empty() && piece.back() != '\n' && piece.back() != '\r') piece += '\n';
      text += piece;
      pieces.push_back(std::move(piece));
      if (text.size() >= want) break;
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::CommandLine command_line = bench::read_command_line(argc, argv);
  const int repeat = command_line.repeat;
  const bool json = command_line.json;
  const double single_mb = command_line.single_mb;
  const std::vector<std::string>& paths = command_line.paths;
  std::vector<std::string> sources;
  std::size_t failed = 0;
  for (const auto& p : paths) {
    std::string text = bench::read_file(p);
    pyparse::Module m;
    std::string error;
    if (pyparse::parse_python_module(text, p, m, error)) {
      sources.push_back(std::move(text));
    } else {
      ++failed;
    }
  }
  std::size_t bytes = 0;
  for (const auto& s : sources) bytes += s.size();

  const Round files = best_round(sources, repeat);
  double mbps = double(bytes) / files.seconds / 1e6;
  double per_byte = bytes ? double(files.arena_used) / double(bytes) : 0.0;
  double reserved_per_byte = bytes ? double(files.arena_reserved) / double(bytes) : 0.0;

  // One large source against the same bytes as separate files, each best of
  // `repeat` rounds run back to back (as repeated parses on one thread are).
  double single_mbps = 0, pieces_mbps = 0;
  std::size_t single_bytes = 0;
  if (single_mb > 0) {
    std::vector<std::string> pieces;
    std::vector<std::string> single{joined_source(sources, single_mb, pieces)};
    single_bytes = single[0].size();
    single_mbps = double(single_bytes) / best_round(single, repeat).seconds / 1e6;
    pieces_mbps = double(single_bytes) / best_round(pieces, repeat).seconds / 1e6;
  }

  if (json) {
    std::printf(
        "{\"files\": %zu, \"failed\": %zu, \"bytes\": %zu, \"seconds\": %.6f, \"mb_per_s\": %.3f, "
        "\"arena_bytes_per_source_byte\": %.3f, \"arena_reserved_per_source_byte\": %.3f, "
        "\"single_bytes\": %zu, \"single_mb_per_s\": %.3f, \"pieces_mb_per_s\": %.3f}\n",
        sources.size(), failed, bytes, files.seconds, mbps, per_byte, reserved_per_byte,
        single_bytes, single_mbps, pieces_mbps);
  } else {
    std::printf("files %zu (%zu not parsed), %.1f MB, best of %d: %.3f s, %.1f MB/s\n",
                sources.size(), failed, double(bytes) / 1e6, repeat, files.seconds, mbps);
    std::printf("tree memory: %.2f arena bytes per source byte (%.2f reserved)\n", per_byte,
                reserved_per_byte);
    if (single_mb > 0) {
      std::printf("one source of %.1f MB: %.1f MB/s; the same bytes as separate files: %.1f MB/s "
                  "(%.2fx)\n",
                  double(single_bytes) / 1e6, single_mbps, pieces_mbps, single_mbps / pieces_mbps);
    }
  }
  return 0;
}
