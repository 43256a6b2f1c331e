/*
 * Tests how owner ids are issued, the defaults of a new EngineState, the order of the resolvers'
 * checks and the owner comparison, reading each StaleHandleError through its message.
 */
#include "engine/engine_state.h"

#include <gtest/gtest.h>

#include <string>

#include "binding/errors.h"

namespace velmora {
namespace {

// Returns the message of a thrown StaleHandleError, or "<no error>" when fn returns normally; any
// other exception passes through to the test.
template <class Fn>
std::string stale_message(Fn&& fn) {
  try {
    fn();
  } catch (const StaleHandleError& error) {
    return error.message();
  }
  return "<no error>";
}

// Relies on no other code taking owner ids between these calls, since the counter is shared by the
// whole process.
TEST(EngineState, NewStateTakesTheNextOwnerId) {
  EngineState first = new_engine_state();
  EngineState second = new_engine_state();
  EXPECT_EQ(second.owner_id, first.owner_id + 1);
  // Calling next_engine_owner_id directly also consumes an id, just as new_engine_state does.
  EXPECT_EQ(next_engine_owner_id(), second.owner_id + 1);
  EXPECT_EQ(first.engine_epoch, 1u);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.generation, 0u);
  EXPECT_FALSE(first.closed);
  EXPECT_FALSE(first.surface_bundle.has_value());
  EXPECT_TRUE(first.templates.empty() && first.assembly_states.empty() && first.workspaces.empty());
}

TEST(EngineState, ResolversCheckTheClosedEngineFirst) {
  EngineState engine = new_engine_state();
  engine.templates.emplace_back();
  engine.assembly_states.emplace_back();
  engine.workspaces.emplace_back();
  // One row in each list makes index 0 valid, so the resolvers must return references into the
  // engine's own rows.
  EXPECT_EQ(&resolve_template_row(engine, 0), &engine.templates[0]);
  EXPECT_EQ(&resolve_assembly_state_row(engine, 0), &engine.assembly_states[0]);
  EXPECT_EQ(&resolve_workspace_row(engine, 0), &engine.workspaces[0]);

  EXPECT_EQ(stale_message([&] { resolve_template_row(engine, 1); }), "unknown native template handle");
  EXPECT_EQ(stale_message([&] { resolve_assembly_state_row(engine, 1); }), "unknown native assembly state handle");
  // The largest 64-bit index must be reported as unknown, not wrapped or truncated.
  EXPECT_EQ(stale_message([&] { resolve_workspace_row(engine, ~0ull); }),
            "unknown native materialization workspace handle");

  // After closing, even the valid index 0 reports closed, which shows the closed check runs before
  // the range check.
  engine.closed = true;
  for (std::uint64_t index : {0ull, 5ull}) {
    EXPECT_EQ(stale_message([&] { resolve_template_row(engine, index); }), "engine handle is already closed");
    EXPECT_EQ(stale_message([&] { resolve_assembly_state_row(engine, index); }), "engine handle is already closed");
    EXPECT_EQ(stale_message([&] { resolve_workspace_row(engine, index); }), "engine handle is already closed");
  }
}

TEST(EngineState, OwnerComparison) {
  EngineState engine = new_engine_state();
  // Same owner id: the call returns normally, so the helper yields "<no error>".
  EXPECT_EQ(stale_message([&] { require_same_owner(engine, engine.owner_id); }), "<no error>");
  EXPECT_EQ(stale_message([&] { require_same_owner(engine, engine.owner_id + 1); }),
            "handle belongs to another native engine");
}

}  // namespace
}  // namespace velmora
