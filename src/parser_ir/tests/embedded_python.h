// A Python interpreter embedded in the test binary, for tests of code that
// builds Python objects from hand-made syntax trees.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "binding/py_ref.h"

namespace velmora::parser_ir::testing {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Evaluates a Python expression with `value` bound to the name `v`.
binding::PyRef eval_with(const char* expression, PyObject* value);
// repr() of an object as UTF-8.
std::string repr(PyObject* value);
// The pending exception's class name and message, cleared: "ValueError: text".
std::string take_error();

}  // namespace velmora::parser_ir::testing
