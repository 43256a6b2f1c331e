// One expectation of a compatibility rule: a field name and its expected value.
#pragma once

#include <string>

namespace velmora {

struct FieldExpectation {
  std::string field_name;
  std::string expected_value;

  bool operator==(const FieldExpectation&) const = default;
};

}  // namespace velmora
