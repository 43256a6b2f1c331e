// The hygiene stream over hand-made packages and states: what compiled
// packages and states built through the API never hold (missing rows, a hole
// path without "/value", ids out of range).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/hygiene_stream.h"
#include "occurrence_store/operation_keys.h"
#include "template_package_v2/package_interning.h"

namespace velmora {
namespace {

// One scope row for make_package: the AST path it covers and the names bound locally in it. Its
// position in the list becomes its scope_id.
struct Scope {
  std::string_view path;
  std::vector<std::string_view> bindings;
};

// A package with these scopes (the first one the module's) and one hole
// record per locator path; `record_rows` and `locator_rows` cut the tables short.
std::shared_ptr<const TemplatePackage> make_package(const std::vector<Scope>& scopes,
                                                    const std::vector<std::string_view>& hole_paths,
                                                    std::size_t record_rows = SIZE_MAX,
                                                    std::size_t locator_rows = SIZE_MAX) {
  auto package = std::make_shared<TemplatePackage>();
  // Scope ids follow list order, so the first scope, the module's, is always id 0.
  for (std::size_t s = 0; s < scopes.size(); ++s) {
    ScopeRow row;
    row.scope_id = s;
    row.ast_path = intern_ast_path(*package, scopes[s].path);
    row.local_bindings = intern_binding_set(*package, scopes[s].bindings);
    package->scopes.push_back(row);
  }
  // Locator and record rows share the index r, and record r points at locator r. For example,
  // make_package(scopes, {"body[0]/value"}, 0) writes one locator row and no record row.
  for (std::size_t r = 0; r < hole_paths.size(); ++r) {
    if (r < locator_rows) {
      PackageLocatorRow locator;
      locator.locator_id = r;
      locator.ast_path = intern_ast_path(*package, hole_paths[r]);
      package->locators.push_back(locator);
    }
    if (r < record_rows) {
      PackageRecordRow record;
      record.template_record_id = record.locator_id = r;
      record.inventory_kind = intern_string(*package, "hole.block");
      package->records.push_back(record);
    }
  }
  return package;
}

// The template's native records are built apart from the package's record table. This lets a test
// give one hole.block record to a template whose package has no record or locator row for it. The
// returned index serves as the template id.
std::uint64_t add_template(EngineState& engine, std::shared_ptr<const TemplatePackage> package,
                           std::size_t hole_records) {
  NativeTemplate stored;
  stored.records.resize(hole_records);
  for (TemplateRecord& record : stored.records) record.inventory_kind = "hole.block";
  stored.package_v2 = std::move(package);
  engine.templates.push_back(std::move(stored));
  return engine.templates.size() - 1;
}

// Target at occurrence 0, source at occurrence 1, one block splice into record `hole`.
AssemblyState splice_state(const EngineState& engine, std::uint64_t target, std::uint64_t source,
                           std::uint64_t hole = 0) {
  AssemblyState state;
  // Both occurrences sit at the empty build path. Only the source names a parent, occurrence 0,
  // the target.
  const std::uint64_t node = intern_build_path(state.by_build_path, std::vector<std::string>{});
  append_occurrence_row(state, target, node, std::nullopt, engine.templates[target].records);
  append_occurrence_row(state, source, node, 0, engine.templates[source].records);
  // The edge's target end is occurrence 0 at record `hole`, and its source is occurrence 1.
  // IdsOutOfRange later rewrites this source_occurrence.
  append_edge_row(state, {0, hole}, 1, std::string(operation_key::kSpliceBodyAtMarker), 0);
  return state;
}

// Runs the stream only for the error it may throw. The two handled error types become prefixed
// text, and any other exception reaches the test.
std::string message_of(const EngineState& engine, const AssemblyState& state) {
  try {
    build_hygiene_stream(engine, state, 0);
  } catch (const SchemaError& error) {
    return "schema: " + error.message();
  } catch (const StaleHandleError& error) {
    return "stale: " + error.message();
  }
  return "no error";
}

TEST(HygieneStream, TargetHoleWithoutRecordOrLocatorRow) {
  EngineState engine;
  const std::uint64_t source = add_template(engine, make_package({{"", {"x"}}}, {}), 0);
  // Has a locator for hole 0 but no record row, while the native template still holds one hole
  // record.
  const std::uint64_t without_record = add_template(engine, make_package({{"", {"x"}}}, {"body[0]/value"}, 0), 1);
  // The reverse: it has a record row but no locator row.
  const std::uint64_t without_locator = add_template(engine, make_package({{"", {"x"}}}, {"body[0]/value"}, 1, 0), 1);
  EXPECT_EQ(message_of(engine, splice_state(engine, without_record, source)),
            "schema: target record locator is missing");
  EXPECT_EQ(message_of(engine, splice_state(engine, without_locator, source)),
            "schema: target record locator is missing");
  // Only looked up when both ends carry a package.
  const std::uint64_t bare_source = add_template(engine, nullptr, 0);
  // The source has no package, so the target's missing record row goes unseen.
  EXPECT_EQ(message_of(engine, splice_state(engine, without_record, bare_source)), "no error");
}

TEST(HygieneStream, HolePathWithoutValueIsItsOwnStatement) {
  EngineState engine;
  const std::uint64_t source = add_template(engine, make_package({{"", {"a", "x"}}}, {}), 0);
  // body[1] is the function itself: a path cut at its last "/" would land in the module scope.
  const std::uint64_t target = add_template(
      engine, make_package({{"", {"a"}}, {"body[1]", {"x"}}}, {"body[1]", "body[1]/value", "body[2]/value"}), 3);
  // These are expected per hole index. "body[1]" and "body[1]/value" both resolve to scope 1,
  // which binds x. "body[2]/value" matches no scope row and falls back to module scope 0, which
  // binds a. The source binds both names, so exactly one collides each time.
  const std::vector<std::pair<std::uint64_t, std::string_view>> expected = {{1, "x"}, {1, "x"}, {0, "a"}};
  for (std::uint64_t hole = 0; hole < expected.size(); ++hole) {
    const HygieneStream stream = build_hygiene_stream(engine, splice_state(engine, target, source, hole), 0);
    ASSERT_EQ(stream.entries.size(), 2u) << hole;
    const HygieneEntry& entry = stream.entries[0];
    EXPECT_EQ(entry.target_scope_id, expected[hole].first) << hole;
    EXPECT_EQ(std::get<EdgeCollision>(entry.captures).colliding_names,
              std::vector<std::string_view>{expected[hole].second})
        << hole;
    // A single splice edge gives one boundary marker, whichever hole it fills.
    EXPECT_EQ(stream.boundary_marker_count, 1u);
  }
}

// With no scope rows, no names are bound and no collision entry appears. Only the gate entry is
// left.
TEST(HygieneStream, PackagesWithoutScopeRowsBindNothing) {
  EngineState engine;
  const std::uint64_t source = add_template(engine, make_package({}, {}), 0);
  const std::uint64_t target = add_template(engine, make_package({}, {"body[0]/value"}), 1);
  const HygieneStream stream = build_hygiene_stream(engine, splice_state(engine, target, source), 0);
  ASSERT_EQ(stream.entries.size(), 1u);
  EXPECT_EQ(stream.entries[0].operation_key, operation_key::kGateNoUnresolved);
  // The one capable record is the target's single hole.block record. The source has none.
  EXPECT_EQ(std::get<HygieneGate>(stream.entries[0].captures).unresolved_capable_record_count, 1u);
}

TEST(HygieneStream, IdsOutOfRange) {
  EngineState engine;
  const std::uint64_t target = add_template(engine, make_package({{"", {}}}, {"body[0]/value"}), 1);
  // One template serves as both target and source, so the only bad ids are the ones the test
  // writes in below.
  AssemblyState state = splice_state(engine, target, target);
  // Only occurrences 0 and 1 exist.
  state.edges[0].source_occurrence = 2;
  EXPECT_EQ(message_of(engine, state), "stale: unknown native occurrence handle");
  state.edges[0].source_occurrence = 1;
  // There is only one template, id 0.
  state.occurrences[1].template_id = 7;
  EXPECT_EQ(message_of(engine, state), "stale: unknown native template handle");
  // The state still carries template id 7, yet the closed-engine error is the one reported. So the
  // engine check comes before the id checks.
  engine.closed = true;
  EXPECT_EQ(message_of(engine, state), "stale: engine handle is already closed");
}

// Accepted kinds show a "hole." prefix, a ".demand" suffix and an exact "external.bind". Rejected
// kinds show that matching is case-sensitive, trims no spaces, and requires the suffix to end the
// string.
TEST(HygieneStream, CapableKinds) {
  for (std::string_view kind : {"hole.block", "hole.", "identifier.demand", ".demand", "external.bind"}) {
    EXPECT_TRUE(is_capable_inventory_kind(kind)) << kind;
  }
  for (std::string_view kind : {"", "hole", "Hole.block", "identifier.demands", "external.bind ", "production.block"}) {
    EXPECT_FALSE(is_capable_inventory_kind(kind)) << kind;
  }
}

}  // namespace
}  // namespace velmora
