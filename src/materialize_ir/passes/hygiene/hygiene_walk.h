// Reads a scope's code for hygiene: one walk, in the order Python runs the
// code (flow_walk.h), that fills a HygieneRecord with the scopes, what each
// binds and declares of the names of interest, and every slot of them, each
// read with what it may find where it runs.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "materialize_ir/passes/hygiene/flow_walk.h"
#include "materialize_ir/passes/hygiene/hygiene_record.h"
#include "materialize_ir/passes/hygiene/names_of_interest.h"
#include "pyparse/syntax_tree.h"

namespace velmora::hygiene {

struct ScopeCode {
  ScopeKind kind;  // kModule, kFunction or kClass
  std::string_view name;  // a def's or class's, for messages
  pyparse::Seq<pyparse::Stmt*>& body;
  pyparse::Arguments* parameters;  // a def's, which its body binds
  std::string_view class_name;     // the class whose name mangles the code (the scope's own for a class)
  // Whether reads are told what they may find where they run; without, the
  // reading is the scopes alone (which scope owns a name), at a cost by
  // what the code holds, not by its names times its namespaces.
  bool follows_flow = true;
};

// `managed_targets`: what the scope's managed imports bind, as import
// bindings (import_bindings.h): an import of the same is one of them.
void read_scope_code(const ScopeCode& code, const NamesOfInterest& names, const std::set<std::string>& managed_targets,
                     const ModuleFacts& module, HygieneRecord& record);

}  // namespace velmora::hygiene
