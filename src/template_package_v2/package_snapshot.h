// The package snapshot "velmora.lower-template-package.v2": the interning
// tables as they are and every row with its ids resolved, row keys in
// alphabetical order. Built anew on every call; shares nothing with the package.
#pragma once

#include "binding/py_ref.h"
#include "template_package_v2/template_package.h"

namespace velmora {

binding::PyRef package_snapshot_dict(const TemplatePackage& package);

}  // namespace velmora
