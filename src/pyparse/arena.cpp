#include "pyparse/arena.h"

#include <cstdlib>

#include "pyparse/block_pool.h"

namespace pyparse {

// Block header; the usable bytes follow it. Blocks come from operator new, so
// their payload is aligned to the platform's fundamental alignment.
struct Arena::Block {
  Block* next;
  std::size_t size;  // payload bytes
  bool pooled;       // from take_block(), of kHeader + size bytes
  char* data() { return reinterpret_cast<char*>(this) + kHeader; }
  static constexpr std::size_t kHeader =
      (sizeof(Block*) + sizeof(std::size_t) + sizeof(bool) + alignof(std::max_align_t) - 1) &
      ~(alignof(std::max_align_t) - 1);
};

namespace {


char* align_up(char* p, std::size_t align) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  v = (v + align - 1) & ~(std::uintptr_t(align) - 1);
  return reinterpret_cast<char*>(v);
}

}  // namespace

Arena::Arena(Arena&& other) noexcept
    : source_(other.source_),
      head_(other.head_),
      cursor_(other.cursor_),
      limit_(other.limit_),
      used_(other.used_),
      reserved_(other.reserved_),
      next_block_size_(other.next_block_size_) {
  other.source_ = nullptr;
  other.head_ = nullptr;
  other.cursor_ = other.limit_ = nullptr;
  other.used_ = other.reserved_ = 0;
  other.next_block_size_ = 4096;
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    this->~Arena();
    new (this) Arena(std::move(other));
  }
  return *this;
}

Arena::~Arena() {
  Block* b = head_;
  while (b) {
    Block* next = b->next;
    if (b->pooled) {
      detail::give_block(b, Block::kHeader + b->size);
    } else {
      ::operator delete(b);
    }
    b = next;
  }
  head_ = nullptr;
}

void* Arena::allocate_slow(std::size_t size, std::size_t align) {
  if (align == 0) align = 1;
  if (size == 0) size = 1;  // distinct addresses, like operator new
  if (source_) {
    void* p = source_->allocate(size, align);
    used_ += size;
    return p;
  }
  if (cursor_) {
    char* p = align_up(cursor_, align);
    if (p <= limit_ && std::size_t(limit_ - p) >= size) {
      cursor_ = p + size;
      used_ += size;
      return p;
    }
  }
  if (size > SIZE_MAX / 2 - Block::kHeader - align) throw std::bad_alloc();
  std::size_t need = size + (align > alignof(std::max_align_t) ? align : 0);
  // Requests much larger than the usual block get a block of their own, linked
  // behind the current one so the current block's free tail stays in use.
  if (head_ && need > next_block_size_ / 4) {
    auto* b = static_cast<Block*>(::operator new(Block::kHeader + need));
    b->size = need;
    b->pooled = false;
    b->next = head_->next;
    head_->next = b;
    reserved_ += need;
    used_ += size;
    return align_up(b->data(), align);
  }
  // Growing blocks (header included) come from the block pool.
  std::size_t total = next_block_size_;
  while (total - Block::kHeader < need) total *= 2;
  Block* b;
  if (total <= detail::kLargestBlock) {
    b = static_cast<Block*>(detail::take_block(total));
    b->pooled = true;
  } else {
    b = static_cast<Block*>(::operator new(total));
    b->pooled = false;
  }
  const std::size_t block_size = total - Block::kHeader;
  b->size = block_size;
  b->next = head_;
  head_ = b;
  reserved_ += block_size;
  if (next_block_size_ < detail::kLargestBlock) next_block_size_ *= 2;
  char* p = align_up(b->data(), align);
  cursor_ = p + size;
  limit_ = b->data() + block_size;
  used_ += size;
  return p;
}

std::string_view Arena::copy_text(std::string_view text) {
  if (text.empty()) return std::string_view();
  char* p = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return std::string_view(p, text.size());
}

}  // namespace pyparse
