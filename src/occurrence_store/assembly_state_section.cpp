// The assembly-state functions of the handle section, in their fixed order.
#include "module/sections.h"
#include "occurrence_store/assembly_state_functions.h"

namespace velmora {

// Adds the twelve assembly-state functions in the order their descriptors are declared: first
// building a state by hand, then the snapshots, the candidate queries and the request batch.
void register_assembly_state_functions(PyObject* module) {
  binding::add_function<kAssemblyStateCreate>(module);
  binding::add_function<kAssemblyStateAppendOccurrence>(module);
  binding::add_function<kAssemblyStateRecordHandle>(module);
  binding::add_function<kAssemblyStateAppendEdge>(module);
  binding::add_function<kAssemblyStateMarkSatisfied>(module);
  binding::add_function<kAssemblyStateAppendOverlay>(module);
  binding::add_function<kAssemblyStateSnapshot>(module);
  binding::add_function<kAssemblyStateIndexSnapshot>(module);
  binding::add_function<kAssemblyStateMaterializationPlanSnapshot>(module);
  binding::add_function<kAssemblyStateQueryComposableCandidates>(module);
  binding::add_function<kAssemblyStateQueryDemandCandidates>(module);
  binding::add_function<kAssemblyStateApplyRequestBatch>(module);
}

}  // namespace velmora
