// The demand-candidate search against a plain scan of every record of the
// requested kinds (the search as the candidate order defines it, with the
// bindings gathered afresh from the overlay rows), on random states with
// identifier overlays, renames that chain, request bindings, several
// occurrences of a template, path selectors and transactions taken back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "binding/errors.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/assembly_transaction.h"
#include "occurrence_store/candidate_search.h"
#include "occurrence_store/path_selector.h"
#include "occurrence_store/tests/hand_made_templates.h"
#include "pyparse/interrupt_check.h"

namespace velmora {
namespace {

using test::add_template;
using test::record;

// Looks the name up once in the occurrence's bindings and returns it unchanged when unbound; a
// bound target is never looked up again, so renames a->b and b->c in one occurrence do not
// compound to a->c.
std::string bound(const IdentifierBindings& bindings, std::uint64_t occurrence, const std::string& name) {
  if (auto names = bindings.find(occurrence); names != bindings.end()) {
    if (auto found = names->second.find(name); found != names->second.end()) return found->second;
  }
  return name;
}

// Every record of the kinds (or of the name, when nothing is bound at all),
// each considered once, then the filters in their order.
std::vector<RecordRef> scan_demand_candidates(const EngineState& engine, const AssemblyState& state,
                                              const CandidateRequest& request) {
  // Overlay rows are read in row order, so a later identifier overlay on the same occurrence and
  // source name replaces an earlier one; only the exact kind text identifier binds anything.
  IdentifierBindings merged;
  for (const OverlayRow& overlay : state.overlays) {
    if (overlay.kind != "identifier") continue;
    const TemplateRecord& target = resolve_record_ref(engine, state, overlay.target);
    // The scan rejects a binding whose target record has no name with SchemaError, and the search
    // must fail with the same message.
    if (target.resource_name.empty()) throw SchemaError("identifier overlay target record is missing a resource name");
    merged[overlay.target.occurrence][target.resource_name] = overlay.source_label;
  }
  // Request bindings are merged last and win over overlay bindings for the same occurrence and
  // name; a binding for an occurrence with no row is kept but never meets a record.
  for (const auto& [occurrence, names] : request.identifier_bindings) {
    for (const auto& [source, target] : names) merged[occurrence][source] = target;
  }
  const std::set<std::string> kinds(request.target_inventory_kinds.begin(), request.target_inventory_kinds.end());

  std::vector<RecordRef> raw;
  const auto append = [&](const auto& index, const std::string& key) {
    if (auto found = index.find(key); found != index.end()) {
      raw.insert(raw.end(), found->second.refs.begin(), found->second.refs.end());
    }
  };
  // With no name, or with any binding in play, a record may answer to a name other than its own,
  // so every record of the requested kinds is read; otherwise the name's own index list holds
  // every possible match.
  if (!request.name || !merged.empty()) {
    for (const std::string& kind : request.target_inventory_kinds) append(state.by_inventory_kind, kind);
  } else {
    append(state.by_resource_name, *request.name);
  }

  std::set<RecordRef> seen;
  std::vector<RecordRef> kept;
  for (RecordRef ref : raw) {
    // Requested kinds may repeat, so one list can be appended twice; each ref counts once, at its
    // first place.
    if (!seen.insert(ref).second) continue;
    if (!record_is_open(state, ref)) continue;
    const TemplateRecord& r = resolve_record_ref(engine, state, ref);
    // Needed on the name path too, whose list holds records of every kind.
    if (!kinds.contains(r.inventory_kind)) continue;
    // The name is compared after binding, so a renamed record answers to its new name only.
    if (request.name && bound(merged, ref.occurrence, r.resource_name) != *request.name) continue;
    if (request.build_match &&
        !match_path_selector(*request.build_match,
                             build_path_segments(state.by_build_path, state.occurrences[ref.occurrence].build_path))) {
      continue;
    }
    // Owner segments are bound one by one in the record's occurrence before the selector sees
    // them.
    if (request.owner_match) {
      std::vector<std::string> owner;
      for (const std::string& segment : r.code_owner) owner.push_back(bound(merged, ref.occurrence, segment));
      if (!match_path_selector(*request.owner_match, std::vector<std::string_view>(owner.begin(), owner.end()))) {
        continue;
      }
    }
    kept.push_back(ref);
  }
  return kept;
}

// The candidates, or the error, as one text.
template <class Search>
std::string outcome(Search search) {
  try {
    std::string out;
    for (RecordRef ref : search()) out += "(" + std::to_string(ref.occurrence) + "," + std::to_string(ref.record) + ")";
    return out;
  } catch (const SchemaError& error) {
    return "SchemaError: " + error.message();
  } catch (const StaleHandleError& error) {
    return "StaleHandleError: " + error.message();
  }
}

// Prints a request for the failure message of a mismatch.
std::string describe(const CandidateRequest& request) {
  const auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += "'" + item + "' ";
    return out + "]";
  };
  std::string out = "name=" + (request.name ? "'" + *request.name + "'" : std::string("-"));
  out += " kinds=" + list(request.target_inventory_kinds);
  if (request.build_match) out += " build=" + list(*request.build_match);
  if (request.owner_match) out += " owner=" + list(*request.owner_match);
  for (const auto& [occurrence, names] : request.identifier_bindings) {
    for (const auto& [source, target] : names) {
      out += fmt::format(" bind {}:'{}'->'{}'", occurrence, source, target);
    }
  }
  return out;
}

// The label index as it should be: every binding of identifier_overlays under its overlay's label.
std::string labels_from_bindings(const AssemblyState& state) {
  // A set of label, occurrence and name, so the expected text is sorted in that order with one
  // entry per current binding; comparing it with labels() checks both the contents and the order
  // of identifier_labels.
  std::set<std::tuple<std::string, std::uint64_t, std::string>> expected;
  for (const auto& [occurrence, names] : state.identifier_overlays) {
    for (const auto& [name, overlay] : names) expected.emplace(state.overlays[overlay].source_label, occurrence, name);
  }
  std::string out;
  for (const auto& [label, occurrence, name] : expected) out += fmt::format("{}@{}:{} ", label, occurrence, name);
  return out;
}

std::string labels(const AssemblyState& state) {
  std::string out;
  for (const LabelBinding& b : state.identifier_labels) {
    out += fmt::format("{}@{}:{} ", b.label, b.occurrence, b.source_name);
  }
  return out;
}

class RandomStates {
 public:
  explicit RandomStates(unsigned seed) : random_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[random_() % items.size()];
  }
  bool chance(unsigned percent) { return random_() % 100 < percent; }
  std::size_t below(std::size_t n) { return random_() % n; }

  // Empty texts among kinds and names, and labels that reuse the names a to d, let renames land on
  // names that other records already carry.
  const std::vector<std::string> kinds{"hole.block", "hole.expr", "identifier.demand", "external.bind",
                                       "hole.params", ""};
  const std::vector<std::string> names{"a", "b", "c", "d", ""};
  const std::vector<std::string> labels{"a", "b", "c", "d", "e"};
  // Paths share prefixes, so occurrences share trie nodes.
  const std::vector<std::vector<std::string>> paths{{}, {"r"}, {"r", "c"}, {"q"}, {"r", "c", "d"}};
  // Selector parts mix segments used in paths and owners with texts that no path or owner holds,
  // among them an empty segment and one with a slash.
  const std::vector<std::string> selector_parts{"*", "+", "?", ".", "r", "c", "q", "a", "b", "C", "", "x/y"};

  void add_templates(EngineState& engine) {
    for (int t = 0; t < 4; ++t) {
      std::vector<TemplateRecord> records;
      // Each template gets 1 to 7 records, each with 0 to 2 owner segments from a, b and C.
      const std::size_t count = 1 + below(7);
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> owner;
        for (std::size_t k = below(3); k > 0; --k) owner.push_back(pick(std::vector<std::string>{"a", "b", "C"}));
        records.push_back(record(pick(kinds), pick(names), "s", std::move(owner)));
      }
      add_template(engine, std::move(records));
    }
  }

  // A record of the state with a resource name, if it finds one.
  std::optional<RecordRef> named_record(const EngineState& engine, const AssemblyState& state) {
    // Up to 20 random tries; when all of them land on unnamed records, no overlay is added this
    // step.
    for (int tries = 0; tries < 20; ++tries) {
      const std::uint64_t occurrence = below(state.occurrences.size());
      const auto& records = engine.templates[state.occurrences[occurrence].template_id].records;
      const std::uint64_t r = below(records.size());
      if (!records[r].resource_name.empty()) return RecordRef{occurrence, r};
    }
    return std::nullopt;
  }

  // Appends occurrences, overlays and satisfied marks, through `transaction`.
  void grow(const EngineState& engine, AssemblyState& state, AssemblyTransaction& transaction, int steps) {
    for (int step = 0; step < steps; ++step) {
      const unsigned what = below(10);
      // About 30% of steps add an occurrence (every step until one exists), 40% try an overlay and
      // 30% mark a record satisfied; the last two branches need at least one occurrence.
      if (state.occurrences.empty() || what < 3) {
        const std::uint64_t node = transaction.intern_build_path(pick(paths));
        std::optional<std::uint64_t> parent;
        // A parent is always an earlier row.
        if (!state.occurrences.empty()) parent = below(state.occurrences.size());
        transaction.append_occurrence(below(engine.templates.size()), node, parent);
      } else if (what < 7) {
        if (auto target = named_record(engine, state)) {
          const TemplateRecord& r = resolve_record_ref(engine, state, *target);
          // Mostly identifier overlays; now and then another kind, which binds nothing.
          const std::string kind = chance(85) ? "identifier" : pick(std::vector<std::string>{"external", "Identifier"});
          transaction.append_overlay(kind, pick(labels), *target, r.resource_name);
        }
      } else {
        const std::uint64_t occurrence = below(state.occurrences.size());
        const auto& records = engine.templates[state.occurrences[occurrence].template_id].records;
        // A mark may repeat and may fall on a record of any kind.
        transaction.mark_satisfied({occurrence, below(records.size())});
      }
    }
  }

  std::optional<PathSelector> selector() {
    // Most requests have no selector; the rest have 0 to 3 parts, so an empty selector occurs too.
    if (chance(70)) return std::nullopt;
    PathSelector parts;
    for (std::size_t k = below(4); k > 0; --k) parts.push_back(pick(selector_parts));
    return parts;
  }

  CandidateRequest request(const AssemblyState& state) {
    CandidateRequest request;
    // 15% of requests have no name; of the rest, 10% ask for the empty name.
    if (!chance(15)) request.name = chance(10) ? std::string() : pick(labels);
    for (std::size_t k = 1 + below(4); k > 0; --k) request.target_inventory_kinds.push_back(pick(kinds));
    // With no kinds at all the scan keeps nothing, unless building the bindings fails first.
    if (chance(5)) request.target_inventory_kinds.clear();
    request.build_match = selector();
    request.owner_match = selector();
    if (chance(25)) {
      for (std::size_t k = 1 + below(3); k > 0; --k) {
        // The occurrence is at most one past the last row, or the largest u64, so some bindings
        // name occurrences with no row.
        const std::uint64_t occurrence = chance(90) ? below(state.occurrences.size() + 1) : ~std::uint64_t{0};
        request.identifier_bindings[occurrence][pick(names)] = pick(labels);
      }
    }
    return request;
  }

 private:
  std::mt19937 random_;
};

// Draws `count` requests and compares the search's outcome text with the scan's, naming the
// request on a mismatch.
void expect_same_search(const EngineState& engine, const AssemblyState& state, RandomStates& random, int count,
                        const std::string& where) {
  for (int i = 0; i < count; ++i) {
    const CandidateRequest request = random.request(state);
    const std::string expected = outcome([&] { return scan_demand_candidates(engine, state, request); });
    ASSERT_EQ(outcome([&] { return find_demand_candidates(engine, state, request); }), expected)
        << where << ", request " << i << ": " << describe(request);
  }
}

// For each seed: a committed random state, then more growth inside a transaction that is dropped;
// the label index and the searches are checked at each stage, so the search must see uncommitted
// rows and forget them once taken back.
TEST(CandidateSearch, AgreesWithAScanOfEveryRecordOnRandomStates) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    RandomStates random(seed);
    EngineState engine;
    random.add_templates(engine);
    AssemblyState state;
    {
      AssemblyTransaction transaction(state, engine.templates);
      random.grow(engine, state, transaction, 1 + static_cast<int>(random.below(40)));
      transaction.commit();
    }
    const std::string where = "seed " + std::to_string(seed);
    ASSERT_EQ(labels(state), labels_from_bindings(state)) << where;
    expect_same_search(engine, state, random, 40, where);

    // Changes seen inside a transaction, then taken back.
    const std::string labels_before = labels(state);
    const std::size_t overlays_before = state.overlays.size();
    {
      AssemblyTransaction transaction(state, engine.templates);
      random.grow(engine, state, transaction, 1 + static_cast<int>(random.below(20)));
      ASSERT_EQ(labels(state), labels_from_bindings(state)) << where << ", in a transaction";
      expect_same_search(engine, state, random, 20, where + ", in a transaction");
    }
    // Taking back restores the overlay row count and the label index exactly.
    ASSERT_EQ(state.overlays.size(), overlays_before);
    ASSERT_EQ(labels(state), labels_before) << where << ", taken back";
    expect_same_search(engine, state, random, 20, where + ", taken back");
  }
}

TEST(CandidateSearch, RenamesThatChainAndRequestBindingsOverOverlays) {
  EngineState engine;
  const std::uint64_t t = add_template(engine, {record("identifier.demand", "a"), record("identifier.demand", "b"),
                                                record("hole.expr", "a"), record("hole.block", "b"),
                                                record("hole.expr", "", "s", {"a"})});
  AssemblyState state;
  for (int i = 0; i < 2; ++i) append_occurrence_row(state, t, 0, std::nullopt, engine.templates[t].records);
  append_overlay_row(state, "identifier", "b", {0, 0}, "a");  // in occurrence 0: a -> b
  append_overlay_row(state, "identifier", "c", {0, 1}, "b");  // and b -> c
  const auto found = [&](std::optional<std::string> name, IdentifierBindings bindings = {}) {
    CandidateRequest request;
    request.name = std::move(name);
    request.target_inventory_kinds = {"hole.block", "hole.expr", "identifier.demand"};
    request.identifier_bindings = std::move(bindings);
    const std::string expected = outcome([&] { return scan_demand_candidates(engine, state, request); });
    EXPECT_EQ(outcome([&] { return find_demand_candidates(engine, state, request); }), expected);
    return expected;
  };
  // Kinds come in the requested order: (1,3) is the block named b, (0,2) the expr a renamed b,
  // then the demands (0,0) and (1,1); within a kind refs ascend.
  EXPECT_EQ(found("b"), "(1,3)(0,2)(0,0)(1,1)");
  EXPECT_EQ(found("c"), "(0,3)(0,1)");
  EXPECT_EQ(found("a"), "(1,2)(1,0)");
  // Request bindings replace occurrence 1's names: its a records become b and its b records become
  // z, while occurrence 0 still maps a to b.
  EXPECT_EQ(found("b", {{1, {{"a", "b"}, {"b", "z"}}}}), "(0,2)(1,2)(0,0)(1,0)");
  // Binding a to a in occurrence 0 overrides the overlay, so both occurrences' a records answer to
  // a.
  EXPECT_EQ(found("a", {{0, {{"a", "a"}}}}), "(0,2)(1,2)(0,0)(1,0)");
  // The empty name can be bound: only hole.expr record 4 has it and only occurrence 1 binds it;
  // the binding for occurrence 7, which has no row, changes nothing.
  EXPECT_EQ(found("u", {{1, {{"", "u"}}}, {7, {{"a", "u"}}}}), "(1,4)");
  // Unbound records with no name still match the empty name.
  EXPECT_EQ(found(""), "(0,4)(1,4)");
  // Rebinding a -> d in occurrence 0 moves its records from "b" to "d".
  append_overlay_row(state, "identifier", "d", {0, 2}, "a");
  // The new overlay on (0,2) also moves (0,0), since a binding belongs to an occurrence and a
  // name, not to one record.
  EXPECT_EQ(found("b"), "(1,3)(1,1)");
  EXPECT_EQ(found("d"), "(0,2)(0,0)");
  // Label b has gone: its binding of a in occurrence 0 was replaced by d.
  EXPECT_EQ(labels(state), "c@0:b d@0:a ");
}

std::atomic<int> interrupt_checks{0};
// Counts calls of the installed check; the total measures how many records the searches read.
void count_interrupt_check() { ++interrupt_checks; }

TEST(CandidateSearch, NamedSearchesUnderBindingsReadOnlyTheRecordsOfTheirName) {
  // 20,000 demanded names and as many holes in one occurrence, one name bound.
  constexpr int kNames = 20000;
  EngineState engine;
  std::vector<TemplateRecord> records;
  // Records 0 to 19999 are demands v0 to v19999, records from 20000 on are holes h0 to h19999, and
  // v0 is renamed w0.
  for (const char* prefix : {"v", "h"}) {
    for (int i = 0; i < kNames; ++i) {
      records.push_back(record(prefix[0] == 'v' ? "identifier.demand" : "hole.expr", fmt::format("{}{}", prefix, i)));
    }
  }
  const std::uint64_t t = add_template(engine, std::move(records));
  AssemblyState state;
  append_occurrence_row(state, t, 0, std::nullopt, engine.templates[t].records);
  append_overlay_row(state, "identifier", "w0", {0, 0}, "v0");

  // The search asks whether to stop once every 256 records it considers, so
  // the checks count the records it reads.
  interrupt_checks = 0;
  pyparse::install_interrupt_check(&count_interrupt_check);
  std::string results;
  for (const char* name : {"v7", "w0", "v0", "h123"}) {
    CandidateRequest request;
    request.name = name;
    request.target_inventory_kinds = {"hole.block", "hole.expr", "hole.params", "identifier.demand"};
    results += outcome([&] { return find_demand_candidates(engine, state, request); }) + " ";
  }
  // Uninstalled before the assertions, so a failing test leaves no hook behind.
  pyparse::install_interrupt_check(nullptr);
  // v7 finds (0,7), w0 finds (0,0) through the overlay, v0 finds nothing since its only record is
  // renamed, and h123 is record 20000 + 123.
  EXPECT_EQ(results, "(0,7) (0,0)  (0,20123) ");
  // Sixteen checks at one per 256 records bound the four searches to about 4,000 reads, a tenth of
  // the 40,000 records the kinds hold.
  EXPECT_LE(interrupt_checks.load(), 16) << "the searches read many more records than they found";
}

}  // namespace
}  // namespace velmora
