// The module functions of assembly states, added by the handle section in this
// order (assembly_state_section.cpp).
#pragma once

#include "binding/function.h"

namespace velmora {

// Building a state by hand.
extern const binding::Function kAssemblyStateCreate;
extern const binding::Function kAssemblyStateAppendOccurrence;
extern const binding::Function kAssemblyStateRecordHandle;
extern const binding::Function kAssemblyStateAppendEdge;
extern const binding::Function kAssemblyStateMarkSatisfied;
extern const binding::Function kAssemblyStateAppendOverlay;
// Snapshots.
extern const binding::Function kAssemblyStateSnapshot;
extern const binding::Function kAssemblyStateIndexSnapshot;
extern const binding::Function kAssemblyStateMaterializationPlanSnapshot;
// Candidate queries.
extern const binding::Function kAssemblyStateQueryComposableCandidates;
extern const binding::Function kAssemblyStateQueryDemandCandidates;
// Request batches.
extern const binding::Function kAssemblyStateApplyRequestBatch;

}  // namespace velmora
