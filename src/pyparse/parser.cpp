// Entry point of the parser: tokenizing into an array, identifiers, error reporting and the final depth check.
#include "pyparse/parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "pyparse/fork_guard.h"
#include "pyparse/literals.h"
#include "pyparse/parser_internal.h"

namespace pyparse {
namespace detail {

Parser::Parser(std::string_view source, Arena& arena, ParserBuffers& buffers, InterruptCheck interrupt)
    : src_(source),
      arena_(arena),
      buf_(buffers),
      interrupt_(interrupt),
      until_interrupt_(interrupt ? kInterruptNodes : UINT32_MAX) {}

void Parser::poll_interrupt() {
  until_interrupt_ = interrupt_ ? kInterruptNodes : UINT32_MAX;
  if (interrupt_) interrupt_();
}

bool Parser::tokenize() {
  TokenArray& toks = buf_.toks;
  toks.clear();
  // About one token per four bytes; the array grows beyond that if needed
  // (a text too large to tokenize reserves no more than kReserveTokens).
  const std::size_t expected = src_.size() / 4 + 16;
  toks.reserve(std::min(expected, kReserveTokens));
  Tokenizer tokenizer(src_);
  const bool ok = tokenizer.tokenize_all(toks, interrupt_);
  if (!ok) {
    token_error_ = true;
    token_error_message_ = tokenizer.error_message();
    token_error_offset_ = tokenizer.error_offset();
    token_error_index_ = toks.size();
    toks.push_back(Tok{token_error_offset_, token_error_offset_, 0, kError, kNotSoft});
  }
  toks_ = TokenView{toks.begin(), toks.size()};
  return ok;
}

std::uint32_t Parser::last_end_after_layout() const {
  std::size_t i = pos_;
  while (i > 0) {
    --i;
    std::uint8_t kind = toks_[i].kind;
    if (kind != kNewline && kind != kIndent && kind != kDedent && kind != kEnd) return toks_[i].end;
  }
  return toks_[0].end;
}


std::nullptr_t Parser::raise(std::string message, std::uint32_t offset) {
  // Reaching the point where the tokenizer failed, the tokenizer's error is
  // the one to report.
  if (toks_[pos_].kind == kError && token_error_) return nullptr;
  if (!hard_error_) {
    hard_error_ = true;
    error_message_ = std::move(message);
    error_offset_ = offset;
  }
  return nullptr;
}

Text Parser::identifier(const Tok& t) {
  const std::string_view raw(src_.data() + t.start, t.end - t.start);
  const std::uint32_t hash = t.hash;  // taken by the tokenizer
  const std::uint64_t head0 = name_word(src_.data(), src_.size(), t.start, t.end);
  const std::uint64_t head1 = raw.size() > 8 ? name_word(src_.data(), src_.size(), t.start + 8, t.end) : 0;
  auto& table = buf_.intern;
  if (buf_.intern_used * 2 >= table.size() && table.size() >= kMaxInternSlots) {
    // Full at its largest: forgotten rather than grown, so that it stays in
    // the cache. Names seen again are copied into the tree once more.
    new_intern_generation();
  } else if (buf_.intern_used * 2 >= table.size()) {
    std::vector<ParserBuffers::InternSlot> old;
    old.swap(table);
    table.assign(old.empty() ? 1024 : old.size() * 2, ParserBuffers::InternSlot{});
    std::size_t mask = table.size() - 1;
    for (const auto& s : old) {
      if (s.generation != buf_.generation) continue;
      std::size_t j = s.hash & mask;
      while (table[j].generation == buf_.generation) j = (j + 1) & mask;
      table[j] = s;
    }
  }
  const std::size_t mask = table.size() - 1;
  std::size_t j = hash & mask;
  while (table[j].generation == buf_.generation) {
    const auto& s = table[j];
    if (s.hash == hash && s.head[0] == head0 && s.head[1] == head1 &&
        s.value_source_length == raw.size() &&
        (raw.size() <= 16 || std::memcmp(s.key + 16, raw.data() + 16, raw.size() - 16) == 0))
      return s.value;
    j = (j + 1) & mask;
  }
  Text value;
  bool ascii = true;
  for (unsigned char c : raw) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    value = arena_.copy_text(raw);
  } else {
    std::string& normalized = buf_.tmp2;
    normalized.clear();
    if (!normalize_identifier(raw, normalized) && normalized.empty()) normalized.assign(raw);
    value = arena_.copy_text(normalized);
  }
  table[j] = ParserBuffers::InternSlot{raw.data(), {head0, head1}, std::uint32_t(raw.size()),
                                       hash, buf_.generation, value};
  ++buf_.intern_used;
  return value;
}

// A new generation empties the identifier table without touching it.
void Parser::new_intern_generation() {
  buf_.intern_used = 0;
  if (++buf_.generation == 0) {
    std::fill(buf_.intern.begin(), buf_.intern.end(), ParserBuffers::InternSlot{});
    buf_.generation = 1;
  }
}

NameExpr* Parser::name_expr(std::size_t tok, ExprContext ctx) {
  auto* n = node<NameExpr>(ExprKind::Name, ByteRange{toks_[tok].start, toks_[tok].end});
  n->id = identifier(toks_[tok]);
  n->ctx = ctx;
  return n;
}

bool Parser::parse(Module& out) {
  // Scratch left over by a parse that ended in an exception is dropped.
  buf_.ptrs.clear();
  buf_.keywords.clear();
  buf_.params.clear();
  buf_.withitems.clear();
  buf_.cases.clear();
  buf_.comps.clear();
  buf_.cmpops.clear();
  buf_.texts.clear();
  buf_.pieces.clear();
  buf_.pending.clear();
  buf_.strbuf.clear();
  tokenize();
  pos_ = 0;
  furthest_ = 0;
  new_intern_generation();
  Restore<std::vector<void*>> restore(buf_.ptrs);
  std::size_t mark = buf_.ptrs.size();
  bool ok = true;
  while (k() != kEnd) {
    if (!statement()) {
      ok = false;
      break;
    }
  }
  if (!ok || hard_error_) return false;
  out.body = take_ptrs<Stmt>(mark);
  tally_.add(tally_slots::kModule);
  std::uint32_t deep_offset = 0;
  if (module_depth(out, kMaxTreeDepth, deep_offset) > kMaxTreeDepth) {
    raise("too complex", deep_offset);
    return false;
  }
  return true;
}

std::string Parser::error_text() const {
  std::string message;
  std::uint32_t offset;
  if (hard_error_) {
    message = error_message_;
    offset = error_offset_;
  } else if (token_error_) {
    message = token_error_message_;
    offset = token_error_offset_;
  } else {
    std::size_t i = furthest_ < toks_.size() ? furthest_ : toks_.size() - 1;
    const Tok& t = toks_[i];
    offset = t.start;
    if (t.kind == kIndent) {
      message = "unexpected indent";
      offset = t.end;  // the indented statement
    } else if (t.kind == kDedent) {
      message = "unexpected unindent";
    } else {
      message = "invalid syntax";
    }
  }
  message += " at byte offset ";
  message += std::to_string(offset);
  return message;
}

namespace {

template <class Buffer>
std::size_t capacity_bytes(const Buffer& buffer) {
  return buffer.capacity() * sizeof(buffer[0]);
}

// The bytes a set of buffers holds.
std::size_t held_bytes(const ParserBuffers& b) {
  return capacity_bytes(b.toks) + capacity_bytes(b.ptrs) + capacity_bytes(b.keywords) +
         capacity_bytes(b.params) + capacity_bytes(b.withitems) + capacity_bytes(b.cases) +
         capacity_bytes(b.comps) + capacity_bytes(b.cmpops) + capacity_bytes(b.texts) +
         capacity_bytes(b.pieces) + capacity_bytes(b.pending) + capacity_bytes(b.strbuf) +
         capacity_bytes(b.tmp) + capacity_bytes(b.tmp2) + capacity_bytes(b.intern);
}

// Sets of buffers waiting for the next parse on any thread, the one given
// back last on top, and the bytes they hold. Plain data, like the block
// pool's, so that a parse during static destruction still finds it.
struct BufferShelf {
  ParserBuffers* top;
  std::size_t held;
};
constinit BufferShelf g_shelf{};
constinit std::mutex g_shelf_lock;

const ForkGuard<g_shelf_lock> g_shelf_fork_guard;

// A parse's buffers: the set given back last, which on one thread is the set
// of its previous parse, or a new one. Given back when the parse ends, they
// wait for the next parse while the sets waiting hold no more than
// kScratchBound in all; a set that would pass it is freed. So a parse whose
// buffers have grown allocates nothing but its arena, a large parse gives
// its scratch back at once, and threads that parsed keep no scratch of their
// own, however many there are.
struct BufferLease {
  ParserBuffers* buffers = nullptr;
  BufferLease() {
    {
      std::lock_guard<std::mutex> hold(g_shelf_lock);
      buffers = g_shelf.top;
      if (buffers) {
        g_shelf.top = buffers->next;
        g_shelf.held -= held_bytes(*buffers);
      }
    }
    if (!buffers) buffers = new ParserBuffers();
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() {
    const std::size_t bytes = held_bytes(*buffers);
    {
      std::lock_guard<std::mutex> hold(g_shelf_lock);
      if (g_shelf.held + bytes <= kScratchBound) {
        buffers->next = g_shelf.top;
        g_shelf.top = buffers;
        g_shelf.held += bytes;
        return;
      }
    }
    delete buffers;
  }
};

}  // namespace

}  // namespace detail

bool parse_python_module(std::string_view source, std::string_view path, Module& out,
                         std::string& error, InterruptCheck interrupt) {
  NodeTally tally;
  return parse_python_module(source, path, out, error, tally, interrupt);
}

bool parse_python_module(std::string_view source, std::string_view path, Module& out,
                         std::string& error, NodeTally& tally, InterruptCheck interrupt) {
  (void)path;
  detail::BufferLease lease;
  Module module;
  detail::Parser parser(source, *module.arena, *lease.buffers, interrupt);
  if (!parser.parse(module)) {
    error = parser.error_text();
    return false;
  }
  out = std::move(module);
  tally = parser.tally();
  return true;
}

}  // namespace pyparse
