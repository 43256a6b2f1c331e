#include "materialize_ir/passes/lowered_code.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "binding/errors.h"
#include "materialize_ir/passes/child_visitor.h"

namespace velmora {

using namespace pyparse;

Stmt* LoweredRuns::make_run(Arena& arena, const Seq<Stmt*>& statements, const SourceLineIndex* origin) {
  if (runs_.size() >= kRunMark) throw std::bad_alloc();
  poll_.step();
  auto* placeholder = arena.make<SimpleStmt>();
  placeholder->kind = StmtKind::Pass;
  placeholder->range = ByteRange{kRunMark, static_cast<std::uint32_t>(runs_.size())};
  runs_.push_back(Run{placeholder, statements, origin});
  return placeholder;
}

Seq<Stmt*> LoweredRuns::copy(Seq<Stmt*>& statements, Arena& statements_arena, Arena& arena) {
  expand(statements, statements_arena);
  Seq<Stmt*> copied = clone_stmt_list(statements, arena);
  copy_origins(statements, copied);
  return copied;
}

Stmt* LoweredRuns::first_statement(const Seq<Stmt*>& statements) const {
  Stmt* first = statements.empty() ? nullptr : statements[0];
  while (first && is_run(first)) first = runs_[first->range.end].statements[0];  // runs are never empty
  return first;
}

bool LoweredRuns::holds_run(const Seq<Stmt*>& statements) const {
  for (const Stmt* statement : statements) {
    if (statement->range.start == kRunMark) {
      // A copy of a placeholder would have lost its run.
      if (!registered(statement)) throw InternalFault("a spliced statement run was copied before expansion");
      return true;
    }
  }
  return false;
}

Seq<Stmt*> LoweredRuns::flattened(const Seq<Stmt*>& statements, Arena& arena, Origins origins) {
  std::size_t count = 0;
  for_each_statement(statements, [&](Stmt*) { ++count; });
  Seq<Stmt*> result;
  result.reserve(arena, count);
  walk(statements, [&](Stmt* statement, const Run* run) {
    result.items[result.count++] = statement;
    if (run && origins == Origins::kNote) origins_.emplace_back(statement, run->origin);
  });
  return result;
}

void LoweredRuns::expand(Seq<Stmt*>& statements, Arena& arena, bool deep, Origins origins) {
  if (runs_.empty()) return;
  if (!deep) {
    if (holds_run(statements)) statements = flattened(statements, arena, origins);
    return;
  }
  std::vector<Seq<Stmt*>*> pending{&statements};
  while (!pending.empty()) {
    Seq<Stmt*>& list = *pending.back();
    pending.pop_back();
    if (holds_run(list)) list = flattened(list, arena, origins);
    for (Stmt* statement : list) for_each_suite(statement, [&](Seq<Stmt*>& suite, bool) { pending.push_back(&suite); });
  }
}

namespace {

// Nodes are 8-byte aligned, so their low address bits tell nothing apart.
std::size_t slot_of(const Stmt* statement, std::size_t mask) {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(statement) >> 3) * 0x9E3779B97F4A7C15ull) & mask;
}

}  // namespace

void LoweredRuns::index_note(const Stmt* statement, const SourceLineIndex* origin) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = slot_of(statement, mask);; i = (i + 1) & mask) {
    IndexSlot& slot = index_[i];
    if (slot.statement == statement) return;  // the first note holds
    if (!slot.statement) {
      slot = IndexSlot{statement, origin};
      ++index_count_;
      return;
    }
  }
}

void LoweredRuns::index_notes() const {
  const std::size_t wanted = 2 * (index_count_ + (origins_.size() - indexed_));
  if (wanted > index_.size()) {
    std::size_t size = std::max<std::size_t>(index_.size(), 64);
    while (size < wanted) size *= 2;
    std::vector<IndexSlot> old = std::exchange(index_, std::vector<IndexSlot>(size));
    index_count_ = 0;
    for (const IndexSlot& slot : old) {
      if (slot.statement) index_note(slot.statement, slot.origin);
    }
  }
  for (; indexed_ < origins_.size(); ++indexed_) index_note(origins_[indexed_].first, origins_[indexed_].second);
}

const LoweredRuns::IndexSlot* LoweredRuns::indexed_note(const Stmt* statement) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = slot_of(statement, mask);; i = (i + 1) & mask) {
    const IndexSlot& slot = index_[i];
    if (slot.statement == statement) return &slot;
    if (!slot.statement) return nullptr;
  }
}

std::optional<const SourceLineIndex*> LoweredRuns::noted_origin(const Stmt* statement) const {
  if (origins_.empty()) return std::nullopt;
  if (indexed_ != origins_.size()) index_notes();
  const IndexSlot* note = indexed_note(statement);
  if (!note) return std::nullopt;
  return note->origin;
}

const SourceLineIndex* LoweredRuns::origin_of(const Stmt* statement, const SourceLineIndex* otherwise) const {
  return noted_origin(statement).value_or(otherwise);
}

void LoweredRuns::copy_origins(const Seq<Stmt*>& original, const Seq<Stmt*>& copy) {
  if (origins_.empty()) return;
  // The notes made here are of new statements, which the walk does not look up.
  index_notes();
  using Lists = std::pair<const Seq<Stmt*>*, const Seq<Stmt*>*>;
  std::vector<Lists> pending{{&original, &copy}};
  std::vector<Seq<Stmt*>*> original_suites;
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    for (std::size_t i = 0; i < from->size(); ++i) {
      Stmt* source = (*from)[i];
      Stmt* copied = (*to)[i];
      if (const IndexSlot* note = indexed_note(source)) origins_.emplace_back(copied, note->origin);
      original_suites.clear();
      for_each_suite(source, [&](Seq<Stmt*>& suite, bool) { original_suites.push_back(&suite); });
      if (original_suites.empty()) continue;
      std::size_t k = 0;  // the copy has the same suites
      for_each_suite(copied, [&](Seq<Stmt*>& suite, bool) { pending.emplace_back(original_suites[k++], &suite); });
    }
  }
}

}  // namespace velmora
