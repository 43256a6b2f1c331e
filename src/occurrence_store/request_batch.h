// Request batches, once parsed: each request is resolved to exactly one open
// record of the state as the requests before it left it, and composes there.
//   composable  places a source template as a child occurrence filling a hole
//               record, linked by an edge (an expression hole is then satisfied)
//   identifier  binds an identifier.demand record to a name by an overlay
//   external    binds an external.bind record to a value token by an overlay
// A batch is atomic: its changes are made in one AssemblyTransaction and kept
// only when the caller commits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.h"
#include "occurrence_store/assembly_transaction.h"
#include "occurrence_store/candidate_search.h"

namespace velmora {

enum class BatchResourceKind : std::uint8_t { kComposable, kIdentifier, kExternal };

struct BatchRequest {
  BatchResourceKind kind = BatchResourceKind::kComposable;
  std::uint64_t source_template = 0;  // composable
  std::string source_instance_name;   // composable
  std::int64_t operation_order = 0;   // composable
  std::string identifier;             // identifier
  std::uint64_t value_token = 0;      // external
  // The request's name, build_match and owner_match, with the target kinds of
  // its resource kind (batch_target_kinds) and no identifier bindings.
  CandidateRequest search;
  bool allow_equivalent_demand_sites = false;
};

// The fixed target kinds of a resource kind, in candidate order.
std::vector<std::string> batch_target_kinds(BatchResourceKind kind);

// What one applied request did; the fields of its kind are set.
struct BatchEvent {
  BatchResourceKind kind = BatchResourceKind::kComposable;
  std::uint64_t request_index = 0;
  RecordRef target;
  // composable
  std::vector<std::uint64_t> production_records;
  std::uint64_t source_occurrence = 0;
  std::uint64_t edge_id = 0;
  std::string_view operation_key;
  std::int64_t order = 0;
  bool mark_satisfied = false;
  // identifier and external
  std::uint64_t overlay_id = 0;
  std::string source_label;
  std::uint64_t value_token = 0;
};

// Takes each request's event as soon as the request is applied, so that a
// batch keeps no list of them; `state` is the state as that request left it.
// A failure it throws fails the batch.
class BatchEventSink {
 public:
  virtual void event(const AssemblyState& state, const BatchEvent& event) = 0;

 protected:
  ~BatchEventSink() = default;
};

// Phase two of a batch. Destroying it before commit() takes back every change.
class BatchApplication {
 public:
  BatchApplication(EngineState& engine, std::uint64_t state_index)
      : engine_(engine), state_index_(state_index) {}

  // Applies the requests in order, handing each one's event to `sink`; throws
  // the first failure.
  void apply(std::span<const BatchRequest> requests, BatchEventSink& sink);
  void commit() noexcept {
    if (transaction_) transaction_->commit();
  }

  std::uint64_t candidate_count() const { return candidate_count_; }

 private:
  AssemblyState& checked_state();
  // The one candidate of an identifier or external request.
  RecordRef single_demand_target(const BatchRequest& request, std::uint64_t& candidate_count);
  BatchEvent apply_composable(const BatchRequest& request, std::uint64_t& candidate_count);
  BatchEvent apply_identifier(const BatchRequest& request, std::uint64_t& candidate_count);
  BatchEvent apply_external(const BatchRequest& request, std::uint64_t& candidate_count);

  EngineState& engine_;
  std::uint64_t state_index_;
  AssemblyState* state_ = nullptr;
  std::optional<AssemblyTransaction> transaction_;
  std::uint64_t candidate_count_ = 0;
};

}  // namespace velmora
