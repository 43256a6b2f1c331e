// The C library's memory that occurrence walks leave behind, and when to ask
// for it back.
//
// A walk makes a few hundred bytes of small rows per occurrence and frees
// them all at its end. The C library keeps what is freed in the heap of the
// thread that freed it, one heap per thread, for that thread's next walk: a
// thread keeps about as much as its largest walk made. One thread keeping
// that is the price of its next walk not faulting its pages in again (in a
// virtual machine a fault costs microseconds, and the rows of a fast walk
// would cost half as much again). Many threads each keeping it add up, so
// the process keeps a budget: what the walks of the other threads have left
// since the C library last gave its free pages back may not pass
// kOtherThreadsWalkBytes; and a walk of kLargeWalk occurrences or more has
// the pages given back after it whatever the budget, its own being too many
// to keep.
#pragma once

#include <cstdint>

namespace velmora {

// Rows of a walk, in bytes per occurrence, as measured (an estimate: the
// shape of the assembly moves it by a few tens of percent).
inline constexpr std::uint64_t kWalkBytesPerOccurrence = 640;
inline constexpr std::uint64_t kOtherThreadsWalkBytes = std::uint64_t(8) << 20;
inline constexpr std::uint64_t kLargeWalk = 65536;  // occurrences

// Records a finished walk of `occurrences` on the calling thread, its rows
// freed; true when the C library should now be asked to give its free pages
// back, which the budget then counts as done.
bool walk_leaves_too_much(std::uint64_t occurrences) noexcept;

// walk_leaves_too_much(), and the asking (malloc_trim, where the C library
// has it).
void give_back_walk_memory(std::uint64_t occurrences) noexcept;

}  // namespace velmora
