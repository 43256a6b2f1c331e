// Command line shared by the file-list benchmarks:
//   [--repeat N] [--json] [--single-mb M] FILE...   (or the list on stdin)
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

struct CommandLine {
  int repeat = 5;
  bool json = false;
  double single_mb = 0;  // only read by benchmarks that join files into one source
  std::vector<std::string> paths;
};

inline CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      line.repeat = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--single-mb") == 0 && i + 1 < argc) {
      line.single_mb = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--json") == 0) {
      line.json = true;
    } else {
      line.paths.push_back(argv[i]);
    }
  }
  if (line.paths.empty()) {
    for (std::string path; std::getline(std::cin, path);) {
      if (!path.empty()) line.paths.push_back(path);
    }
  }
  return line;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace bench
