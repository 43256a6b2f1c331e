// Where the expressions spliced into a tree came from, for the errors that
// name the place a node stands at.
//
// An expression spliced into a consumer (an expression production in an
// expression hole or among call arguments, the test of an elif clause, the
// defaults and annotations of spliced parameters) carries byte offsets into
// the source of the template it came from, and may hold expressions spliced
// into that template's tree from a third, and so on: each is noted with the
// line table of its template (its origin), and a node came from where the
// innermost noted expression that holds it did (else from where its
// statement did). A node noted again keeps its first note: an expression
// that was itself spliced into the source it is taken from came from
// further away.
//
// An external's literal, substituted where the external's name stood,
// carries offsets into the literal's own text: it is noted as standing in
// place of the name, and everything it holds stands where the name stood.
//
// A source that feeds several holes is copied for all but its last use, and
// what a copy holds came from where the same node of its original did: the
// notes of the original's nodes are noted again for the copy's as the copy
// is made, since either may be reshaped afterwards (an external's literal
// in place of a name).
//
// Building the trees appends notes only; they are looked up when an error
// asks, or when a copy is made of a tree that holds some.
#pragma once

#include <cstdint>
#include <vector>

#include "materialize_ir/passes/node_notes.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

class ExpressionOrigins {
 public:
  // `expression` was spliced in from the template whose line table is `origin`.
  void note(const pyparse::Expr* expression, const SourceLineIndex* origin) { origins_.note(expression, origin); }
  // `substitute` took the place of `replaced` in the tree.
  void note_substitute(const pyparse::Expr* substitute, const pyparse::Expr* replaced) {
    substitutes_.note(substitute, replaced);
  }
  // `copy` was cloned from `original` (a statement, whose own expressions
  // are meant, or an expression): each of its nodes is noted as the node of
  // the original in its place is. Nothing to do while nothing was noted.
  void note_copy(const pyparse::Stmt& original, const pyparse::Stmt& copy);
  void note_copy(const pyparse::Expr& original, const pyparse::Expr& copy);
  // Whether nothing was noted.
  bool empty() const { return origins_.empty() && substitutes_.empty(); }

  struct Place {
    const SourceLineIndex* origin;  // the line table of the template the node stands in
    std::uint32_t offset;           // where it starts there
  };
  // Where `node`, an expression of `statement`'s own (not of a statement
  // nested in it), stands; in the source `statement_origin` is the line
  // table of (where the statement came from), at its own offset, where
  // nothing noted holds it. Walks the statement's expressions.
  Place place_of(const pyparse::Stmt& statement, const pyparse::Expr& node,
                 const SourceLineIndex* statement_origin) const;

 private:
  template <class Root>
  void copy_notes(const Root& original, const Root& copy);

  NodeNotes origins_;
  NodeNotes substitutes_;  // substitute -> the node it replaced
  std::vector<const pyparse::Expr*> originals_, copies_;  // the nodes of a copy's two sides
};

}  // namespace velmora
