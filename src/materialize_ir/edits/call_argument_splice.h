// Filling a call-argument hole: an element of a call's positional or keyword
// arguments, of a list or tuple display, or a `**` entry of a dict display
// receives positional and keyword payloads.
#pragma once

#include <string_view>

#include "materialize_ir/paths/edit_target.h"
#include "pyparse/syntax_tree.h"

namespace velmora {

struct CallArgumentPayload {
  pyparse::Seq<pyparse::Expr*> positional;   // starred expressions allowed
  pyparse::Seq<pyparse::Keyword*> keywords;  // a keyword without name is a `**` argument
};

// The hole element, held by identity (its last link).
struct CallArgumentTarget {
  enum class Kind : std::uint8_t { DictEntry, Positional, Keyword, SequenceElement };
  Kind kind = Kind::Positional;
  EditTarget links;
};

// Every check of the locator and of the tree it names.
CallArgumentTarget resolve_call_argument_target(pyparse::Module& module, std::string_view locator);

// The payload checks of the target's kind, then the splice: the hole element
// is replaced by the payloads, in order (none removes it). Keyword names must
// be identifiers, not keywords, and not repeated in the call. The payloads
// must live in the module's arena.
void splice_call_arguments(pyparse::Module& module, const CallArgumentTarget& target,
                           const pyparse::Seq<pyparse::Expr*>& positional,
                           const pyparse::Seq<pyparse::Keyword*>& keywords);
void splice_call_arguments_at_path(pyparse::Module& module, std::string_view locator,
                                   const pyparse::Seq<pyparse::Expr*>& positional,
                                   const pyparse::Seq<pyparse::Keyword*>& keywords);

// The checks of the locator text and of the payloads against the hole's kind,
// the first checks of splice_call_arguments_at_path.
void check_call_argument_payload(std::string_view locator, const pyparse::Seq<pyparse::Expr*>& positional,
                                 const pyparse::Seq<pyparse::Keyword*>& keywords);

// The arguments of the `velmora_funcargs(...)` call at a production path,
// copied into `into`.
CallArgumentPayload funcargs_production_payload(const pyparse::Seq<pyparse::Stmt*>& statements,
                                                std::string_view production_path, pyparse::Arena& into);
// The production expression as that call, or its SchemaError.
const pyparse::CallExpr* funcargs_production_call(const pyparse::Expr* expression);

// A dict display with string keys read as keyword arguments (key text as the
// name, entry value as the value); new keywords are made in `arena`.
pyparse::Seq<pyparse::Keyword*> named_variadic_payload(pyparse::Expr* expression, pyparse::Arena& arena);

}  // namespace velmora
