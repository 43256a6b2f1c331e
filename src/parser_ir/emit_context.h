// The state of one conversion of a syntax tree into Python `ast` objects, and
// the building operations every emitter creates its objects through: nodes,
// field-less instances, lists and positions, each counted (and, when asked,
// timed) in the conversion's AstEmitStats.
//
// Every operation needs the interpreter lock and throws binding::PythonError
// with the interpreter's exception set on failure; objects handed to a failing
// operation are released.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/py_ref.h"
#include "parser_ir/ast_class.h"
#include "parser_ir/identifier_cache.h"
#include "parser_ir/module_conversion.h"
#include "pyparse/interrupt_check.h"
#include "pyparse/stack_limit.h"
#include "pyparse/syntax_tree.h"

namespace velmora::parser_ir {

using binding::PyRef;

// Monotonic clock in nanoseconds.
std::uint64_t monotonic_ns();

class AstEmitContext {
 public:
  // `ast_module` is the imported `ast` module. `source` serves for line starts
  // only. With `timed` false the three time totals stay 0.
  AstEmitContext(PyRef ast_module, std::string_view source, bool locations_enabled, bool timed);
  ~AstEmitContext();
  AstEmitContext(const AstEmitContext&) = delete;
  AstEmitContext& operator=(const AstEmitContext&) = delete;

  AstEmitStats stats;

  PyObject* ast_module() const { return ast_module_.get(); }
  bool locations_enabled() const { return locations_enabled_; }
  const std::vector<std::uint32_t>& line_starts() const { return line_starts_; }

  // Calls the class with `fields` as positional arguments. The fields are
  // released whatever happens.
  PyRef construct_node(AstClass cls, PyRef* fields, std::size_t count);
  template <std::size_t N>
  PyRef construct(AstClass cls, PyRef (&fields)[N]) {
    return construct_node(cls, fields, N);
  }
  PyRef construct(AstClass cls) { return construct_node(cls, nullptr, 0); }

  // A new instance of a context or operator class.
  PyRef construct_singleton(AstClass cls) { return construct_node(cls, nullptr, 0); }

  // Sets lineno, col_offset, end_lineno, end_col_offset from a byte range
  // (nothing under "fix_missing").
  void set_node_location(PyObject* node, pyparse::ByteRange range);

  // Field values.
  PyRef identifier(pyparse::Text text);
  PyRef optional_identifier(const pyparse::OptText& text);
  PyRef optional_text(const pyparse::OptText& text) { return optional_identifier(text); }
  PyRef unsigned_int(std::uint64_t value);
  PyRef signed_int(std::int64_t value);

  // Called once per level of tree nesting: raises RecursionError when the
  // native stack is nearly used up, and every few thousand nodes runs the
  // installed interrupt check (pyparse/interrupt_check.h), whose exception
  // ends the conversion.
  void enter_node() {
    if (stack_limit_.reached()) raise_too_deep();
    interrupts_.step();
  }

  // Collects the elements of one list field; `finish` turns them into the
  // Python list (`finish_py_list`). Lists nest: an element may itself collect a
  // list while it is converted. Unfinished elements are released on unwinding.
  class ListBuilder {
   public:
    ListBuilder(AstEmitContext& ctx, std::size_t expected);
    ~ListBuilder();
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    void push(PyRef item);
    PyRef finish();

   private:
    AstEmitContext& ctx_;
    std::size_t mark_;
    bool finished_ = false;
  };

  // Class object looked up on the `ast` module (once per conversion).
  PyObject* ast_class(AstClass cls);

 private:
  [[noreturn]] static void raise_too_deep();
  std::size_t line_index(std::uint32_t offset);

  PyRef ast_module_;
  std::vector<std::uint32_t> line_starts_;
  bool locations_enabled_;
  bool timed_;
  std::size_t last_line_ = 0;
  pyparse::StackLimit stack_limit_;
  // A few milliseconds of conversion between two interrupt checks.
  pyparse::InterruptPoll interrupts_{1u << 12};
  std::array<PyObject*, kAstClassCount> classes_{};
  std::array<PyObject*, 4> location_names_{};
  std::vector<PyObject*> int_cache_;
  IdentifierCache identifiers_;
  std::vector<PyObject*> pending_;  // elements of the lists being collected
};

// Helpers used by the emitters for the common "build and locate" step.
inline PyRef located(AstEmitContext& ctx, PyRef node, pyparse::ByteRange range) {
  ctx.set_node_location(node.get(), range);
  return node;
}

}  // namespace velmora::parser_ir
