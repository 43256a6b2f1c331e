// The production sites of one source occurrence: for each production a
// consumer will take from it, where the template's locator puts it in the
// occurrence's tree, resolved before the occurrence's own edits and passes
// (production_site.h).
#pragma once

#include <array>
#include <exception>
#include <string_view>

#include "materialize_ir/edit_target.h"
#include "pyparse/syntax_tree.h"
#include "template_extract/template_store.h"

namespace velmora {

enum class ProductionKind : unsigned { Expression, Funcargs, Parameter, Elif };

// Bit (1 << kind) for each production an edge of this operation key takes.
unsigned productions_of_operation(std::string_view operation_key);

class ProductionSites {
 public:
  // Resolves the productions of `kinds` (bits) in `tree`, the fresh copy of
  // `source`'s tree. A failing lookup or path is kept for the reader.
  void resolve(const NativeTemplate& source, pyparse::Module& tree, unsigned kinds);

  // The site of one production: the record lookup's error, then the path's,
  // each when and as the copy of the production from the tree would raise it.
  const EditTarget& site(const NativeTemplate& source, ProductionKind kind) const;

 private:
  struct Site {
    bool resolved = false;
    EditTarget links;
    std::exception_ptr error;
  };
  std::array<Site, 4> sites_;
};

}  // namespace velmora
