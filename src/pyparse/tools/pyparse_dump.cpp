// Prints parsed Python files in the format of CPython 3.12's
// ast.dump(tree, include_attributes=True).
//
//   pyparse_dump FILE          one file; the error and exit status 1 on failure
//   pyparse_dump --files       paths on stdin, one per line
//   pyparse_dump --records     source texts on stdin, each as "<length>\n<bytes>"
//
// The two batch modes print one line per input: "OK <dump>" or "ERR <error>".
// Files are read as CPython reads source files (PEP 263: a UTF-8 BOM, a
// coding declaration on one of the first two lines, other encodings converted
// with ICU); records are texts already and are parsed as they are.
// --no-attributes leaves positions out.
#include <unicode/ucnv.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "pyparse/parser.h"
#include "pyparse/tools/ast_dump.h"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string normal_encoding_name(const std::string& name) {
  std::string e = name.substr(0, 12);
  for (char& c : e) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  if (e == "utf-8" || e.rfind("utf-8-", 0) == 0) return "utf-8";
  for (const char* latin : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
    if (e == latin || e.rfind(std::string(latin) + "-", 0) == 0) return "iso-8859-1";
  }
  return name;
}

// The encoding a line declares, as Python's tokenize.detect_encoding finds it
// (the pattern ^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+), ASCII word characters).
bool find_cookie(std::string_view line, std::string& encoding) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  if (i == line.size() || line[i] != '#') return false;
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  };
  for (std::size_t at = line.find("coding", i); at != std::string_view::npos;
       at = line.find("coding", at + 1)) {
    if (line.substr(i, at - i).find('\n') != std::string_view::npos) return false;
    std::size_t j = at + 6;
    if (j >= line.size() || (line[j] != ':' && line[j] != '=')) continue;
    ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    std::size_t k = j;
    while (k < line.size() && name_char(line[k])) ++k;
    if (k == j) continue;
    encoding = normal_encoding_name(std::string(line.substr(j, k - j)));
    return true;
  }
  return false;
}

std::string_view first_line(std::string_view text, std::size_t from) {
  std::size_t nl = text.find('\n', from);
  return text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - from);
}

bool is_blank_or_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  return i == line.size() || line[i] == '#' || line[i] == '\r' || line[i] == '\n';
}

bool convert_to_utf8(const std::string& encoding, const std::string& bytes, std::string& out,
                     std::string& error) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding.c_str(), &status);
  if (U_FAILURE(status)) {
    error = "unknown encoding: " + encoding;
    return false;
  }
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  UConverter* utf8 = ucnv_open("UTF-8", &status);
  out.assign(bytes.size() * 4 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  ucnv_convertEx(utf8, conv, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &status);
  ucnv_close(utf8);
  ucnv_close(conv);
  if (U_FAILURE(status)) {
    error = "(unicode error) '" + encoding + "' codec can't decode the source";
    return false;
  }
  out.resize(std::size_t(target - out.data()));
  return true;
}

// The text of a source file; false with `error` when CPython would refuse to
// decode it.
bool decode_source(const std::string& bytes, std::string& text, std::string& error) {
  std::string_view view(bytes);
  bool bom = view.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom) view.remove_prefix(3);
  std::string encoding;
  std::string_view line1 = first_line(view, 0);
  bool found = find_cookie(line1, encoding);
  if (!found && is_blank_or_comment(line1) && line1.size() < view.size()) {
    found = find_cookie(first_line(view, line1.size()), encoding);
  }
  if (found && bom && encoding != "utf-8") {
    error = "encoding problem: utf-8";
    return false;
  }
  if (!found || encoding == "utf-8") {
    text.assign(view);
    return true;
  }
  return convert_to_utf8(encoding, std::string(view), text, error);
}

bool dump_text(std::string_view text, bool attributes, std::string& out) {
  pyparse::Module module;
  std::string error;
  pyparse::NodeTally tally;
  if (!pyparse::parse_python_module(text, "<dump>", module, error, tally)) {
    out = error;
    return false;
  }
  // The counts taken while parsing must be those of the finished tree; a
  // difference shows as a refusal in the comparison with CPython.
  if (!(tally == pyparse::tally_module(module))) {
    out = "node counts taken while parsing differ from the tree's";
    return false;
  }
  out.clear();
  pyparse::dump::dump_module(module, text, attributes, out);
  return true;
}

void print_result(bool ok, std::string& text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  std::fputs(ok ? "OK " : "ERR ", stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

bool dump_file(const std::string& path, bool attributes, std::string& out) {
  std::string bytes, text;
  if (!read_file(path, bytes)) {
    out = "cannot read " + path;
    return false;
  }
  if (!decode_source(bytes, text, out)) return false;
  return dump_text(text, attributes, out);
}

}  // namespace

int main(int argc, char** argv) {
  bool attributes = true;
  std::string mode, path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-attributes") {
      attributes = false;
    } else if (a == "--files" || a == "--records") {
      mode = a;
    } else {
      path = a;
    }
  }
  std::string out;
  if (mode == "--files") {
    std::string line;
    while (std::getline(std::cin, line)) {
      bool ok = dump_file(line, attributes, out);
      print_result(ok, out);
    }
    return 0;
  }
  if (mode == "--records") {
    std::string header, text;
    while (std::getline(std::cin, header)) {
      std::size_t n = std::stoull(header);
      text.resize(n);
      std::cin.read(text.data(), std::streamsize(n));
      bool ok = dump_text(text, attributes, out);
      print_result(ok, out);
    }
    return 0;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: pyparse_dump [--no-attributes] FILE | --files | --records\n");
    return 2;
  }
  bool ok = dump_file(path, attributes, out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return ok ? 0 : 1;
}
