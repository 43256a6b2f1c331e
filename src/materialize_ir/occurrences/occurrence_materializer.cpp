#include "materialize_ir/occurrences/occurrence_materializer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "materialize_ir/occurrences/edge_application.h"
#include "materialize_ir/occurrences/occurrence_overlays.h"
#include "materialize_ir/occurrences/occurrence_places.h"
#include "materialize_ir/occurrences/placed_templates.h"
#include "materialize_ir/edits/empty_suite.h"
#include "materialize_ir/paths/ast_path.h"
#include "materialize_ir/paths/record_locator.h"
#include "materialize_ir/paths/tree_navigation.h"
#include "materialize_ir/passes/child_visitor.h"
#include "materialize_ir/passes/future_imports.h"
#include "materialize_ir/passes/literal_ref_lowering.h"
#include "materialize_ir/passes/lowered_code.h"
#include "materialize_ir/passes/marker_lowering.h"
#include "materialize_ir/passes/template_names.h"
#include "materialize_ir/schema_fail.h"
#include "occurrence_store/assembly_rows.h"
#include "occurrence_store/operation_keys.h"
#include "pyparse/interrupt_check.h"
#include "template_syntax/marker_callees.h"
#include "template_syntax/marker_vocabulary.h"

namespace velmora {

using namespace pyparse;

namespace {

// Steps of the walk (a source reached or an occurrence finished) between two
// questions whether to stop; the passes over each tree ask by themselves.
constexpr std::uint32_t kInterruptPollOccurrences = 1024;

// Row ids grouped by the occurrence they target, in id order.
class RowsByOccurrence {
 public:
  template <class Rows, class TargetOf>
  RowsByOccurrence(const Rows& rows, std::size_t occurrences, TargetOf target_of) : start_(occurrences + 1, 0) {
    for (const auto& row : rows) {
      std::uint64_t occurrence = target_of(row);
      if (occurrence < occurrences) ++start_[occurrence + 1];
    }
    for (std::size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
    ids_.resize(start_.back());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t id = 0; id < rows.size(); ++id) {
      std::uint64_t occurrence = target_of(rows[id]);
      if (occurrence < occurrences) ids_[next[occurrence]++] = id;
    }
  }

  std::span<const std::uint64_t> of(std::uint64_t occurrence) const {
    return {ids_.data() + start_[occurrence], ids_.data() + start_[occurrence + 1]};
  }
  std::span<std::uint64_t> of(std::uint64_t occurrence) {
    return {ids_.data() + start_[occurrence], ids_.data() + start_[occurrence + 1]};
  }

 private:
  std::vector<std::size_t> start_;
  std::vector<std::uint64_t> ids_;
};

class OccurrenceMaterializer {
 public:
  OccurrenceMaterializer(const EngineState& engine, const AssemblyState& state, const ExternalLiteralMap& externals,
                         const MaterializeOptions& options)
      : engine_(engine),
        state_(state),
        externals_(externals),
        options_(options),
        count_(state.occurrences.size()),
        incoming_(state.edges, count_, [](const EdgeRow& edge) { return edge.target.occurrence; }),
        overlays_(state.overlays, count_, [](const OverlayRow& overlay) { return overlay.target.occurrence; }),
        uses_(count_, 0),
        productions_(count_, 0),
        memo_(count_),
        in_progress_(count_, false) {}

  FinishedTree run(std::uint64_t root) {
    count_uses(root);
    root_ = root;
    const PlacedTemplates placed(engine_, state_, root);
    placed_ = &placed;
    std::vector<Frame> stack;
    stack.push_back(begin(root));
    InterruptPoll poll(kInterruptPollOccurrences);  // a long walk stops when a signal handler raises
    while (!stack.empty()) {
      poll.step();
      Frame& frame = stack.back();
      if (frame.next < frame.incoming.size()) {
        std::uint64_t source = state_.edges[frame.incoming[frame.next]].source_occurrence;
        if (source < count_ && memo_[source]) {
          ++frame.next;  // finished already: every use reads the same tree
          continue;
        }
        if (source < count_ && in_progress_[source]) {
          schema_fail("cycle detected while materializing native occurrence graph");
        }
        stack.push_back(begin(source));
        continue;
      }
      finish(frame);
      in_progress_[frame.occurrence] = false;
      memo_[frame.occurrence] = std::move(frame.work);
      stack.pop_back();
    }
    FinishedTree tree = std::move(memo_[root]->tree);
    // The passes are done with every tree: no error will ask for a line.
    runs_.expand(tree.module.body, *tree.module.arena, true, LoweredRuns::Origins::kDrop);
    // Only now is the module's start known, with what the sources spliced there brought.
    move_after_future_imports(tree.module.body, *tree.module.arena);
    tree.adopted.push_back(std::move(nodes_));
    return tree;
  }

 private:
  struct Frame {
    std::uint64_t occurrence = 0;
    std::unique_ptr<SourceTree> work;
    std::span<const std::uint64_t> incoming;  // edge ids by (order, id)
    std::size_t next = 0;  // first incoming edge whose source is not finished yet
  };

  // How many edges will take a production from each occurrence, and which
  // productions they take: the edges into every occurrence reachable from the
  // root. Errors are left to the walk itself.
  void count_uses(std::uint64_t root) {
    if (root >= count_) return;
    std::vector<bool> reached(count_, false);
    std::vector<std::uint64_t> pending{root};
    reached[root] = true;
    while (!pending.empty()) {
      std::uint64_t occurrence = pending.back();
      pending.pop_back();
      for (std::uint64_t id : incoming_.of(occurrence)) {
        const EdgeRow& edge = state_.edges[id];
        if (edge.source_occurrence >= count_) continue;
        ++uses_[edge.source_occurrence];
        productions_[edge.source_occurrence] |= productions_of_operation(edge.operation_key);
        if (!reached[edge.source_occurrence]) {
          reached[edge.source_occurrence] = true;
          pending.push_back(edge.source_occurrence);
        }
      }
    }
  }

  // Whether the module the assembly composes into imports annotations from
  // the future. Sources are lowered before the root, and each must read its
  // annotations as that module will run them, not as its own future imports
  // say: so the module's start is read from the templates' own trees. The
  // root's start and, where a block hole or a default block stands there,
  // what is spliced at it, source by source in the order they are spliced,
  // as deep as sources at a source's start nest; an unfilled default block's
  // body. A source's future import spliced anywhere else would not be at the
  // start, and the module would not compile. What the reading cannot follow
  // (a stale row, a cycle) the walk reports.
  bool composed_module_defers_annotations(std::uint64_t root) {
    struct Cursor {
      const Seq<Stmt*>* list;
      std::size_t next;
      std::uint64_t occurrence;    // whose template the list is of
      StatementIndexes at;         // the list's own place in that template: empty for its body
    };
    std::vector<Cursor> stack;
    std::unordered_set<std::uint64_t> entered;  // the occurrences whose body a cursor of the stack reads
    std::map<std::uint64_t, SplicedStatements> spliced;  // an occurrence's, once asked
    auto enter = [&](std::uint64_t occurrence) {
      if (occurrence >= count_ || !state_.occurrences[occurrence].live) return false;
      if (!entered.insert(occurrence).second) return false;  // a cycle
      const std::uint64_t template_id = state_.occurrences[occurrence].template_id;
      if (template_id >= engine_.templates.size() || !engine_.templates[template_id].parser_ir) return false;
      stack.push_back(Cursor{&engine_.templates[template_id].parser_ir->body, 0, occurrence, {}});
      return true;
    };
    if (!enter(root)) return false;
    ModuleStart start;
    InterruptPoll poll(kRowsPerInterruptCheck);  // a module may start with many managed imports
    while (!stack.empty()) {
      poll.step();
      Cursor& top = stack.back();
      if (top.next == top.list->size()) {
        if (top.at.empty()) entered.erase(top.occurrence);
        stack.pop_back();
        continue;
      }
      StatementIndexes at = top.at;  // `top` moves as cursors are pushed
      at.push_back(top.next);
      Stmt* statement = (*top.list)[top.next++];
      const std::uint64_t occurrence = top.occurrence;
      const bool in_default_block = !top.at.empty();
      const bool fallback = is_fallback_block(statement);
      if (fallback || is_block_hole(statement)) {
        auto read = spliced.find(occurrence);
        if (read == spliced.end()) read = spliced.emplace(occurrence, spliced_statements(occurrence)).first;
        if (const auto found = read->second.find(at); found != read->second.end()) {
          for (auto source = found->second.rbegin(); source != found->second.rend(); ++source) {
            if (!enter(*source)) return false;
          }
          continue;
        }
      }
      if (fallback) {
        stack.push_back(Cursor{&as<WithStmt>(statement)->body, 0, occurrence, std::move(at)});
        continue;
      }
      if (in_default_block && is_suite_filler(statement)) continue;  // dropped with the block
      switch (start.next(statement)) {
        case ModuleStart::Role::kFutureImport:
          if (imports_annotations(statement)) return true;
          break;
        case ModuleStart::Role::kEnd:
          return false;
        default:
          break;
      }
    }
    return false;
  }

  static bool is_block_hole(Stmt* statement) {
    const CallExpr* call = statement_call(statement);
    return call && callee_is(call, marker::kHole);
  }

  // A statement's place in its template: its index in the module's body,
  // then in the body of each default block it stands in.
  using StatementIndexes = std::vector<std::size_t>;
  using SplicedStatements = std::map<StatementIndexes, std::vector<std::uint64_t>>;

  // The sources spliced at each statement of an occurrence's template that
  // holes splice at (a hole's statement, a default block), in the order they
  // are spliced. Edges this cannot resolve are left out.
  SplicedStatements spliced_statements(std::uint64_t occurrence) {
    const NativeTemplate& template_row = engine_.templates[state_.occurrences[occurrence].template_id];
    std::map<StatementIndexes, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ordered;  // (order, source)
    for (std::uint64_t id : incoming_.of(occurrence)) {
      const EdgeRow& edge = state_.edges[id];
      if (edge.operation_key != operation_key::kSpliceBodyAtMarker) continue;
      StatementIndexes at;
      try {
        const std::string_view locator = resolve_template_record_locator(template_row, edge.target.record);
        for (const AstPathSegment& segment : parse_ast_path(marker_statement_path(locator))) {
          if (segment.name != "body" || !segment.index) {
            at.clear();
            break;
          }
          at.push_back(std::size_t(*segment.index));
        }
      } catch (const SchemaError&) {
        continue;
      } catch (const StaleHandleError&) {
        continue;
      }
      if (!at.empty()) ordered[std::move(at)].emplace_back(edge.order, edge.source_occurrence);
    }
    SplicedStatements spliced;
    for (auto& [at, sources] : ordered) {
      // The ids ascend: after this, by order and then id, as edges are applied.
      std::stable_sort(sources.begin(), sources.end(),
                       [](const auto& left, const auto& right) { return left.first < right.first; });
      std::vector<std::uint64_t>& in_order = spliced[at];
      for (const auto& source : sources) in_order.push_back(source.second);
    }
    return spliced;
  }

  Frame begin(std::uint64_t occurrence) {
    if (occurrence >= count_) throw StaleHandleError("unknown native occurrence handle");
    const OccurrenceRow& row = state_.occurrences[occurrence];
    if (!row.live) schema_fail("cannot materialize a dead native occurrence");
    require_open(engine_);
    if (row.template_id >= engine_.templates.size()) throw StaleHandleError("unknown native template handle");
    const NativeTemplate& template_row = engine_.templates[row.template_id];
    if (!template_row.parser_ir) schema_fail("native template does not carry native parser IR");
    in_progress_[occurrence] = true;

    Frame frame;
    frame.occurrence = occurrence;
    frame.work = std::make_unique<SourceTree>();
    frame.work->lines = template_row.source_lines.get();
    frame.work->tree.module = template_row.parser_ir->clone(*nodes_, copy_poll_);
    if (productions_[occurrence]) {
      frame.work->sites.resolve(template_row, frame.work->tree.module, productions_[occurrence]);
    }
    // An occurrence is begun once: its edges are put in order where they are.
    std::span<std::uint64_t> incoming = incoming_.of(occurrence);
    if (incoming.size() > 1) {
      std::stable_sort(incoming.begin(), incoming.end(), [&](std::uint64_t left, std::uint64_t right) {
        return state_.edges[left].order < state_.edges[right].order;
      });
    }
    frame.incoming = incoming;
    return frame;
  }

  void finish(Frame& frame) {
    FinishedTree& tree = frame.work->tree;
    std::vector<MaterializedSource> sources;
    sources.reserve(frame.incoming.size());
    for (std::uint64_t id : frame.incoming) {
      sources.push_back(MaterializedSource{memo_[state_.edges[id].source_occurrence].get(), id});
    }
    std::unordered_set<const Expr*> spliced_expressions;
    apply_incoming_edges(engine_, state_, *frame.work, sources, SplicedCode{runs_, spliced_expressions, *placed_});
    for (const MaterializedSource& source : sources) {
      std::unique_ptr<SourceTree>& entry = memo_[state_.edges[source.edge_index].source_occurrence];
      if (entry && entry->uses_left == 0) entry.reset();  // taken over by this tree
    }

    std::span<const std::uint64_t> overlays = overlays_.of(frame.occurrence);
    // An overlay acts on the whole tree, spliced code included, and may leave
    // something there to lower.
    bool whole_tree = !options_.skip_lowered_sources || !overlays.empty();
    Seq<Stmt*>& statements = tree.module.body;
    Arena& arena = *tree.module.arena;
    if (whole_tree) runs_.expand(statements, arena);
    const OccurrencePlaces places(statements, frame.work->lines, runs_, *placed_);
    apply_occurrence_overlays(engine_, state_, externals_, overlays, statements, arena, runs_.expressions(), places);

    LoweredCode lowered;
    if (!whole_tree) lowered = LoweredCode{&runs_, &spliced_expressions};
    if (options_.before_marker_lowering) options_.before_marker_lowering(statements, runs_, places);
    LoweringContext context{places, builtins()};
    context.composed_names = [this]() -> std::unordered_set<std::string>& { return composed_names(); };
    if (frame.occurrence != root_) {
      context.top_level_joins_consumer = true;
      // Read from the stored templates, which no walk edits: once, for the first source.
      if (!module_defers_annotations_) module_defers_annotations_ = composed_module_defers_annotations(root_);
      context.module_defers_annotations = module_defers_annotations_;
    }
    lower_marker_statements(statements, arena, context, lowered);
    bool refs_left = false;
    lower_literal_refs_in_statements(statements, arena, lowered, &refs_left);
    // One that an overlay of an occurrence above fills or substitutes still lowers there.
    refs_left_ = refs_left_ || refs_left;
    if (refs_left_ && frame.occurrence == root_) refuse_refs_left(statements, &runs_, places);
    frame.work->uses_left = uses_[frame.occurrence];
  }

  // What the composed module spells beyond its templates' trees, which each
  // tree's lowering reads as it stands: the names identifier overlays bring
  // and the words of external literals. Read once; the aliases made join it.
  std::unordered_set<std::string>& composed_names() {
    if (composed_names_) return *composed_names_;
    composed_names_.emplace();
    InterruptPoll poll(kRowsPerInterruptCheck);
    for (const OverlayRow& overlay : state_.overlays) {
      poll.step();
      collect_alias_like_words(overlay.source_label, *composed_names_);
    }
    for (const auto& [index, literal] : externals_) {
      poll.step();
      collect_alias_like_words(literal, *composed_names_);
    }
    return *composed_names_;
  }

  const BuiltinNames& builtins() const {
    if (!options_.builtins) throw std::logic_error("a materialization was asked for without the builtins it reads");
    return *options_.builtins;
  }

  const EngineState& engine_;
  const AssemblyState& state_;
  const ExternalLiteralMap& externals_;
  const MaterializeOptions& options_;
  std::size_t count_;
  // Every tree of the call takes its memory from here: they all end up in the
  // root's tree, and a small tree then costs what its nodes need rather than a
  // block of its own.
  std::unique_ptr<Arena> nodes_ = std::make_unique<Arena>();
  RowsByOccurrence incoming_;
  RowsByOccurrence overlays_;
  std::vector<std::uint64_t> uses_;
  std::vector<unsigned> productions_;
  std::vector<std::unique_ptr<SourceTree>> memo_;  // finished occurrences not yet taken over
  std::vector<bool> in_progress_;
  LoweredRuns runs_;
  const PlacedTemplates* placed_ = nullptr;  // while run() runs
  std::uint64_t root_ = 0;
  std::optional<bool> module_defers_annotations_;  // composed_module_defers_annotations(root_), once asked
  std::optional<std::unordered_set<std::string>> composed_names_;
  bool refs_left_ = false;  // a `velmora_ref` call some occurrence's lowering left
  // A template's tree is copied before any pass walks it: a copy of a large
  // one asks as it goes, and many small ones count together.
  InterruptPoll copy_poll_{kInterruptPollNodes};
};

}  // namespace

std::uint64_t default_root_occurrence(const AssemblyState& state) {
  for (std::uint64_t id = 0; id < state.occurrences.size(); ++id) {
    const OccurrenceRow& row = state.occurrences[id];
    if (!row.parent_occurrence && row.live) return id;
  }
  schema_fail("native assembly state has no root occurrence");
}

FinishedTree materialize_occurrence_tree(const EngineState& engine, const AssemblyState& state, std::uint64_t root,
                                         const ExternalLiteralMap& external_literals,
                                         const MaterializeOptions& options) {
  return OccurrenceMaterializer(engine, state, external_literals, options).run(root);
}

}  // namespace velmora
