// Rows, the six indexes, record states, the open-record walk and taking a
// transaction back, on hand-made templates.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_transaction.h"
#include "occurrence_store/open_records.h"
#include "occurrence_store/record_state_walk.h"
#include "occurrence_store/tests/hand_made_templates.h"

namespace velmora {
namespace {

using test::add_template;
using test::record;

// Interns the path before appending, so occurrences placed with equal paths share one trie node;
// append_occurrence_row then files each of the template's records under the state's indexes.
std::uint64_t place(EngineState& engine, AssemblyState& state, std::uint64_t template_id,
                    const std::vector<std::string>& path, std::optional<std::uint64_t> parent = std::nullopt) {
  const std::uint64_t node = intern_build_path(state.by_build_path, path);
  return append_occurrence_row(state, template_id, node, parent, engine.templates[template_id].records);
}

// Writes each ref as (occurrence,record) in list order, so an expected text checks the order of a
// list as well as its members.
std::string refs(const RecordList& list) {
  std::string out;
  for (RecordRef ref : list.refs) out += "(" + std::to_string(ref.occurrence) + "," + std::to_string(ref.record) + ")";
  return out;
}

// Ends every part with a semicolon, so the empty path prints as [] and a path of one empty segment
// prints as [;], and the two cannot be confused.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out = "[";
  for (std::string_view part : parts) out += std::string(part) + ";";
  return out + "]";
}

// Writes one line per index, with keys in the index's own iteration order; key_text renders the
// key type of that index.
template <class Index, class KeyText>
void dump_index(std::ostringstream& out, const char* name, const Index& index, KeyText key_text) {
  out << name << ":";
  for (const auto& [key, list] : index) out << " " << key_text(key) << "=" << refs(list);
  out << "\n";
}

// Everything a state holds but the search aid.
std::string dump(const AssemblyState& state) {
  std::ostringstream out;
  // Occurrence lines give the parent (or - for a root), the build path, the template and the live
  // flag, in row order.
  for (const OccurrenceRow& o : state.occurrences) {
    out << "occurrence " << (o.parent_occurrence ? std::to_string(*o.parent_occurrence) : "-") << " "
        << joined(build_path_segments(state.by_build_path, o.build_path)) << " " << o.template_id << " " << o.live
        << "\n";
  }
  for (const EdgeRow& e : state.edges) {
    out << "edge " << e.operation_key << " " << e.target.occurrence << "," << e.target.record << " "
        << e.source_occurrence << " " << e.order << "\n";
  }
  for (const OverlayRow& v : state.overlays) {
    out << "overlay " << v.kind << " " << v.source_label << " " << v.target.occurrence << "," << v.target.record
        << "\n";
  }
  out << "paths:";
  // Only the first callback prints; the second is given a no-op. A node with no records still
  // prints, with nothing after its =, and the node count that follows includes every interned
  // node, so a rollback test sees paths that a transaction interned.
  walk_build_paths(
      state.by_build_path,
      [&](std::uint64_t node) {
        out << " " << joined(build_path_segments(state.by_build_path, node)) << "="
            << refs(state.by_build_path.nodes[node].records);
      },
      [](std::uint64_t) {});
  out << " nodes=" << state.by_build_path.nodes.size() << "\n";
  // Quotes text keys so that an empty key shows as '' rather than vanishing from the line.
  const auto text = [](const std::string& key) { return "'" + key + "'"; };
  dump_index(out, "surface", state.by_surface, text);
  dump_index(out, "name", state.by_resource_name, text);
  dump_index(out, "kind", state.by_inventory_kind, text);
  dump_index(out, "owner", state.by_owner, [](const std::vector<std::string>& key) {
    return joined(std::vector<std::string_view>(key.begin(), key.end()));
  });
  dump_index(out, "name_kind", state.by_name_and_kind,
             [](const std::pair<std::string, std::string>& key) { return key.first + "/" + key.second; });
  // The satisfied set, the per-occurrence identifier bindings and the label index are dumped as
  // well as the rows, so comparing two dumps also compares these sets.
  out << "satisfied:";
  for (RecordRef ref : state.satisfied_records) out << " " << ref.occurrence << "," << ref.record;
  out << "\nbindings:";
  for (const auto& [occurrence, names] : state.identifier_overlays) {
    for (const auto& [name, overlay] : names) out << " " << occurrence << ":" << name << "=" << overlay;
  }
  out << "\nlabels:";
  for (const LabelBinding& binding : state.identifier_labels) {
    out << " " << binding.label << "@" << binding.occurrence << ":" << binding.source_name;
  }
  return out.str();
}

// Collects refs in the order for_each_open_record yields them, so tests compare that order and not
// only the set.
std::vector<RecordRef> open_records(const AssemblyState& state, const RecordList& list) {
  std::vector<RecordRef> found;
  for_each_open_record(state, list, [&](RecordRef ref) { found.push_back(ref); });
  return found;
}

// Five occurrences of a four-record template and one of a template with none, placed out of path
// order. Each key's list holds refs ascending by occurrence, then record. The expected text also
// shows which fields make keys: an empty surface ('') and an empty owner ([]) are filed, the empty
// name of record 1 and the empty kind of record 2 are not, and name_kind holds only records 0 and
// 3, the two with both.
TEST(AssemblyIndexes, FileEveryRecordUnderItsKeysInKeyOrder) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {
      record("hole.expr", "ab", "", {"Outer", "f"}),
      record("hole.block", "", "s", {}),
      record("", "b", "s2", {"Outer"}),
      record("hole.expr", "a", "s", {"B"}),
  });
  const std::uint64_t empty = add_template(engine, {});
  AssemblyState state;
  place(engine, state, t, {"a", "b"});
  place(engine, state, t, {});
  place(engine, state, empty, {"z"});  // no records: its path is no key
  place(engine, state, t, {"a", "b"});
  place(engine, state, t, {"b"});
  place(engine, state, t, {"a"});

  // Text keys sort bytewise: 'a' < 'ab' < 'b'. The nodes [], [a], [a,b], [b] and [z] give nodes=5,
  // and [a,b] holds the records of occurrences 0 and 3.
  const std::string expected =
      "paths: []=(1,0)(1,1)(1,2)(1,3) [a;]=(5,0)(5,1)(5,2)(5,3) "
      "[a;b;]=(0,0)(0,1)(0,2)(0,3)(3,0)(3,1)(3,2)(3,3) [b;]=(4,0)(4,1)(4,2)(4,3) [z;]= nodes=5\n"
      "surface: ''=(0,0)(1,0)(3,0)(4,0)(5,0) 's'=(0,1)(0,3)(1,1)(1,3)(3,1)(3,3)(4,1)(4,3)(5,1)(5,3) "
      "'s2'=(0,2)(1,2)(3,2)(4,2)(5,2)\n"
      "name: 'a'=(0,3)(1,3)(3,3)(4,3)(5,3) 'ab'=(0,0)(1,0)(3,0)(4,0)(5,0) 'b'=(0,2)(1,2)(3,2)(4,2)(5,2)\n"
      "kind: 'hole.block'=(0,1)(1,1)(3,1)(4,1)(5,1) "
      "'hole.expr'=(0,0)(0,3)(1,0)(1,3)(3,0)(3,3)(4,0)(4,3)(5,0)(5,3)\n"
      "owner: []=(0,1)(1,1)(3,1)(4,1)(5,1) [B;]=(0,3)(1,3)(3,3)(4,3)(5,3) "
      "[Outer;]=(0,2)(1,2)(3,2)(4,2)(5,2) [Outer;f;]=(0,0)(1,0)(3,0)(4,0)(5,0)\n"
      "name_kind: a/hole.expr=(0,3)(1,3)(3,3)(4,3)(5,3) ab/hole.expr=(0,0)(1,0)(3,0)(4,0)(5,0)\n";
  const std::string all = dump(state);
  // Searched as a substring because the dump begins with the occurrence lines, which this text
  // leaves out.
  EXPECT_NE(all.find(expected), std::string::npos) << all;
  EXPECT_EQ(state.occurrences[3].build_path, state.occurrences[0].build_path);  // equal paths share a node
}

TEST(AssemblyIndexes, TextKeysCompareAsUnsignedBytes) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {record("k", "\xc3\xa9"), record("k", "z"), record("k", "Z")});
  AssemblyState state;
  place(engine, state, t, {});
  std::vector<std::string> keys;
  for (const auto& [key, list] : state.by_resource_name) keys.push_back(key);
  // 'Z' (0x5a), 'z' (0x7a) and a name whose first byte is 0xc3 sort in this order only when chars
  // compare as unsigned; a signed comparison would put the 0xc3 name first.
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "z", "\xc3\xa9"}));
}

TEST(AssemblyRecords, ChecksAndStates) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {record("hole.expr", "a")});
  AssemblyState state;
  place(engine, state, t, {});
  const auto stale = [&](RecordRef ref) {
    try {
      check_record_ref(engine, state, ref);
      return std::string("ok");
    } catch (const StaleHandleError& error) {
      return error.message();
    }
  };
  EXPECT_EQ(stale({0, 0}), "ok");
  EXPECT_EQ(stale({0, 1}), "unknown native template record");
  EXPECT_EQ(stale({1, 0}), "unknown native occurrence handle");
  // A row naming template 7, which the engine lacks, so for occurrence 1 it is now the template
  // check that fails.
  state.occurrences.push_back(OccurrenceRow{std::nullopt, 0, 7, true});
  EXPECT_EQ(stale({1, 0}), "unknown native template handle");
  engine.closed = true;
  EXPECT_EQ(stale({2, 0}), "unknown native occurrence handle");  // the occurrence is checked first
  EXPECT_EQ(stale({0, 0}), "engine handle is already closed");

  // Record states answer from the flags and sets, whatever the record index.
  EXPECT_EQ(record_state(state, {0, 5}), "live");
  // Marking returns true only when the ref was not yet in the satisfied set; a repeat changes
  // nothing, as the size check shows.
  EXPECT_TRUE(mark_record_satisfied(state, {0, 5}));
  EXPECT_FALSE(mark_record_satisfied(state, {0, 5}));
  EXPECT_EQ(state.satisfied_records.size(), 1u);
  EXPECT_EQ(record_state(state, {0, 5}), "satisfied");
  EXPECT_FALSE(record_is_open(state, {0, 5}));
  // The dead set overrides an otherwise live record, and an occurrence that is not live makes its
  // record dead without any set entry.
  state.dead_records.insert({0, 0});
  EXPECT_EQ(record_state(state, {0, 0}), "dead");
  state.occurrences[1].live = false;
  EXPECT_EQ(record_state(state, {1, 0}), "dead");
  // An occurrence past the rows throws, unlike a record index past the template's records.
  EXPECT_THROW(record_state(state, {2, 0}), StaleHandleError);
}

// Each of 40 rounds adds ten occurrences and twelve random marks, repeats allowed, then walks the
// same hole.expr list again; the result must be that list in its order minus the satisfied set, so
// whatever earlier walks kept has to follow the grown state.
TEST(OpenRecordWalk, AgreesWithTheSatisfiedSetAsItGrows) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {record("hole.expr", "a"), record("hole.expr", "b")});
  AssemblyState state;
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 10; ++i) place(engine, state, t, {});
    for (int i = 0; i < 12; ++i) {
      // Both records of t are hole.expr, so every mark lands on a record of the walked list.
      mark_record_satisfied(state, {random() % state.occurrences.size(), random() % 2});
    }
    const RecordList& list = state.by_inventory_kind.at("hole.expr");
    std::vector<RecordRef> expected;
    for (RecordRef ref : list.refs) {
      if (!state.satisfied_records.contains(ref)) expected.push_back(ref);
    }
    ASSERT_EQ(open_records(state, list), expected) << "round " << round;
  }
}

TEST(RecordStateWalk, AgreesWithRecordStateInAnyOrder) {
  AssemblyState state;
  // Occurrences 3, 10, 17 and 24 (o % 7 == 3) are not live; the random sets below hit records 0 to
  // 4.
  for (int o = 0; o < 30; ++o) state.occurrences.push_back(OccurrenceRow{std::nullopt, 0, 0, o % 7 != 3});
  std::mt19937 random(11);
  for (int i = 0; i < 60; ++i) state.satisfied_records.insert({random() % 30, random() % 5});
  for (int i = 0; i < 10; ++i) state.dead_records.insert({random() % 30, random() % 5});
  // Ascending walks over every record, with runs of repeats and jumps back and ahead.
  std::vector<RecordRef> asked;
  for (std::uint64_t o = 0; o < 30; ++o) {
    for (std::uint64_t r = 0; r < 5; ++r) asked.push_back({o, r});
  }
  for (int i = 0; i < 600; ++i) {
    const RecordRef last = asked.back();
    // Case 0 repeats the last query, case 1 steps to the next record, cases 2 and 3 jump anywhere,
    // including record 5, past every set entry.
    switch (random() % 4) {
      case 0: asked.push_back(last); break;
      case 1: asked.push_back({last.occurrence, last.record + 1}); break;
      default: asked.push_back({random() % 30, random() % 6}); break;
    }
  }
  RecordStateWalk walk(state);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    ASSERT_EQ(walk.state(asked[i]), record_state(state, asked[i])) << "query " << i;
  }
  // Occurrence 30 is one past the rows, and the walk throws just as record_state does.
  EXPECT_THROW(walk.state({30, 0}), StaleHandleError);
}

// Before the transaction {0,0} is satisfied, so of the two hole.expr records only {1,0} is open.
TEST(AssemblyTransaction, TakesBackEveryChangeUnlessCommitted) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {record("hole.expr", "x", "s", {"C"}), record("identifier.demand", "y")});
  AssemblyState state;
  place(engine, state, t, {"root"});
  place(engine, state, t, {"root", "a"}, 0);
  mark_record_satisfied(state, {0, 0});
  append_overlay_row(state, "identifier", "bound_y", {1, 1}, "y");
  append_edge_row(state, {0, 0}, 1, "velmora.operation.replace_expression", 3);
  const std::string before = dump(state);
  const RecordList& holes = state.by_inventory_kind.at("hole.expr");
  ASSERT_EQ(open_records(state, holes), (std::vector<RecordRef>{{1, 0}}));

  {
    AssemblyTransaction transaction(state, engine.templates);
    // {root,a} reuses the node interned for occurrence 1; {root,b,c} makes new nodes, which the
    // rollback has to drop for the node count to match.
    const std::uint64_t shared = transaction.intern_build_path(std::vector<std::string>{"root", "a"});
    const std::uint64_t fresh = transaction.intern_build_path(std::vector<std::string>{"root", "b", "c"});
    // New occurrences take the next row indices, 2 and 3.
    EXPECT_EQ(transaction.append_occurrence(t, shared, 1), 2u);
    EXPECT_EQ(transaction.append_occurrence(t, fresh, 0), 3u);
    transaction.append_edge({1, 0}, 2, "k", -1);
    transaction.append_overlay("identifier", "again", {1, 1}, "y");  // replaces a binding
    transaction.append_overlay("identifier", "new", {3, 1}, "y");    // a new one
    // An external overlay adds a row but no identifier binding.
    transaction.append_overlay("external", "e", {3, 1}, "y");
    transaction.mark_satisfied({1, 0});
    transaction.mark_satisfied({0, 0});  // already satisfied: stays so
    transaction.mark_satisfied({3, 0});
    // A walk now records the closed run that the rollback must forget.
    EXPECT_EQ(open_records(state, state.by_inventory_kind.at("hole.expr")), (std::vector<RecordRef>{{2, 0}}));
    EXPECT_NE(dump(state), before);
  }
  // The dump matches exactly: rows, path nodes, indexes, satisfied marks, the replaced binding of
  // y in occurrence 1 and the labels all return to their earlier form.
  EXPECT_EQ(dump(state), before);
  // {1,0} is open again, so the run that the walk inside the transaction recorded as closed was
  // forgotten.
  EXPECT_EQ(open_records(state, state.by_inventory_kind.at("hole.expr")), (std::vector<RecordRef>{{1, 0}}));

  {
    AssemblyTransaction transaction(state, engine.templates);
    transaction.append_occurrence(t, 0, std::nullopt);
    transaction.commit();
  }
  EXPECT_EQ(state.occurrences.size(), 3u);
  // The occurrence kept by the committed transaction is row 2, and its hole is open next to {1,0}.
  EXPECT_EQ(open_records(state, state.by_inventory_kind.at("hole.expr")), (std::vector<RecordRef>{{1, 0}, {2, 0}}));
}

}  // namespace
}  // namespace velmora
