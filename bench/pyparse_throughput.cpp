// Parse throughput of pyparse over a list of files.
//
//   pyparse_throughput [--repeat N] [--json] FILE...    (or the list on stdin)
//
// Parses every file N times (default 5) and reports the best round: MB/s of
// source text, and the tree's memory per source byte (arena bytes handed out,
// and reserved). Files that do not parse are left out of the figures and
// counted. bench/pyparse_vs_cpython.py runs this beside CPython's ast.parse.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pyparse/parser.h"

int main(int argc, char** argv) {
  int repeat = 5;
  bool json = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  std::vector<std::string> sources;
  std::size_t failed = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

  double best = 1e300;
  std::size_t arena_used = 0, arena_reserved = 0;
  for (int r = 0; r < repeat; ++r) {
    std::size_t used = 0, reserved = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : sources) {
      pyparse::Module m;
      std::string error;
      pyparse::parse_python_module(s, "<bench>", m, error);
      used += m.arena->bytes_used();
      reserved += m.arena->bytes_reserved();
    }
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt < best) best = dt;
    arena_used = used;
    arena_reserved = reserved;
  }
  double mbps = double(bytes) / best / 1e6;
  double per_byte = bytes ? double(arena_used) / double(bytes) : 0.0;
  double reserved_per_byte = bytes ? double(arena_reserved) / double(bytes) : 0.0;
  if (json) {
    std::printf(
        "{\"files\": %zu, \"failed\": %zu, \"bytes\": %zu, \"seconds\": %.6f, \"mb_per_s\": %.3f, "
        "\"arena_bytes_per_source_byte\": %.3f, \"arena_reserved_per_source_byte\": %.3f}\n",
        sources.size(), failed, bytes, best, mbps, per_byte, reserved_per_byte);
  } else {
    std::printf("files %zu (%zu not parsed), %.1f MB, best of %d: %.3f s, %.1f MB/s\n",
                sources.size(), failed, double(bytes) / 1e6, repeat, best, mbps);
    std::printf("tree memory: %.2f arena bytes per source byte (%.2f reserved)\n", per_byte,
                reserved_per_byte);
  }
  return 0;
}
