// Arena blocks, kept by the process for the next arena that needs them.
//
// Arena blocks have power-of-two sizes from kSmallestBlock to kLargestBlock.
// A block goes back to the pool when its arena is destroyed (a live tree's
// blocks are never reused), on whichever thread that happens, and the next
// arena on any thread takes it from there instead of asking the system,
// which for large trees means fresh pages. The pool is one for the whole
// process and holds no more than kPoolBound bytes: a block given back beyond
// that goes to the system at once. So dropping a large tree, or ending the
// threads that parsed, leaves at most kPoolBound of blocks behind, however
// many threads there were; a run of small parses or materializations still
// finds its blocks waiting.
//
// Every function may be called from any thread, with or without the Python
// interpreter lock (the parser runs without it).
#pragma once

#include <cstddef>

namespace pyparse::detail {

inline constexpr std::size_t kSmallestBlock = std::size_t(4) << 10;
inline constexpr std::size_t kLargestBlock = std::size_t(2) << 20;
inline constexpr std::size_t kPoolBound = std::size_t(8) << 20;

// A block of `bytes` bytes, a power of two from kSmallestBlock to
// kLargestBlock. Throws std::bad_alloc.
void* take_block(std::size_t bytes);

// Gives a block from take_block(bytes) back: to the pool while it holds less
// than kPoolBound, else to the system.
void give_block(void* block, std::size_t bytes) noexcept;

// Gives the pooled blocks beyond `bytes` back to the system now, the largest
// first.
void trim_pool(std::size_t bytes) noexcept;

// Bytes of blocks the pool holds.
std::size_t pooled_bytes() noexcept;

}  // namespace pyparse::detail
