// Arena blocks, kept by each thread for its next parse.
//
// Arena blocks have power-of-two sizes from kSmallestBlock to kLargestBlock.
// A block goes back to the pool of the thread that frees its arena (only
// when the arena is destroyed: a live tree's blocks are never reused), and
// the next parse on that thread takes it from there instead of asking the
// system, which for large trees means fresh pages. Each parse sets how much
// its thread may keep: what a tree of its source needs, or half of what the
// thread could keep before, or kPoolFloor, whichever is most; so a thread
// holds on to no more than its recent parses called for, and never more than
// kPoolCeiling. A thread that never parses keeps nothing, and a thread's pool
// is emptied when the thread ends.
#pragma once

#include <cstddef>

namespace pyparse::detail {

inline constexpr std::size_t kSmallestBlock = std::size_t(4) << 10;
inline constexpr std::size_t kLargestBlock = std::size_t(2) << 20;
inline constexpr std::size_t kPoolFloor = std::size_t(32) << 20;
inline constexpr std::size_t kPoolCeiling = std::size_t(1) << 30;

// A block of `bytes` bytes, a power of two from kSmallestBlock to
// kLargestBlock. Throws std::bad_alloc.
void* take_block(std::size_t bytes);

// Gives a block from take_block(bytes) back: to this thread's pool while it
// has room, else to the system.
void give_block(void* block, std::size_t bytes) noexcept;

// How many bytes of blocks this thread's pool may keep from now on, given a
// parse that needs about `bytes` (see above); blocks beyond that go back to
// the system at once.
void set_pool_budget(std::size_t bytes) noexcept;

// Gives this thread's pooled blocks beyond `bytes` back to the system now,
// the largest first. The budget stays: work that frees trees later may fill
// the pool up to it again. For the end of work that used the pool without a
// parse's say in its size.
void trim_pool(std::size_t bytes) noexcept;

// Bytes of blocks this thread's pool holds.
std::size_t pooled_bytes() noexcept;

}  // namespace pyparse::detail
