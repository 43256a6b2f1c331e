// Reading candidate requests from Python dicts. Keys are read by direct dict
// lookup, in a fixed order; the first refusal wins (SchemaError naming the
// key), and what Python raises while iterating passes through unchanged.
#pragma once

#include <Python.h>

#include "occurrence_store/candidate_search.h"

namespace velmora {

// The keys `name`, `build_match` and `owner_match`, in that order (shared by
// candidate requests and batch entries).
void read_candidate_filters(PyObject* dict, CandidateRequest& request);

// All five keys: the filters, then `target_inventory_kinds` and
// `identifier_bindings`.
CandidateRequest read_candidate_request(PyObject* dict);

}  // namespace velmora
