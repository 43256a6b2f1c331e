// The pyimport-prefix and elif-marker placement rules.
#include <gtest/gtest.h>

#include "template_extract/template_rules.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing::rules_error;

std::string prefix_message(int line) {
  return "velmora_pyimport(...) at line " + std::to_string(line) +
         " must appear in the contiguous top-of-Velmora-scope prefix";
}
std::string position_message(int line) {
  return "velmora_elif(...) at line " + std::to_string(line) + " is valid only in real elif position";
}
std::string body_message(int line) {
  return "velmora_elif marker body at line " + std::to_string(line) + " must be empty-equivalent";
}

TEST(TemplateRules, PyimportPrefix) {
  struct Case {
    const char* source;
    std::string message;
  };
  const Case cases[] = {
      {"'''doc'''\nfrom __future__ import annotations\nvelmora_comment(c)\nvelmora_bind_external(e)\n"
       "velmora_keep(k)\nvelmora_export(x)\nvelmora_import(y)\nvelmora_pyimport(a)\nvelmora_pyimport(b)\n",
       ""},
      {"import os\nvelmora_pyimport(a)\n", prefix_message(2)},
      {"velmora_pass(x)\nvelmora_pyimport(a)\n", prefix_message(2)},
      {"m.velmora_pyimport(a)\nvelmora_pyimport(b)\n", prefix_message(2)},
      {"b'x'\nvelmora_pyimport(a)\n", prefix_message(2)},
      {"from .__future__ import x\nvelmora_pyimport(a)\n", ""},  // level is not looked at
      {"x = 1\ny = velmora_pyimport(a)\n", ""},
      {"def f():\n    x = 1\n    velmora_pyimport(a)\n", prefix_message(3)},
      {"x = 1\ndef f():\n    velmora_pyimport(a)\n", ""},  // every list has its own prefix
      {"for i in y:\n    x = 1\n    velmora_pyimport(a)\n", ""},
      {"try:\n    pass\nexcept E:\n    x = 1\n    velmora_pyimport(a)\n", prefix_message(5)},
      {"try:\n    pass\nexcept* E:\n    x = 1\n    velmora_pyimport(a)\n", ""},
      {"if a:\n    pass\nelse:\n    x = 1\n    velmora_pyimport(a)\n", prefix_message(5)},
      {"class C:\n    x = 1\n    velmora_pyimport(a)\n", prefix_message(3)},
      {"with f:\n    x = 1\n    velmora_pyimport(a)\n", prefix_message(3)},
      {"async def g():\n    async with f:\n        x = 1\n        velmora_pyimport(a)\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rules_error(c.source), c.message) << c.source;
}

TEST(TemplateRules, ElifMarkers) {
  struct Case {
    const char* source;
    std::string message;
  };
  const Case cases[] = {
      {"if a:\n    pass\nelif velmora_elif(n):\n    pass\n", ""},
      {"if velmora_elif(n):\n    pass\n", position_message(1)},
      {"def f():\n    if velmora_elif(n):\n        pass\n", position_message(2)},
      {"if a:\n    pass\nelse:\n    x = 1\n    if velmora_elif(n):\n        pass\n", position_message(5)},
      {"if a:\n    pass\nelse:\n    if velmora_elif(n):\n        pass\n    x = 1\n", ""},
      {"if a:\n    pass\nelif velmora_elif(n):\n    velmora_comment(c)\n    pass\n", ""},
      {"if a:\n    pass\nelif velmora_elif(n):\n    x = 1\n", body_message(4)},
      {"if a:\n    pass\nelif velmora_elif(n):\n    pass\n\n    for i in x:\n        pass\n", body_message(6)},
      {"if a:\n    pass\nelif velmora_elif(n):\n    m.velmora_comment(c)\n", body_message(4)},
      {"for i in y:\n    if velmora_elif(n):\n        pass\n", ""},
      {"match x:\n    case 1:\n        if velmora_elif(n):\n            pass\n", ""},
      {"if a:\n    if velmora_elif(n):\n        pass\n", position_message(2)},
      {"try:\n    pass\nfinally:\n    if velmora_elif(n):\n        pass\n", position_message(4)},
      // The pyimport rule is reported first wherever its violation stands.
      {"if velmora_elif(n):\n    pass\nimport os\nvelmora_pyimport(a)\n", prefix_message(4)},
  };
  for (const Case& c : cases) EXPECT_EQ(rules_error(c.source), c.message) << c.source;
}

TEST(TemplateRules, MetadataMarkerStatements) {
  pyparse::Module module = testing::parse(
      "velmora_pyimport(a)\nvelmora_export(a)\nvelmora_import(a)\nvelmora_keep(a)\n"
      "velmora_pass(a)\nvelmora_comment(a)\nm.velmora_keep(a)\nx = velmora_keep(a)\n");
  std::vector<bool> metadata;
  for (const pyparse::Stmt* s : module.body) metadata.push_back(is_metadata_marker_statement(*s));
  EXPECT_EQ(metadata, (std::vector<bool>{true, true, true, true, false, false, false, false}));
}

}  // namespace
}  // namespace velmora
