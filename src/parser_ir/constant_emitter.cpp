/*
 * Turns a parsed constant into its Python object. None, Ellipsis and the bools are borrowed
 * singletons, and strings, bytes, floats and complex numbers come from the matching C API call.
 * Ints take a fast 64-bit path or fall back to parsing their digits. Tuples recurse element by
 * element into a list that is then copied into a tuple.
 */
#include <string>

#include "parser_ir/emitters.h"

namespace velmora::parser_ir {

using namespace pyparse;

namespace {

// Maps a digit character to its value for bases up to 36. Any other character, such as an
// underscore, gives 99, which no base reaches, so int_constant leaves its fast path.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Built from the literal's own digits and base, so a long hexadecimal, octal or
// binary literal never passes through a decimal text (and the interpreter's
// limit on decimal conversions applies exactly where CPython applies it).
PyRef int_constant(const ConstantValue& v) {
  // An int_base of 0 is read as decimal.
  const int base = v.int_base ? v.int_base : 10;
  long long value = 0;
  bool fits = true;
  for (char c : v.text) {
    // Accumulates in a long long, and an out-of-range digit or an overflow switches to the string
    // path. For example, sixteen hex 'f' digits reach 2^60 - 1 after fifteen, and the last
    // multiply by 16 exceeds 2^63 - 1.
    int d = digit_value(c);
    if (d >= base ||
        __builtin_mul_overflow(value, static_cast<long long>(base), &value) ||
        __builtin_add_overflow(value, static_cast<long long>(d), &value)) {
      fits = false;
      break;
    }
  }
  if (fits) return binding::checked(PyLong_FromLongLong(v.int_negative ? -value : value));
  // The sign goes before the digits so PyLong_FromString parses them in the literal's own base. A
  // negative literal of magnitude exactly 2^63 also lands here.
  std::string digits;
  digits.reserve(v.text.size() + 2);
  if (v.int_negative) digits.push_back('-');
  digits.append(v.text.data(), v.text.size());
  char* end = nullptr;
  PyRef result = binding::checked(PyLong_FromString(digits.c_str(), &end, base));
  return result;
}

}  // namespace

PyRef emit_constant(AstEmitContext& ctx, const ConstantValue& v) {
  switch (v.kind) {
    case ConstantKind::None:
      return PyRef::borrow(Py_None);
    case ConstantKind::Ellipsis:
      return PyRef::borrow(Py_Ellipsis);
    case ConstantKind::Bool:
      return PyRef::borrow(v.bool_value ? Py_True : Py_False);
    case ConstantKind::Str:
      // Lone surrogates arrive encoded as three-byte sequences.
      return binding::checked(
          PyUnicode_DecodeUTF8(v.text.data(), Py_ssize_t(v.text.size()), "surrogatepass"));
    case ConstantKind::Bytes:
      return binding::checked(PyBytes_FromStringAndSize(v.text.data(), Py_ssize_t(v.text.size())));
    case ConstantKind::Int:
      return int_constant(v);
    case ConstantKind::Float:
      return binding::checked(PyFloat_FromDouble(v.real));
    case ConstantKind::Complex:
      return binding::checked(PyComplex_FromDoubles(v.real, v.imag));
    case ConstantKind::Tuple: {
      // Only tuples nest among constants, so only they count a tree level against the stack limit.
      ctx.enter_node();
      AstEmitContext::ListBuilder list(ctx, v.tuple.size());
      for (const ConstantValue* item : v.tuple) list.push(emit_constant(ctx, *item));
      PyRef elements = list.finish();
      return binding::checked(PyList_AsTuple(elements.get()));
    }
  }
  throw InternalFault("constant of unknown kind in syntax tree");
}

}  // namespace velmora::parser_ir
