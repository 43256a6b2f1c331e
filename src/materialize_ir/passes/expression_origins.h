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
// A source that feeds several holes is copied for all but its last use, and
// what a copy holds came from where the same place of its original did: a
// copy (an expression, or each statement of a copied list) is noted as the
// copy of its original, which only errors follow.
//
// Building the trees appends notes only; they are looked up when an error
// asks.
#pragma once

#include "materialize_ir/passes/node_notes.h"
#include "pyparse/syntax_tree.h"
#include "template_syntax/source_line_index.h"

namespace velmora {

class ExpressionOrigins {
 public:
  // `expression` was spliced in from the template whose line table is `origin`.
  void note(const pyparse::Expr* expression, const SourceLineIndex* origin) { origins_.note(expression, origin); }
  // `copy` (an expression or a statement) was cloned from `original`; no
  // note is needed while nothing was noted, as then nothing was spliced into
  // the original.
  void note_copy(const void* copy, const void* original) {
    if (!origins_.empty()) copies_.note(copy, original);
  }
  // Whether no expression was noted.
  bool empty() const { return origins_.empty(); }

  // Where `node`, an expression of `statement`'s own (not of a statement
  // nested in it), came from; `statement_origin` (where the statement came
  // from) where no noted expression holds it. Walks the statement's
  // expressions, and those of the originals of copies on the way.
  const SourceLineIndex* origin_of(const pyparse::Stmt& statement, const pyparse::Expr& node,
                                   const SourceLineIndex* statement_origin) const;

 private:
  // Applies the note of `node` to `origin`; the original of `node` when it
  // is a copy, else null.
  const void* step(const void* node, const SourceLineIndex*& origin) const;

  NodeNotes origins_;
  NodeNotes copies_;  // copy -> original
};

}  // namespace velmora
