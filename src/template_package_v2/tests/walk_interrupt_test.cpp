// The walks of extraction and package compilation, and the loops over the rows
// a package is built and stored from, run the installed interrupt check every
// few thousand steps: on a large source each of them ends with what the check
// throws.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package_test_support.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/source_line_index.h"

namespace velmora {
namespace {

struct Interrupted {};

// Installs a check that always throws, for the lifetime of the scope.
struct ThrowingCheck {
  ThrowingCheck() {
    pyparse::install_interrupt_check([] { throw Interrupted{}; });
  }
  ~ThrowingCheck() { pyparse::install_interrupt_check(nullptr); }
};

TEST(WalkInterrupt, EveryLongStageEndsWithTheChecksException) {
  // Ten thousand statements, each a hole record, a marker and several nodes:
  // more steps and rows than any stage takes between two checks.
  std::string source;
  for (int i = 0; i < 10000; ++i) source += "x = velmora_hole(v)\n";
  const pyparse::Module module = testing::parse(source);
  const SourceLineIndex line_index = source_line_index_build(source);
  const std::vector<ScopeInfo> scopes = collect_module_scopes(module.body, line_index, 1);

  // Each stage prepares its input, then runs with the check installed.
  const std::pair<const char*, std::function<void()>> stages[] = {
      {"placement rules",
       [&] {
         ThrowingCheck check;
         template_rules_check(module, source);
       }},
      {"inventory walk",
       [&] {
         ThrowingCheck check;
         inventory_extract(source, module, 1);
       }},
      {"scope walk",
       [&] {
         ThrowingCheck check;
         collect_module_scopes(module.body, line_index, 1);
       }},
      {"marker scan",
       [&] {
         TemplatePackage package;
         MarkerCollector collector;
         ThrowingCheck check;
         scan_module_markers(module.body, scopes, package, collector);
       }},
      {"ref scan",
       [&] {
         TemplatePackage package;
         ThrowingCheck check;
         scan_module_refs(module.body, package);
       }},
      {"stored rows",
       [&] {
         CompiledTemplatePackage compiled{build_template_package(source, module, line_index, 1, "sig"),
                                          pyparse::Module{}, line_index};
         ThrowingCheck check;
         package_template(std::move(compiled), 0);
       }},
  };
  for (const auto& [name, run] : stages) EXPECT_THROW(run(), Interrupted) << name;
}

}  // namespace
}  // namespace velmora
