// Python's private names: inside a class, an identifier that starts with two
// underscores and does not end with two (and holds no dot) is spelled, for
// every purpose at run time, with the class's name before it: `__x` in class
// `Printer` is `_Printer__x` (leading underscores of the class's name
// dropped; a class named only with underscores mangles nothing). Code nested
// in the class, defs and lambdas included, mangles by it too; a nested
// class's body mangles by that class's own name.
#pragma once

#include <string_view>

#include "pyparse/syntax_tree.h"

namespace velmora {

// The part of a class's name that mangles: without its leading underscores;
// empty when nothing is mangled in that class.
std::string_view mangling_name(std::string_view class_name);

// Whether Python mangles `identifier` inside a class.
bool is_private_name(std::string_view identifier);

// Whether `spelled` is `identifier` as a class whose mangling name is
// `mangling` (not empty) spells it: "_" + mangling + identifier.
bool is_mangled_form(std::string_view spelled, std::string_view mangling, std::string_view identifier);

// A class whose name changes from `old_name` keeps the private names of its
// code as its old name mangled them: each is written out in that mangled
// form, which Python does not mangle again (`__setup` becomes
// `_Printer__setup`), wherever Python mangles (names, attributes, defs,
// classes, parameters, imports, handler and capture names, `global` and
// `nonlocal`, type parameters; not keyword names of calls and classes, nor
// the attribute names of class patterns). The string slot names of a
// `__slots__` that the class body (at any depth of its blocks) assigns,
// annotates or adds to as a literal of strings (or as an element of a tuple
// or list value that a tuple or list target of that shape takes apart) are
// mangled by the class's name at run time, whether or not its code spells a
// private name: they are written out alike. A nested class whose
// private name is written out so keeps, in turn, its own code's private
// names as that name mangled them. The bodies of other nested classes,
// and the headers (bases, keywords, bounds) of other nested generic
// classes, mangle by their own names and are left alone.
//
// A type parameter keeps its own name, unmangled, as its `__name__`: a
// private one (the class's, or a generic def's or `type` alias's in its
// code) is left as written, with the names that mean it, which Python then
// mangles by the new name alike. Where its spelling may mean the old
// mangling too (the class body binds it, `global` or `nonlocal` names it,
// or the code spells it mangled), it is written out with its uses, and only
// the TypeVar's `__name__` changes. A generic class's header mangles only
// its type parameters' names (CPython from 3.12.4 on; earlier 3.12 releases
// mangled every private name there, and the code after a generic class):
// its other private names are left alone.
void keep_private_names(pyparse::ClassDefStmt& klass, std::string_view old_name, pyparse::Arena& arena);

// The first statement of the class body (at any depth of its blocks) that
// binds `__slots__` other than to a literal of strings (a str constant; a
// tuple, list or set of str constants; a dict whose keys all are str
// constants), as keep_private_names spells them: by any other value, or by
// any other binding form (a loop's, a `with` statement's or a handler's
// target, `:=`, an import, a def, a class, a pattern). Python mangles the
// slot names by the class's name when it creates the class, so the names
// such a statement binds would be mangled by the new name while the code
// keeps the old, whether or not the code spells a private name. Checked
// alike in the nested classes whose private names are written out. nullptr
// where there is none, and for a class whose name mangles nothing; nothing
// changes, so it serves as a check before anything moves.
const pyparse::Stmt* unkeepable_slots(const pyparse::ClassDefStmt& klass, std::string_view old_name);

}  // namespace velmora
