// Where the code of a tree being lowered stands in the template sources it
// came from, as the errors that name a place say it: "line 4", or, where the
// assembly composes templates of more than one key, "line 4 of template
// `template:0123456789abcdef`" (the key snapshots show the caller). A tree
// holds the code of several templates (the sources spliced into it), and a
// node carries byte offsets into the text it was parsed from only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

class SourcePlaces {
 public:
  virtual ~SourcePlaces() = default;

  // Where `statement` starts; a statement the passes made, which stands in
  // no source, is on line 1.
  std::string place_of(const pyparse::Stmt& statement) const { return text(locate(statement, nullptr)); }
  // Where `node` starts: an expression of `statement`'s own (not of a
  // statement nested in it), where a read is more exact than its statement.
  std::string place_of(const pyparse::Stmt& statement, const pyparse::Expr& node) const {
    return text(locate(statement, &node));
  }

 protected:
  struct Place {
    std::uint64_t line = 1;
    std::string_view template_key;  // empty where the templates composed have one key
  };
  // Where `node` starts, or `statement` where it is null.
  virtual Place locate(const pyparse::Stmt& statement, const pyparse::Expr* node) const = 0;

 private:
  static std::string text(const Place& place);
};

}  // namespace velmora
